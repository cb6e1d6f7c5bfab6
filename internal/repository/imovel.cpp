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

// The search: one text whatever is asked, each filter a parameter; an empty text and the widest
// range filter nothing. Ordered by id, from after $1, at most $11 rows.
constexpr char kSearchQuery[] =
    "select i.id, i.tipo, i.preco , i.area_total , i.estado as imovel_estado , i.num_quartos, "
    "i.num_banheiros, c.nome, c.quantidade_imoveis, c.aminidades, c.taxa, c.ano_construcao , "
    "c.status, e.rua , e.numero, e.cidade , e.estado, e.cep from imoveis i join condominios c on "
    "i.id_condominio  = c.id join enderecos e ON c.id_endereco = e.id"
    " where i.id > $1::bigint and ($2::text = '' or e.cidade = $2) and ($3::text = '' or e.estado = $3)"
    " and ($4::text = '' or i.tipo = $4) and ($5::text = '' or i.estado = $5)"
    " and i.preco between $6::bigint and $7::bigint and i.num_quartos >= $8::bigint"
    " and i.id_condominio between $9::bigint and $10::bigint"
    " order by i.id limit $11::bigint";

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
      {f.pagina.after, f.cidade, f.estado, f.tipo, f.imovel_estado, f.preco_min, f.preco_max,
       f.quartos_min, f.condominio_min, f.condominio_max, f.pagina.limit},
      kColumns, database::Intent::kRead, std::move(each));
}

Task<Result<models::ImovelResponse>> Imovel::BuscarPorId(uint64_t id) {
  return db.Lookup<models::ImovelResponse>(kLookupQuery, {id}, kColumns, database::Intent::kRead);
}

}  // namespace api::repository
