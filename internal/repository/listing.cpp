#include "internal/repository/listing.h"

#include <array>

namespace api {

template <>
struct Describe<repository::Versao> {
  using R = repository::Versao;
  static constexpr std::string_view kName = "Versao";
  static constexpr std::array kFields = {Field<R>{"valor", &R::Valor}};
};

}  // namespace api

namespace api::repository {
namespace {

constexpr std::array<Column<Versao>, 1> kVersaoColumns = {{{&Versao::Valor}}};

// One statement for every list: the tables as an array parameter.
constexpr char kVersaoQuery[] =
    "SELECT coalesce(sum(versao), 0)::bigint FROM alteracoes WHERE tabela = ANY($1::text[])";

std::string_view TabelasDa(Lista lista) {
  switch (lista) {
    case Lista::kImoveis: return "{imoveis,condominios,enderecos}";
    case Lista::kCondominios: return "{condominios}";
    case Lista::kClientes: return "{clientes}";
    case Lista::kFuncionarios: return "{funcionarios}";
  }
  return "{}";
}

}  // namespace

Task<Result<int64_t>> VersaoDaLista(database::Handle& db, Lista lista) {
  // The lookup is made outside the co_await (g++ 12 cannot keep its arguments in the frame).
  // Alone: every conditional list makes this read first, so in a group with a list that a lock
  // holds up it would be held up for every list route.
  auto lookup = db.Lookup<Versao>(kVersaoQuery, {TabelasDa(lista)}, kVersaoColumns,
                                  database::Intent::kRead, database::Travel::kAlone);
  auto versao = co_await std::move(lookup);
  if (!versao) co_return std::unexpected(versao.error());
  co_return versao->Valor;
}

void VersaoComALista(database::Handle& db, Lista lista, Result<Versao>& versao) {
  db.Lead<Versao>(kVersaoQuery, {TabelasDa(lista)}, kVersaoColumns, versao);
}

std::string PrefixPattern(std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 1);
  for (char ch : prefix) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern.push_back('\\');
    pattern.push_back(ch);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace api::repository
