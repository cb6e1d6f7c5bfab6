// What a statement takes (parameters) and where a row's columns go (destinations).
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "internal/record/record.h"

namespace api::pg {

// A statement parameter, sent in text form; the server infers its type.
using Param = std::variant<std::string_view, uint64_t, int64_t, double>;

// Where one result column goes: a field of `kind` at `ptr`. `nullable` (signed only) reads NULL
// as 0 instead of failing.
struct Dest {
  Kind kind;
  void* ptr;
  bool nullable = false;
};

}  // namespace api::pg
