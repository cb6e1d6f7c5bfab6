/*
 * Ends the process on a fatal message: one line on standard error, then abort(). The line's writer
 * sits in an atomic pointer, so any thread may die while it is read; null means PlainLine.
 */
#include "internal/common/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace api {
namespace {

std::atomic<FatalWriter> fatal_writer{nullptr};

void PlainLine(std::string_view message) {
  const std::string line = "[api] [FATAL] " + std::string(message) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void SetFatalWriter(FatalWriter writer) { fatal_writer.store(writer, std::memory_order_relaxed); }

void DieWith(std::string_view message) {
  const FatalWriter writer = fatal_writer.load(std::memory_order_relaxed);
  (writer != nullptr ? writer : PlainLine)(message);
  std::abort();
}

}  // namespace api
