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

}  // namespace api::pg
