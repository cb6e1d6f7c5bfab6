#pragma once

#include <string_view>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"
#include "internal/models/funcionario.h"
#include "internal/repository/listing.h"

namespace api::repository {

// Store of employees (table Funcionarios), on a request's handle.
struct Funcionario {
  database::Handle& db;

  // Inserts the employee (Password already the kept value) and returns the record as received.
  Task<Result<models::Funcionario>> CadastrarFuncionario(const models::Funcionario& f);
  // Hands every row to `each`, as it is read.
  Task<Status> ListarTodosFuncionarios(database::RowSink<models::Funcionario> each);
  // The rows that pass `filtro`, by id, a page of them.
  Task<Status> BuscarFuncionarios(const FiltroPessoas& filtro, database::RowSink<models::Funcionario> each);
  // Overwrites every written column of the row whose id is f.ID; no such row is no failure.
  Task<Status> AtualizarFuncionario(const models::Funcionario& f);
  // The first row with this CPF, or the all-zero record.
  Task<Result<models::Funcionario>> BuscarPorCPF(std::string_view cpf);
};

inline Funcionario NovoRepositorioFuncionario(database::Handle& db) { return Funcionario{db}; }

}  // namespace api::repository
