#pragma once

#include <string_view>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"
#include "internal/models/cliente.h"
#include "internal/repository/listing.h"

namespace api::repository {

// Store of clients (table Clientes), on a request's handle.
struct Cliente {
  database::Handle& db;

  // Inserts the client (Senha already the kept value) and returns the record as received.
  Task<Result<models::Cliente>> CadastrarCliente(const models::Cliente& cliente);
  // Hands every row to `each`, as it is read.
  Task<Status> ListarTodosClientes(database::RowSink<models::Cliente> each);
  // The rows that pass `filtro`, by id, a page of them.
  Task<Status> BuscarClientes(const FiltroPessoas& filtro, database::RowSink<models::Cliente> each);
  // The first row with this CPF, or the all-zero record.
  Task<Result<models::Cliente>> BuscarPorCPF(std::string_view cpf);
};

inline Cliente NovoRepositorioCliente(database::Handle& db) { return Cliente{db}; }

}  // namespace api::repository
