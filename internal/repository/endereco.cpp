#include "internal/repository/endereco.h"

namespace api::repository {

Task<Result<int64_t>> Endereco::CadastrarEndereco(std::string_view rua, uint64_t numero,
                                            std::string_view cidade, std::string_view estado,
                                            std::string_view cep) {
  // The parameter list is built outside the co_await (g++ 12 cannot keep it in the frame).
  auto sent = db.QueryId(
      "INSERT INTO Enderecos (rua, numero, cidade, estado, cep) VALUES($1, $2, $3, $4, $5) "
      "RETURNING id",
      {rua, numero, cidade, estado, cep});
  auto id = co_await std::move(sent);
  // The database's own text is deliberately not passed on.
  if (!id) co_return Fail("error querying enderecos");
  co_return *id;
}

}  // namespace api::repository
