#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/models/cliente.h"
#include "internal/password/password.h"
#include "internal/repository/cliente.h"

namespace api::controllers {

void CadastrarCliente(http::Context& c) {
  models::Cliente cliente;
  if (!BindBody(c, cliente)) return;
  auto kept = password::GerarHashSenha(cliente.Senha);
  if (!kept) return AnswerMessage(c, 500, kept.error().text);
  cliente.Senha = std::move(*kept);

  auto db = Connect(c);
  if (!db) return;
  auto saved = repository::NovoRepositorioCliente(*db).CadastrarCliente(cliente);
  if (!saved) return AnswerMessage(c, 500, saved.error().text);
  Answer(c, 200, "cliente", *saved);
}

void ListarTodosClientes(http::Context& c) {
  auto db = Connect(c);
  if (!db) return;
  auto list = repository::NovoRepositorioCliente(*db).ListarTodosClientes();
  if (!list) return AnswerMessage(c, 500, list.error().text);
  Answer(c, 200, "clientes", *list);
}

}  // namespace api::controllers
