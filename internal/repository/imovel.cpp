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

Task<Result<models::ImovelResponse>> Imovel::BuscarPorId(uint64_t id) {
  return db.Lookup<models::ImovelResponse>(kLookupQuery, {id}, kColumns, database::Intent::kRead);
}

}  // namespace api::repository
