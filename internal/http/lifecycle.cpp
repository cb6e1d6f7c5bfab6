/*
 * Holds one process-wide atomic flag that is set and never cleared here.
 */
#include "internal/http/lifecycle.h"

#include <atomic>

namespace api::http {
namespace {

std::atomic<bool> shutdown_started{false};

}  // namespace

void NoteShutdownStarted() { shutdown_started = true; }
bool ShutdownStarted() { return shutdown_started; }

}  // namespace api::http
