// The answer given when the service has no room for a request: the line in front of the
// password threads is full or waited too long, or a list finds no room for its answer.
#pragma once

#include <string>
#include <string_view>

#include "internal/http/context.h"

namespace api::http {

inline constexpr std::string_view kBusyBody = R"({"message":"server busy, try again later"})";

inline void RespondBusy(Context& c) {
  c.Respond(503, "application/json; charset=utf-8", std::string(kBusyBody));
}

}  // namespace api::http
