// Conversion of JSON number literals to the record field types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace api::json {

// Each takes a well-formed JSON number and gives nothing when the number does not fit the type:
// an unsigned field takes digits only, a signed one an optional '-' and digits, and a double
// any number within the double range (values too small to represent become zero).
std::optional<uint64_t> ReadUnsigned(std::string_view literal);
std::optional<int64_t> ReadSigned(std::string_view literal);
std::optional<double> ReadDouble(std::string_view literal);

}  // namespace api::json
