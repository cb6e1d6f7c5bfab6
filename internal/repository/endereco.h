#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"

namespace api::repository {

// Store of street addresses (table Enderecos), on a request's handle.
struct Endereco {
  database::Handle& db;

  // Inserts an address and returns its new id. Any failure reads "error querying enderecos".
  Task<Result<int64_t>> CadastrarEndereco(std::string_view rua, uint64_t numero, std::string_view cidade,
                                    std::string_view estado, std::string_view cep);
};

inline Endereco NovoRepositorioEndereco(database::Handle& db) { return Endereco{db}; }

}  // namespace api::repository
