#include "internal/repository/cliente.h"

namespace api::repository {
namespace {

using Row = models::Cliente;

// Table order: the kept password comes last, behind the timestamps.
constexpr std::array<Column<Row>, 9> kColumns = {{
    {&Row::ID},
    {&Row::Cpf},
    {&Row::Nome},
    {&Row::NumeroFilhos},
    {&Row::EstadoCivil},
    {&Row::Renda},
    {&Row::CreatedAt},
    {&Row::UpdatedAt},
    {&Row::Senha},
}};

}  // namespace

Result<models::Cliente> Cliente::CadastrarCliente(const models::Cliente& c) {
  auto st = db.Exec(
      "INSERT INTO Clientes (cpf, nome, numero_de_filhos, estado_civil, renda, senha) VALUES ($1, "
      "$2, $3, $4, $5, $6)",
      {c.Cpf, c.Nome, c.NumeroFilhos, c.EstadoCivil, c.Renda, c.Senha});
  if (!st) return std::unexpected(st.error());
  return c;
}

Result<std::optional<std::vector<models::Cliente>>> Cliente::ListarTodosClientes() {
  return db.List<models::Cliente>("SELECT * FROM Clientes", {}, kColumns);
}

Result<models::Cliente> Cliente::BuscarPorCPF(std::string_view cpf) {
  return db.Lookup<models::Cliente>("SELECT * FROM Clientes where cpf = $1", {cpf}, kColumns);
}

}  // namespace api::repository
