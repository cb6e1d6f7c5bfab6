// Decoding of JSON string contents into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace api::json {

// Replaces `out` with the text of `raw`, the contents between the quotes of a well-formed
// JSON string: escapes decoded (a \u surrogate pair joined), and every lone surrogate escape
// and every byte that is not part of valid UTF-8 turned into U+FFFD.
void Unescape(std::string_view raw, std::string& out);

// True when Unescape would return `raw` unchanged.
bool IsPlainText(std::string_view raw);

}  // namespace api::json
