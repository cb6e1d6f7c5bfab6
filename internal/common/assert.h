// API_ASSERT(condition): an invariant checked in debug builds and in builds configured with
// API_CHECKS=ON (the test script's); elsewhere it compiles to nothing. A failed check names
// itself and its place on standard error and ends the process.
#pragma once

#include <string>

#include "internal/common/fatal.h"

namespace api {

[[noreturn]] inline void AssertFailed(const char* condition, const char* file, int line) {
  DieWith("check failed: " + std::string(condition) + " (" + file + ":" + std::to_string(line) +
          ")");
}

}  // namespace api

#if !defined(NDEBUG) || defined(API_CHECKS)
#define API_CHECKS_ON 1
#define API_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::api::AssertFailed(#condition, __FILE__, __LINE__))
#else
#define API_CHECKS_ON 0
#define API_ASSERT(condition) static_cast<void>(0)
#endif
