// Request targets: splitting, percent-decoding, path cleaning and the trailing-slash redirect.
// Input: the target, then optionally "\n" and an X-Forwarded-Prefix value, then optionally "\n"
// and the method (GET when absent).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "internal/http/redirect.h"
#include "internal/http/url_path.h"

namespace {

using namespace api::http;

// The next "\n"-ended piece of `input`, removed from it.
std::string_view NextLine(std::string_view& input) {
  const size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  // A piece with no newline after it is the last one and leaves the input empty; "a\n" does the
  // same.
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and non-ASCII text
    // would count as control bytes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool HasNonAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

void CheckCleanPath(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  Require(!cleaned.empty(), "a cleaned path is never empty");
  Require(CleanPath(cleaned) == cleaned, "cleaning a cleaned path changes nothing");
  if (path.starts_with('/')) {
    Require(cleaned.starts_with('/'), "a rooted path stays rooted");
    Require(cleaned.find("//") == std::string::npos, "a cleaned path has no empty element");
    // The added slash lets the same search catch a dot element at the very end: "/a/.." becomes
    // "/a/../".
    const std::string slashed = cleaned + "/";
    Require(slashed.find("/./") == std::string::npos && slashed.find("/../") == std::string::npos,
            "a cleaned rooted path has no dot elements");
  }
}

void CheckRedirect(const RedirectRequest& request) {
  const Redirect r = TrailingSlashRedirect(request);
  Require(!r.location.starts_with("//") && !r.location.starts_with("/\\"),
          "a redirect never points at another host");
  Require(!HasNonAscii(r.location), "a location is ASCII");
  // A control byte decoded from the path, such as %0D, must come out escaped; one in the raw query
  // is excused.
  Require(!HasControlBytes(r.location) || HasControlBytes(request.raw_query),
          "a location gets control bytes only from the query");
  const std::string escaped = HtmlEscape(r.location);
  // The ampersand is not searched for because HTML entities begin with it.
  Require(escaped.find_first_of("<>\"'") == std::string::npos, "HTML escaping leaves no markup");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view target = NextLine(input);
  const std::string_view forwarded_prefix = NextLine(input);
  // The method is read only while input remains, so "/a\n" means GET, while "/a\n\n\nx" gives an
  // empty method.
  const std::string_view method = input.empty() ? std::string_view("GET") : NextLine(input);

  // The whole target is cleaned before it is split, so cleaning also meets text that SplitTarget
  // or DecodePath turns away.
  CheckCleanPath(target);
  const auto parts = SplitTarget(target);
  if (!parts) return 0;
  const auto path = DecodePath(parts->raw_path);
  if (!path) return 0;
  // A failed decode compares unequal too, so this also requires the escaped path to decode.
  Require(DecodePath(EscapePath(*path)) == *path, "escaping a path and decoding it round-trips");
  Require(!HasNonAscii(EscapeNonAscii(*path)), "escaping non-ASCII bytes leaves none");
  CheckCleanPath(*path);
  CheckRedirect({method, *path, forwarded_prefix, parts->has_query, parts->raw_query});
  return 0;
}
