// Reading of RFC 3339 timestamps given as JSON strings.
#pragma once

#include <string_view>

#include "internal/common/error.h"
#include "internal/common/timestamp.h"

namespace api::json {

// Reads "YYYY-MM-DDThh:mm:ss", an optional fraction ('.' and digits, kept to the nanosecond),
// then "Z" or "±hh:mm", with nothing after it. Only upper-case 'T' and 'Z' are taken; fields
// are range-checked (leap days included, no leap second). The failure text quotes `text` and
// names the part that failed.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace api::json
