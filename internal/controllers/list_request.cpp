/*
 * Parses a list route's query string once, then derives the answer's tag and the next page's
 * address from the parsed values. Read splits and decodes the parameters and checks every number,
 * and the later methods rely on those checks. Canonical writes the request back in one fixed form,
 * which Tag hashes and NextPage appends to the path. NoneMatchNames compares such a tag with what
 * the client sent.
 */
#include "internal/controllers/list_request.h"

#include <fmt/format.h>

#include <limits>

namespace api::controllers {
namespace {

// Read without a lock by every request, hence set before serving.
ListSettings g_settings;

// The largest int64_t, so that values accepted up to here keep their value when cast to the signed
// type.
constexpr uint64_t kLargestWhole = std::numeric_limits<int64_t>::max();

std::string Problem(std::string_view name, std::string_view what) {
  return fmt::format("query parameter \"{}\": {}", name, what);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded component: "+" is a space, %XX a byte.
std::optional<std::string> Decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out.push_back(' ');
    } else if (raw[i] != '%') {
      out.push_back(raw[i]);
    } else {
      // Two characters must follow the percent sign: "%41" passes at i = 0, "%4" is refused.
      if (i + 2 >= raw.size()) return std::nullopt;
      const int high = HexValue(raw[i + 1]);
      const int low = HexValue(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

void Encode(std::string& out, std::string_view text) {
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      // The cast gives the byte as 0 to 255: a space becomes %20, the byte 0xC3 becomes %C3.
      out.append(fmt::format("%{:02X}", static_cast<unsigned char>(c)));
    }
  }
}

// Digits only, from `least` to `most`.
std::optional<uint64_t> WholeNumber(std::string_view text, uint64_t least, uint64_t most) {
  // The largest 64-bit value has 20 digits; longer texts are refused even when the extra digits
  // are leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < least || value > most) return std::nullopt;
  return value;
}

Result<uint64_t> ReadWhole(std::string_view name, std::string_view text, uint64_t least,
                           uint64_t most) {
  auto value = WholeNumber(text, least, most);
  if (!value) {
    return Fail(ErrorKind::kBadInput,
                Problem(name, fmt::format("a whole number from {} to {} is expected", least, most)));
  }
  return *value;
}

// FNV-1a, 64 bits.
uint64_t Hash(std::string_view text) {
  // The result depends on the bytes alone, so equal parameters hash alike in every process, which
  // std::hash does not promise.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

void SetListSettings(const ListSettings& settings) { g_settings = settings; }

Result<ListRequest> ListRequest::Read(std::string_view raw_query,
                                      std::span<const ListFilter> filters) {
  ListRequest out;
  // Only a view is kept: the filter array must outlive the request.
  out.filters_ = filters;
  out.values_.resize(filters.size());
  std::optional<std::string> limit;
  std::optional<std::string> after;
  std::vector<bool> seen(filters.size(), false);
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    // The query is advanced before any of the skips below, so each pass consumes one pair and the
    // loop ends.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const auto name = Decode(pair.substr(0, eq));
    if (!name) continue;  // no parameter this route reads
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string>* page_slot =
        *name == "limit" ? &limit : *name == "after" ? &after : nullptr;
    size_t filter = filters.size();
    for (size_t i = 0; i < filters.size(); ++i) {
      if (filters[i].name == *name) filter = i;
    }
    // Skipped before its value is decoded, so a malformed value in an ignored parameter does not
    // fail the request.
    if (page_slot == nullptr && filter == filters.size()) continue;
    // Being given is what counts, not having a value: "nome=&nome=x" leaves nome empty. A repeated
    // value is not decoded either, so it cannot cause a failure.
    if ((page_slot != nullptr && page_slot->has_value()) ||
        (filter < filters.size() && seen[filter])) {
      continue;  // the first counts
    }
    auto value = Decode(raw_value);
    if (!value) return Fail(ErrorKind::kBadInput, Problem(*name, "malformed percent-encoding"));
    if (value->find('\0') != std::string::npos) {
      return Fail(ErrorKind::kBadInput, Problem(*name, "a NUL character is not accepted"));
    }
    if (page_slot != nullptr) {
      *page_slot = std::move(*value);
    } else {
      seen[filter] = true;
      out.values_[filter] = std::move(*value);
    }
  }
  // Unlike an empty filter, an empty "limit=" is a given value and fails as no number; the same
  // holds for "after=".
  if (limit) {
    auto n = ReadWhole("limit", *limit, 1, g_settings.max_limit);
    if (!n) return std::unexpected(n.error());
    out.limit_ = *n;
  }
  if (after) {
    auto n = ReadWhole("after", *after, 0, kLargestWhole);
    if (!n) return std::unexpected(n.error());
    out.after_ = *n;
  }
  // The numbers are only checked here and stay stored as text; Whole(i) parses them again.
  for (size_t i = 0; i < filters.size(); ++i) {
    if (filters[i].kind != ListFilter::Kind::kWhole || out.values_[i].empty()) continue;
    auto n = ReadWhole(filters[i].name, out.values_[i], 0, kLargestWhole);
    if (!n) return std::unexpected(n.error());
  }
  return out;
}

bool ListRequest::Whole() const {
  if (limit_ || after_) return false;
  // A filter given empty still counts as the whole list.
  for (const std::string& v : values_) {
    if (!v.empty()) return false;
  }
  return true;
}

std::optional<int64_t> ListRequest::Whole(size_t i) const {
  if (values_[i].empty()) return std::nullopt;
  // Dereferenced without a test because Read has accepted the text under the same bounds. This
  // holds for kWhole filters only; a text filter such as "ana" would give an empty optional.
  return static_cast<int64_t>(*WholeNumber(values_[i], 0, kLargestWhole));
}

// The order is limit, after, then the filters as declared, so "nome=ana&limit=10" and
// "limit=10&nome=ana" both give "limit=10&nome=ana". Ignored parameters and empty filters leave no
// trace.
std::string ListRequest::Canonical(std::optional<uint64_t> after) const {
  std::string out;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (!out.empty()) out.push_back('&');
    out.append(name).push_back('=');
    Encode(out, value);
  };
  if (limit_) add("limit", std::to_string(*limit_));
  if (after) add("after", std::to_string(*after));
  for (size_t i = 0; i < filters_.size(); ++i) {
    if (!values_[i].empty()) add(filters_[i].name, values_[i]);
  }
  return out;
}

std::string ListRequest::Tag(int64_t version, std::string_view coding) const {
  // Version 7 with coding "gzip" gives W/"7-, 16 hex digits, then -gzip". Another page, filter or
  // coding therefore has its own tag at the same version.
  std::string tag = fmt::format("W/\"{}-{:016x}", version, Hash(Canonical(after_)));
  if (!coding.empty()) tag.append("-").append(coding);
  tag.push_back('"');
  return tag;
}

std::string ListRequest::NextPage(std::string_view path, uint64_t last_id) const {
  // The last id replaces the request's own after: limit=10&after=40 ending at row 50 leads to
  // limit=10&after=50.
  return std::string(path) + "?" + Canonical(last_id);
}

bool NoneMatchNames(std::string_view condition, std::string_view tag) {
  // Dropping the weak mark from both sides lets W/"x" match "x".
  const auto opaque = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  while (!condition.empty()) {
    const size_t comma = condition.find(',');
    std::string_view one = condition.substr(0, comma);
    condition = comma == std::string_view::npos ? std::string_view() : condition.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    // Empty items, as between two commas, match nothing.
    if (one == "*" || (!one.empty() && opaque(one) == opaque(tag))) return true;
  }
  return false;
}

}  // namespace api::controllers
