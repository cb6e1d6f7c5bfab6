/*
 * Splits request targets into authority, path and query, decodes and escapes paths, and cleans and
 * joins them by text alone. The functions share no state and hand back new strings. SplitTarget
 * leaves the path percent-encoded, so a bad escape does not fail there but in DecodePath.
 * JoinPaths relies on CleanPath for the slashes between its two parts.
 */
#include "internal/http/url_path.h"

#include <vector>

#include "internal/common/text.h"

namespace api::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool KeptInPath(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

// Takes an unsigned char so that the shift gives 0 to 15 for bytes from 0x80 on too; a negative
// char would index outside kHex. 0xE7 becomes %E7.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Length of a URI scheme followed by "://" at the start of `s`, or 0 when there is none.
size_t SchemePrefixLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() &&
         (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return s.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

Result<Target> SplitTarget(std::string_view target) {
  Target out;
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    const size_t scheme = SchemePrefixLength(rest);
    if (scheme == 0) return Fail("the request target is not a path");
    rest.remove_prefix(scheme);
    const size_t end = rest.find_first_of("/?");
    out.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (out.authority.empty()) return Fail("the request target names no host");
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.has_query = true;
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  out.raw_path = rest.empty() ? "/" : std::string(rest);
  return out;
}

Result<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" i + 2 is 2, which is the size, so high is -1
    // and decoding fails. The -1 also keeps low from reading past the end.
    const int high = i + 2 < raw.size() ? HexDigitValue(raw[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(raw[i + 2]) : -1;
    if (low < 0) return Fail("invalid percent-encoding in the path");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (KeptInPath(c)) {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string EscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      AppendEscaped(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." takes back the last real element, but leading ones pile up in a relative path:
      // "a/../../b" gives "../b", while "/a/../../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string joined = CleanPath(std::string(prefix) + "/" + std::string(relative));
  // CleanPath drops a trailing slash, so the pattern's own is put back: "/items" and "/list/" give
  // "/items/list/".
  if (relative.ends_with('/') && !joined.ends_with('/')) joined += '/';
  return joined;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input, so the "&" of an entity just written is not escaped again.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace api::http
