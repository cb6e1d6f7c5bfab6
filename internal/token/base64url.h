// Base64 with the URL and file name alphabet and no padding (RFC 4648 section 5), as signed
// tokens carry their parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace api::token {

std::string Base64UrlEncode(std::string_view bytes);
// nullopt when `text` holds a character outside the alphabet, padding, or a length no encoding
// gives.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace api::token
