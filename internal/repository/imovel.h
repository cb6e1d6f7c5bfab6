#pragma once

#include <cstdint>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"
#include "internal/models/imovel.h"

namespace api::repository {

// Store of properties (table Imoveis, read joined with its condominium and address).
struct Imovel {
  database::Handle& db;

  // Inserts the property and returns the record as received.
  Task<Result<models::Imovel>> CadastrarImovel(const models::Imovel& imovel);
  // Hands every property that has a condominium with an address to `each`, as its row is read.
  Task<Status> ListarTodosImoveis(database::RowSink<models::ImovelResponse> each);
  // The property with this id joined as in the list, or the all-zero record.
  Task<Result<models::ImovelResponse>> BuscarPorId(uint64_t id);
};

inline Imovel NovoRepositorioImovel(database::Handle& db) { return Imovel{db}; }

}  // namespace api::repository
