// Request targets and URL paths: splitting, percent-decoding, escaping and lexical cleaning.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace api::http {

struct Target {
  std::string authority;   // host[:port] of an absolute-form target; empty for origin-form
  std::string raw_path;    // still percent-encoded; "/" when an absolute-form target has none
  std::string raw_query;   // after the first "?"
  bool has_query = false;  // the target held a "?", even with nothing after it
};

// Accepts origin-form ("/path?query") and absolute-form ("http://host/path?query") targets.
Result<Target> SplitTarget(std::string_view target);

// Decodes every "%XX"; a "%" not followed by two hex digits fails. "+" stays "+".
Result<std::string> DecodePath(std::string_view raw);

// Percent-encodes every byte of a decoded path except letters, digits, "-._~" and "$&+,/:;=@".
std::string EscapePath(std::string_view path);

// Bytes >= 0x80 as "%XX", everything else unchanged.
std::string EscapeNonAscii(std::string_view text);

// The shortest equivalent path by lexical processing: repeated "/" become one, "." elements go,
// ".." removes the element before it (and is dropped at the root). An empty result is ".".
std::string CleanPath(std::string_view path);

// Joins a group prefix and a relative pattern, keeping a trailing "/" of the pattern.
std::string JoinPaths(std::string_view prefix, std::string_view relative);

// Escapes & < > " ' for use inside an HTML attribute.
std::string HtmlEscape(std::string_view text);

}  // namespace api::http
