/*
 * Registers clients and lists them. Registration binds the body, replaces the plain password by
 * its hash and only then connects, so no database session waits while the hash is computed.
 * Listing leaves the request and the answer to AnswerList and supplies just the query.
 */
#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/controllers/list.h"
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
  co_await AnswerList<models::Cliente>(
      c, "clientes", repository::Lista::kClientes, kPessoaFilters,
      [](database::Handle& db, const ListRequest& request, database::RowSink<models::Cliente> rows) {
        auto rep = repository::NovoRepositorioCliente(db);
        // A request for the whole list takes the plain query; otherwise the person filters go
        // along. Both calls must return the same type, since the lambda declares none.
        if (request.Whole()) return rep.ListarTodosClientes(std::move(rows));
        return rep.BuscarClientes(FiltroPessoasDe(request), std::move(rows));
      });
}

}  // namespace api::controllers
