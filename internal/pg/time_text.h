// Dates and timestamps as the server prints them in the ISO date style.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/timestamp.h"

namespace api::pg {

// Reads "YYYY-MM-DD[ hh:mm:ss[.ffffff][±hh[:mm[:ss]]]][ BC]". Without an offset the wall-clock
// time is taken at offset 0. Years before 1 are written "n BC" (1 BC is year 0). Gives nothing
// for "infinity", "-infinity" and any other text.
std::optional<Timestamp> ParseTimeText(std::string_view text);

// Appends the RFC 3339 form of a timestamp in the form the server prints most,
// "YYYY-MM-DD hh:mm:ss[.f{1,9}][±hh[:mm]]" with a real date and time of day and a year from 1 to
// 9999, straight from its text: the same text as AppendRFC3339(ParseTimeText(text)). Gives false,
// appending nothing, for any other text.
bool AppendPlainTimeAsRFC3339(std::string& out, std::string_view text);

}  // namespace api::pg
