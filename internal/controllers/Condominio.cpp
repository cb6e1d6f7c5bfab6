#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/models/condominio.h"
#include "internal/repository/condominio.h"
#include "internal/repository/endereco.h"

namespace api::controllers {

Task<void> CadastrarCondominio(http::Context& c) {
  models::CondominioInput in;
  if (!BindBody(c, in)) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;

  auto rep = repository::NovoRepositorioEndereco(*db);
  auto endereco_id =
      co_await rep.CadastrarEndereco(in.Rua, in.Numero, in.Cidade, in.Estado, in.Cep);
  if (!endereco_id) co_return AnswerMessage(c, 500, endereco_id.error().text);

  // Not in a transaction: when this insert fails the address row stays.
  auto condominio_repo = repository::NovoRepositorioCondominio(*db);
  auto st = co_await condominio_repo.CadastrarCondominio(in.Nome, in.QuantidadeImoveis,
                                                         in.Aminidades, in.Taxa, in.AnoConstrucao,
                                                         in.Status, *endereco_id);
  if (!st) co_return AnswerMessage(c, 500, st.error().text);
  AnswerEnvelope(c, 200, "sucesso", std::string_view("condominio cadastrado com sucesso"));
}

Task<void> ListarTodosCondominios(http::Context& c) {
  ListAnswer<models::Condominio> answer(c, "condominios");
  if (!answer.MakeRoom()) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  // The row sink is made outside the co_await (g++ 12 cannot keep it in the frame).
  auto listing = repository::NovoRepositorioCondominio(*db).ListarTodosCondominios(answer.Rows());
  auto listed = co_await std::move(listing);
  if (!listed) co_return AnswerMessage(c, 500, listed.error().text);
  std::move(answer).Send();
}

}  // namespace api::controllers
