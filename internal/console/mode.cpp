/*
 * Keeps the process's mode in one atomic, debug until set; relaxed order is enough because no
 * other data is published through it.
 */
#include "internal/console/mode.h"

#include <atomic>

namespace api {
namespace {

std::atomic<Mode> mode{Mode::kDebug};

}  // namespace

void SetMode(Mode m) { mode.store(m, std::memory_order_relaxed); }

Mode CurrentMode() { return mode.load(std::memory_order_relaxed); }

bool IsDebugMode() { return CurrentMode() == Mode::kDebug; }

}  // namespace api
