// The id that follows a request from the caller to the logs: the caller's own X-Request-Id when
// it is a sane token, otherwise one made here. It goes back in the answer's X-Request-Id header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace api::http {

inline constexpr std::string_view kRequestIdHeader = "X-Request-Id";
inline constexpr size_t kMaxRequestIdLength = 128;

// 1 to kMaxRequestIdLength visible ASCII characters ('!' to '~'): no space, no control
// character, nothing outside ASCII.
bool IsSaneRequestId(std::string_view id);

// 32 lower-case hex digits (128 bits). Each thread draws from its own generator, seeded once
// from the kernel's random source, so no lock is taken; a thread never repeats an id.
std::string NewRequestId();

// `given` when it is sane, else a new id.
std::string RequestIdFor(std::string_view given);

}  // namespace api::http
