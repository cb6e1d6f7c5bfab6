#pragma once

#include <string>
#include <string_view>

namespace api {

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control and
// non-printing characters as \xHH, \uHHHH or \UHHHHHHHH, bytes that are not UTF-8 as \xHH.
// Printable characters, non-ASCII letters included, stay as they are.
std::string Quote(std::string_view s);

}  // namespace api
