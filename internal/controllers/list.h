// The path every list route takes: read what the request asks (a page, filters), tag the answer
// and answer 304 when the client holds it already, list, and name the next page.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/common/task.h"
#include "internal/controllers/handler.h"
#include "internal/controllers/list_request.h"
#include "internal/repository/listing.h"

namespace api::controllers {

// The page `request` asks for, as the store takes it.
repository::Pagina PaginaDe(const ListRequest& request);

// The filters of the lists of people (clients, employees): by CPF and by the start of the name.
inline constexpr ListFilter kPessoaFilters[] = {
    {"cpf", ListFilter::Kind::kText},
    {"nome", ListFilter::Kind::kText},
};

// The search of people `request` asks for (read with kPessoaFilters).
repository::FiltroPessoas FiltroPessoasDe(const ListRequest& request);

// `list(db, request, rows)` starts the store operation that hands the rows the request asks for
// to `rows`.
template <Described R, class List>
Task<void> AnswerList(http::Context& c, std::string_view member, repository::Lista lista,
                      std::span<const ListFilter> filters, List list) {
  auto request = ListRequest::Read(c.RawQuery(), filters);
  if (!request) co_return AnswerMessage(c, 400, request.error().text);
  const std::string_view coding = c.OfferCompression();
  ListAnswer<R> answer(c, member, request->Whole());
  if (!answer.MakeRoom()) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  // Read before the rows: a change that the rows show and the tag misses only costs the client a
  // refetch, while a tag newer than the rows would be stale. Where the counters are not kept the
  // answer goes untagged. A client that holds an answer may need no rows: the tag is read first.
  // Else it goes with the list, just ahead of it on the same session.
  std::string tag;
  const std::string_view held = c.Header("If-None-Match");
  Result<repository::Versao> version = Fail("tag not read");  // short: no allocation
  if (!held.empty()) {
    auto first = co_await repository::VersaoDaLista(*db, lista);
    if (first) tag = request->Tag(*first, coding);
    if (!tag.empty() && NoneMatchNames(held, tag)) {
      c.SetHeader("ETag", tag);
      co_return c.RespondEmpty(304);
    }
  } else {
    repository::VersaoComALista(*db, lista, version);
  }
  // The store operation is started outside the co_await (g++ 12 cannot keep its row sink in the
  // frame).
  auto listing = list(*db, *request, answer.Rows());
  auto listed = co_await std::move(listing);
  if (!listed) co_return AnswerMessage(c, 500, listed.error().text);
  if (version) tag = request->Tag(version->Valor, coding);
  std::string next;
  if (request->limit() && answer.Count() == *request->limit()) {
    next = "<" + request->NextPage(c.Path(), answer.LastId()) + ">; rel=\"next\"";
  }
  std::move(answer).Send({{"ETag", tag}, {"Link", next}});
}

}  // namespace api::controllers
