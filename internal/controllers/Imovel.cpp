/*
 * Registers properties, searches them and fetches one by id. The search ties a table of filters to
 * FiltroDe by position: AnswerList gets the table, and the lambda turns the resulting request into
 * the repository's filter. Registering binds a models::Imovel, while the list is made of
 * models::ImovelResponse rows.
 */
#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/controllers/list.h"
#include "internal/models/imovel.h"
#include "internal/repository/imovel.h"

namespace api::controllers {
namespace {

// The property search's filters, in the order FiltroDe reads them.
constexpr ListFilter kImovelFilters[] = {
    {"cidade", ListFilter::Kind::kText},        {"estado", ListFilter::Kind::kText},
    {"tipo", ListFilter::Kind::kText},          {"imovel_estado", ListFilter::Kind::kText},
    {"preco_min", ListFilter::Kind::kWhole},    {"preco_max", ListFilter::Kind::kWhole},
    {"quartos_min", ListFilter::Kind::kWhole},  {"id_condominio", ListFilter::Kind::kWhole},
};

// The numbers are indexes into kImovelFilters: quartos_min is its seventh entry, hence r.Whole(6).
// Entries 0 to 3 are read as text and 4 to 7 as whole numbers. An entry put in the middle of the
// table shifts the later ones without a compile error, so change both together.
repository::FiltroImoveis FiltroDe(const ListRequest& r) {
  return repository::FiltroImoveis{.pagina = PaginaDe(r),
                                   .cidade = r.Text(0),
                                   .estado = r.Text(1),
                                   .tipo = r.Text(2),
                                   .imovel_estado = r.Text(3),
                                   .preco_min = r.Whole(4),
                                   .preco_max = r.Whole(5),
                                   .quartos_min = r.Whole(6),
                                   .id_condominio = r.Whole(7)};
}

}  // namespace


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
  co_await AnswerList<models::ImovelResponse>(
      c, "imoveis", repository::Lista::kImoveis, kImovelFilters,
      [](database::Handle& db, const ListRequest& request,
         database::RowSink<models::ImovelResponse> rows) {
        auto rep = repository::NovoRepositorioImovel(db);
        // Whole() without an index asks whether the entire list is wanted; with an index, as in
        // FiltroDe, it reads a numeric filter.
        if (request.Whole()) return rep.ListarTodosImoveis(std::move(rows));
        return rep.BuscarImoveis(FiltroDe(request), std::move(rows));
      });
}

Task<void> BuscarImovelPorID(http::Context& c) {
  auto imovel_id = IdParam(c, "Identificador de coleção inválido");
  // A bad id ends the request before a connection is taken.
  if (!imovel_id) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  auto found = co_await repository::NovoRepositorioImovel(*db).BuscarPorId(*imovel_id);
  if (!found) co_return AnswerMessage(c, 500, found.error().text);
  AnswerEnvelope(c, 200, "imovel", *found);
}

}  // namespace api::controllers
