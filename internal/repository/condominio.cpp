/*
 * Stores and lists condominiums by handing fixed SQL to the request's handle and returning the
 * handle's task for the caller to await.
 */
#include "internal/repository/condominio.h"

#include "internal/repository/columns.h"

namespace api::repository {

Task<Status> Condominio::CadastrarCondominio(std::string_view nome, uint64_t quantidadeImoveis,
                                       std::string_view aminidades, double taxa,
                                       uint64_t anoConstrucao, std::string_view status,
                                       int64_t idEndereco) {
  // The values are bound by position, so their order must follow the column list.
  return db.Exec(
      "INSERT INTO Condominios (nome, quantidade_imoveis, aminidades,taxa, ano_construcao, "
      "status,id_endereco) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {nome, quantidadeImoveis, aminidades, taxa, anoConstrucao, status, idEndereco});
}

namespace {

// SELECT * is read by position, so the record's declared field order must match the table's column
// order.
constexpr auto kColumns = ColumnsInFieldOrder<models::Condominio>();

}  // namespace

Task<Status> Condominio::ListarTodosCondominios(database::RowSink<models::Condominio> each) {
  return db.List<models::Condominio>("SELECT * FROM Condominios", {}, kColumns, database::Intent::kRead,
                                     std::move(each));
}

}  // namespace api::repository

namespace api::repository {

Task<Status> Condominio::PaginaDeCondominios(const Pagina& pagina,
                                              database::RowSink<models::Condominio> each) {
  // The strict comparison continues past the last id seen: after 40 with limit 20 gives the first
  // 20 rows whose id exceeds 40.
  return db.List<models::Condominio>(
      "SELECT * FROM Condominios WHERE id > $1::bigint ORDER BY id LIMIT $2::bigint",
      {pagina.after, pagina.limit}, kColumns, database::Intent::kRead, std::move(each));
}

}  // namespace api::repository
