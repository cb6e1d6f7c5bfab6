// The one form of a start-up warning about a setting.
#pragma once

#include <string_view>

namespace api {

// Writes "[api] [WARNING] <text>" as one line on standard error, in a single write.
void WarnAtStart(std::string_view text);

}  // namespace api
