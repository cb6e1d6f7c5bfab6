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

// The search: one text whatever is asked; each filter a value and a flag that turns it on ($5,
// $6), so that a plan made for any values walks the rows in id order (see the property search).
constexpr char kSearchQuery[] =
    "SELECT * FROM Clientes WHERE id > $1::bigint AND (NOT $5::boolean OR cpf = $2::text)"
    " AND (NOT $6::boolean OR nome LIKE $3::text) ORDER BY id LIMIT $4::bigint";

}  // namespace

Task<Result<models::Cliente>> Cliente::CadastrarCliente(const models::Cliente& c) {
  // The parameter list is built outside the co_await (g++ 12 cannot keep it in the frame).
  auto sent = db.Exec(
      "INSERT INTO Clientes (cpf, nome, numero_de_filhos, estado_civil, renda, senha) VALUES ($1, "
      "$2, $3, $4, $5, $6)",
      {c.Cpf, c.Nome, c.NumeroFilhos, c.EstadoCivil, c.Renda, c.Senha});
  auto st = co_await std::move(sent);
  if (!st) co_return std::unexpected(st.error());
  co_return c;
}

Task<Status> Cliente::ListarTodosClientes(database::RowSink<models::Cliente> each) {
  return db.List<models::Cliente>("SELECT * FROM Clientes", {}, kColumns, database::Intent::kRead,
                                     std::move(each));
}

Task<Status> Cliente::BuscarClientes(const FiltroPessoas& f,
                                     database::RowSink<models::Cliente> each) {
  const std::string nome = PrefixPattern(f.nome);
  return db.List<models::Cliente>(
      kSearchQuery,
      {f.pagina.after, f.cpf, nome, f.pagina.limit, On(!f.cpf.empty()), On(!f.nome.empty())},
      kColumns, database::Intent::kRead, std::move(each));
}

Task<Result<models::Cliente>> Cliente::BuscarPorCPF(std::string_view cpf) {
  return db.Lookup<models::Cliente>("SELECT * FROM Clientes where cpf = $1", {cpf}, kColumns, database::Intent::kRead);
}

}  // namespace api::repository
