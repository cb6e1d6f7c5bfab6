#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/models/imovel.h"
#include "internal/repository/imovel.h"

namespace api::controllers {

Task<void> CadastrarImovel(http::Context& c) {
  models::Imovel imovel;
  if (!BindBody(c, imovel)) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  auto saved = co_await repository::NovoRepositorioImovel(*db).CadastrarImovel(imovel);
  if (!saved) co_return AnswerMessage(c, 500, saved.error().text);
  AnswerEnvelope(c, 200, "imovel", *saved);
}

Task<void> ListarTodosImoveis(http::Context& c) {
  ListAnswer<models::ImovelResponse> answer(c, "imoveis");
  if (!answer.MakeRoom()) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  // The row sink is made outside the co_await (g++ 12 cannot keep it in the frame).
  auto listing = repository::NovoRepositorioImovel(*db).ListarTodosImoveis(answer.Rows());
  auto listed = co_await std::move(listing);
  if (!listed) co_return AnswerMessage(c, 500, listed.error().text);
  std::move(answer).Send();
}

Task<void> BuscarImovelPorID(http::Context& c) {
  auto imovel_id = IdParam(c, "Identificador de coleção inválido");
  if (!imovel_id) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  auto found = co_await repository::NovoRepositorioImovel(*db).BuscarPorId(*imovel_id);
  if (!found) co_return AnswerMessage(c, 500, found.error().text);
  AnswerEnvelope(c, 200, "imovel", *found);
}

}  // namespace api::controllers
