/*
 * Registers condominiums and lists them. A registration writes two rows over one connection: the
 * address first, because the condominium row needs its id, then the condominium itself. Either
 * failure is answered with 500 and the error's text.
 */
#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/controllers/list.h"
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
  // Stopping here keeps a condominium from being inserted without an address id.
  if (!endereco_id) co_return AnswerMessage(c, 500, endereco_id.error().text);

  // Not in a transaction: when this insert fails the address row stays.
  auto condominio_repo = repository::NovoRepositorioCondominio(*db);
  // The values go by position, so their order must follow the repository's parameters.
  auto st = co_await condominio_repo.CadastrarCondominio(in.Nome, in.QuantidadeImoveis,
                                                         in.Aminidades, in.Taxa, in.AnoConstrucao,
                                                         in.Status, *endereco_id);
  if (!st) co_return AnswerMessage(c, 500, st.error().text);
  AnswerEnvelope(c, 200, "sucesso", std::string_view("condominio cadastrado com sucesso"));
}

// The filter list is empty, so unlike the client and property lists this one passes only the page
// to its query when the whole list is not asked for.
Task<void> ListarTodosCondominios(http::Context& c) {
  co_await AnswerList<models::Condominio>(
      c, "condominios", repository::Lista::kCondominios, {},
      [](database::Handle& db, const ListRequest& request,
         database::RowSink<models::Condominio> rows) {
        auto rep = repository::NovoRepositorioCondominio(db);
        if (request.Whole()) return rep.ListarTodosCondominios(std::move(rows));
        return rep.PaginaDeCondominios(PaginaDe(request), std::move(rows));
      });
}

}  // namespace api::controllers
