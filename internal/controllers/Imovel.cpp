#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/models/imovel.h"
#include "internal/repository/imovel.h"

namespace api::controllers {

void CadastrarImovel(http::Context& c) {
  models::Imovel imovel;
  if (!BindBody(c, imovel)) return;
  auto db = Connect(c);
  if (!db) return;
  auto saved = repository::NovoRepositorioImovel(*db).CadastrarImovel(imovel);
  if (!saved) return AnswerMessage(c, 500, saved.error().text);
  Answer(c, 200, "imovel", *saved);
}

void ListarTodosImoveis(http::Context& c) {
  auto db = Connect(c);
  if (!db) return;
  auto list = repository::NovoRepositorioImovel(*db).ListarTodosImoveis();
  if (!list) return AnswerMessage(c, 500, list.error().text);
  Answer(c, 200, "imoveis", *list);
}

void BuscarImovelPorID(http::Context& c) {
  auto imovelId = IdParam(c, "Identificador de coleção inválido");
  if (!imovelId) return;
  auto db = Connect(c);
  if (!db) return;
  auto found = repository::NovoRepositorioImovel(*db).BuscarPorId(*imovelId);
  if (!found) return AnswerMessage(c, 500, found.error().text);
  Answer(c, 200, "imovel", *found);
}

}  // namespace api::controllers
