#include "internal/repository/imovel.h"

#include "internal/repository/columns.h"

namespace api::repository {
namespace {

constexpr char kListQuery[] =
    "select i.id, i.tipo, i.preco , i.area_total , i.estado as imovel_estado , i.num_quartos, "
    "i.num_banheiros, c.nome, c.quantidade_imoveis, c.aminidades, c.taxa, c.ano_construcao , "
    "c.status, e.rua , e.numero, e.cidade , e.estado, e.cep from imoveis i join condominios c on "
    "i.id_condominio  = c.id join enderecos e ON c.id_endereco = e.id";
constexpr char kLookupQuery[] =
    "select i.id, i.tipo, i.preco , i.area_total , i.estado as imovel_estado , i.num_quartos, "
    "i.num_banheiros, c.nome, c.quantidade_imoveis, c.aminidades, c.taxa, c.ano_construcao , "
    "c.status, e.rua , e.numero, e.cidade , e.estado, e.cep from imoveis i join condominios c on "
    "i.id_condominio  = c.id join enderecos e ON c.id_endereco = e.id where i.id = $1";

// The search: one text whatever is asked. Each filter is a value and a flag that turns it on
// ($11 to $18), rather than a value that filters nothing, so that a plan made for any values
// (a prepared statement's generic plan) reckons with filters that may keep every row and walks
// the properties in id order, while a plan made for the values at hand drops the filters that
// are off and may take the filters' indexes. Ordered by id, from after $1, at most $10 rows.
constexpr char kSearchQuery[] =
    "select i.id, i.tipo, i.preco , i.area_total , i.estado as imovel_estado , i.num_quartos, "
    "i.num_banheiros, c.nome, c.quantidade_imoveis, c.aminidades, c.taxa, c.ano_construcao , "
    "c.status, e.rua , e.numero, e.cidade , e.estado, e.cep from imoveis i join condominios c on "
    "i.id_condominio  = c.id join enderecos e ON c.id_endereco = e.id"
    " where i.id > $1::bigint"
    " and (not $11::boolean or e.cidade = $2::text) and (not $12::boolean or e.estado = $3::text)"
    " and (not $13::boolean or i.tipo = $4::text) and (not $14::boolean or i.estado = $5::text)"
    " and (not $15::boolean or i.preco >= $6::bigint) and (not $16::boolean or i.preco <= $7::bigint)"
    " and (not $17::boolean or i.num_quartos >= $8::bigint)"
    " and (not $18::boolean or i.id_condominio = $9::bigint)"
    " order by i.id limit $10::bigint";

constexpr auto kColumns = ColumnsInFieldOrder<models::ImovelResponse>();

}  // namespace

Task<Result<models::Imovel>> Imovel::CadastrarImovel(const models::Imovel& i) {
  // The parameter list is built outside the co_await (g++ 12 cannot keep it in the frame).
  auto sent = db.Exec(
      "INSERT INTO Imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, "
      "id_condominio) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {i.Tipo, i.Preco, i.AreaTotal, i.Estado, i.NumQuartos, i.NumBanheiros, i.IdCondominio});
  auto st = co_await std::move(sent);
  if (!st) co_return std::unexpected(st.error());
  co_return i;
}

Task<Status> Imovel::ListarTodosImoveis(database::RowSink<models::ImovelResponse> each) {
  return db.List<models::ImovelResponse>(kListQuery, {}, kColumns, database::Intent::kRead,
                                     std::move(each));
}

Task<Status> Imovel::BuscarImoveis(const FiltroImoveis& f,
                                   database::RowSink<models::ImovelResponse> each) {
  return db.List<models::ImovelResponse>(
      kSearchQuery,
      {f.pagina.after, f.cidade, f.estado, f.tipo, f.imovel_estado, f.preco_min.value_or(0),
       f.preco_max.value_or(0), f.quartos_min.value_or(0), f.id_condominio.value_or(0),
       f.pagina.limit, On(!f.cidade.empty()), On(!f.estado.empty()), On(!f.tipo.empty()),
       On(!f.imovel_estado.empty()), On(f.preco_min.has_value()), On(f.preco_max.has_value()),
       On(f.quartos_min.has_value()), On(f.id_condominio.has_value())},
      kColumns, database::Intent::kRead, std::move(each));
}

Task<Result<models::ImovelResponse>> Imovel::BuscarPorId(uint64_t id) {
  return db.Lookup<models::ImovelResponse>(kLookupQuery, {id}, kColumns, database::Intent::kRead);
}

}  // namespace api::repository
