#include "internal/repository/endereco.h"

namespace api::repository {

Result<int64_t> Endereco::CadastrarEndereco(std::string_view rua, uint64_t numero,
                                            std::string_view cidade, std::string_view estado,
                                            std::string_view cep) {
  auto id = db.QueryId(
      "INSERT INTO Enderecos (rua, numero, cidade, estado, cep) VALUES($1, $2, $3, $4, $5) "
      "RETURNING id",
      {rua, numero, cidade, estado, cep});
  // The database's own text is deliberately not passed on.
  if (!id) return Fail("error querying enderecos");
  return *id;
}

}  // namespace api::repository
