/*
 * Writes a start-up warning straight to standard error on the calling thread. It resumes after a
 * short write or an interrupting signal and gives up on other errors.
 */
#include "internal/common/warning.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace api {

void WarnAtStart(std::string_view text) {
  std::string line = "[api] [WARNING] ";
  line.append(text).push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace api
