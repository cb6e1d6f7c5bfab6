// What a list request asks beyond the whole list: a page (limit, after) and filters, read from
// its query string; the tag of its answer (ETag) and the address of the next page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace api::controllers {

struct ListSettings {
  uint64_t max_limit = 1000;  // the largest `limit` a request may give
};

// Sets the limits, before serving.
void SetListSettings(const ListSettings& settings);

// A filter a list route reads from the query: a text, or a whole number from 0 to 2^63 - 1.
struct ListFilter {
  enum class Kind { kText, kWhole };
  std::string_view name;
  Kind kind;
};

class ListRequest {
 public:
  // Reads `raw_query` ("a=1&b=x", as received) for the page and for `filters`; other parameters
  // are ignored, and of a parameter given twice the first counts. A filter given empty filters
  // nothing. Fails with the text of the 400 answer, which names the parameter.
  static Result<ListRequest> Read(std::string_view raw_query, std::span<const ListFilter> filters);

  std::optional<uint64_t> limit() const { return limit_; }
  std::optional<uint64_t> after() const { return after_; }
  // Asks for nothing beyond the whole list: no page, no filter.
  bool Whole() const;
  // The value of filters[i] as given; empty when it was not.
  std::string_view Text(size_t i) const { return values_[i]; }
  // The value of a kWhole filter; nullopt when it was not given.
  std::optional<int64_t> Whole(size_t i) const;

  // The answer's tag: weak, from the tables' change counters, what was asked and the coding the
  // answer may take.
  std::string Tag(int64_t version, std::string_view coding) const;
  // The address of the page after the row `last_id`: `path` with this request's parameters and
  // after=last_id.
  std::string NextPage(std::string_view path, uint64_t last_id) const;

 private:
  // The parameters as asked, in a fixed order, percent-encoded, with `after` for after=.
  std::string Canonical(std::optional<uint64_t> after) const;

  std::span<const ListFilter> filters_;
  std::optional<uint64_t> limit_;
  std::optional<uint64_t> after_;
  std::vector<std::string> values_;  // per filter
};

// Whether the If-None-Match value `condition` names `tag` (weak comparison; "*" names any).
bool NoneMatchNames(std::string_view condition, std::string_view tag);

}  // namespace api::controllers
