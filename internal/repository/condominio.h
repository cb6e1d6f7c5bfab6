#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"
#include "internal/models/condominio.h"
#include "internal/repository/listing.h"

namespace api::repository {

// Store of condominiums (table Condominios), on a request's handle.
struct Condominio {
  database::Handle& db;

  Task<Status> CadastrarCondominio(std::string_view nome, uint64_t quantidadeImoveis,
                             std::string_view aminidades, double taxa, uint64_t anoConstrucao,
                             std::string_view status, int64_t idEndereco);
  // Hands every row to `each`, as it is read.
  Task<Status> ListarTodosCondominios(database::RowSink<models::Condominio> each);
  // A page of the rows, by id.
  Task<Status> PaginaDeCondominios(const Pagina& pagina, database::RowSink<models::Condominio> each);
};

inline Condominio NovoRepositorioCondominio(database::Handle& db) { return Condominio{db}; }

}  // namespace api::repository
