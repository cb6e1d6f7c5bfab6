#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/models/cliente.h"
#include "internal/password/password.h"
#include "internal/repository/cliente.h"

namespace api::controllers {

Task<void> CadastrarCliente(http::Context& c) {
  models::Cliente cliente;
  if (!BindBody(c, cliente)) co_return;
  auto kept = co_await password::Hash(cliente.Senha);
  if (!kept) co_return AnswerPasswordFailure(c, kept.error());
  cliente.Senha = std::move(*kept);

  auto db = co_await Connect(c);
  if (!db) co_return;
  auto saved = co_await repository::NovoRepositorioCliente(*db).CadastrarCliente(cliente);
  if (!saved) co_return AnswerMessage(c, 500, saved.error().text);
  AnswerEnvelope(c, 200, "cliente", *saved);
}

Task<void> ListarTodosClientes(http::Context& c) {
  ListAnswer<models::Cliente> answer(c, "clientes");
  if (!answer.MakeRoom()) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  // The row sink is made outside the co_await (g++ 12 cannot keep it in the frame).
  auto listing = repository::NovoRepositorioCliente(*db).ListarTodosClientes(answer.Rows());
  auto listed = co_await std::move(listing);
  if (!listed) co_return AnswerMessage(c, 500, listed.error().text);
  std::move(answer).Send();
}

}  // namespace api::controllers
