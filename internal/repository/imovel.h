#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"
#include "internal/models/imovel.h"
#include "internal/repository/listing.h"

namespace api::repository {

// A property search: every filter ANDed with the others; an empty text or no value filters
// nothing.
struct FiltroImoveis {
  Pagina pagina;
  std::string_view cidade;         // of the address
  std::string_view estado;         // of the address
  std::string_view tipo;
  std::string_view imovel_estado;  // the property's own
  std::optional<int64_t> preco_min;
  std::optional<int64_t> preco_max;
  std::optional<int64_t> quartos_min;
  std::optional<int64_t> id_condominio;
};

// Store of properties (table Imoveis, read joined with its condominium and address).
struct Imovel {
  database::Handle& db;

  // Inserts the property and returns the record as received.
  Task<Result<models::Imovel>> CadastrarImovel(const models::Imovel& imovel);
  // Hands every property that has a condominium with an address to `each`, as its row is read.
  Task<Status> ListarTodosImoveis(database::RowSink<models::ImovelResponse> each);
  // The properties that pass `filtro`, as the list joins them, by id, a page of them.
  Task<Status> BuscarImoveis(const FiltroImoveis& filtro,
                             database::RowSink<models::ImovelResponse> each);
  // The property with this id joined as in the list, or the all-zero record.
  Task<Result<models::ImovelResponse>> BuscarPorId(uint64_t id);
};

inline Imovel NovoRepositorioImovel(database::Handle& db) { return Imovel{db}; }

}  // namespace api::repository
