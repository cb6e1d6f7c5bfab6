#include "internal/repository/funcionario.h"

namespace api::repository {
namespace {

using Row = models::Funcionario;

// Table order: password before the timestamps, funcao last; creci may be NULL (read as 0).
constexpr std::array<Column<Row>, 13> kColumns = {{
    {&Row::ID},
    {&Row::Nome},
    {&Row::Cpf},
    {&Row::NumeroFilhos},
    {&Row::EstadoCivil},
    {&Row::Renda},
    {&Row::DataPagamento},
    {&Row::CargaHoraria},
    NullableColumn(&Row::Creci),
    {&Row::Password},
    {&Row::CreatedAt},
    {&Row::UpdatedAt},
    {&Row::Funcao},
}};

// The search: one text whatever is asked; each filter a value and a flag that turns it on ($5,
// $6), so that a plan made for any values walks the rows in id order (see the property search).
constexpr char kSearchQuery[] =
    "SELECT * from Funcionarios WHERE id > $1::bigint AND (NOT $5::boolean OR cpf = $2::text)"
    " AND (NOT $6::boolean OR nome LIKE $3::text) ORDER BY id LIMIT $4::bigint";

}  // namespace

Task<Result<models::Funcionario>> Funcionario::CadastrarFuncionario(const models::Funcionario& f) {
  // The parameter list is built outside the co_await (g++ 12 cannot keep it in the frame).
  auto sent = db.Exec(
      "INSERT INTO Funcionarios (nome, cpf, numero_de_filhos, estado_civil, renda, "
      "data_pagamento, carga_horaria, creci, funcao, password) VALUES($1, $2, $3, $4, $5, $6, $7, "
      "$8, $9, $10)",
      {f.Nome, f.Cpf, f.NumeroFilhos, f.EstadoCivil, f.Renda, f.DataPagamento, f.CargaHoraria,
       f.Creci, f.Funcao, f.Password});
  auto st = co_await std::move(sent);
  if (!st) co_return std::unexpected(st.error());
  co_return f;
}

Task<Status> Funcionario::ListarTodosFuncionarios(database::RowSink<models::Funcionario> each) {
  return db.List<models::Funcionario>("SELECT * from Funcionarios", {}, kColumns,
                                      database::Intent::kRead, std::move(each));
}

Task<Status> Funcionario::AtualizarFuncionario(const models::Funcionario& f) {
  return db.Exec(
      "UPDATE Funcionarios set nome = $1, cpf = $2, numero_de_filhos = $3, estado_civil = $4, "
      "renda = $5, data_pagamento = $6, carga_horaria = $7, creci = $8, funcao = $9, password = "
      "$10 WHERE id = $11",
      {f.Nome, f.Cpf, f.NumeroFilhos, f.EstadoCivil, f.Renda, f.DataPagamento, f.CargaHoraria,
       f.Creci, f.Funcao, f.Password, f.ID});
}

Task<Status> Funcionario::BuscarFuncionarios(const FiltroPessoas& f,
                                     database::RowSink<models::Funcionario> each) {
  const std::string nome = PrefixPattern(f.nome);
  return db.List<models::Funcionario>(
      kSearchQuery,
      {f.pagina.after, f.cpf, nome, f.pagina.limit, On(!f.cpf.empty()), On(!f.nome.empty())},
      kColumns, database::Intent::kRead, std::move(each));
}

Task<Result<models::Funcionario>> Funcionario::BuscarPorCPF(std::string_view cpf) {
  return db.Lookup<models::Funcionario>("SELECT * FROM Funcionarios where cpf = $1", {cpf},
                                        kColumns, database::Intent::kRead);
}

}  // namespace api::repository
