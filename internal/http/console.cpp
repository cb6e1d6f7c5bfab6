/*
 * Writes console text straight to the standard descriptors with write(2). Debug messages are
 * tagged line by line and appear only in debug mode; errors go to standard error in either mode.
 */
#include "internal/http/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/http/mode.h"

namespace api::http {
namespace {

constexpr std::string_view kDebugTag = "[api-debug] ";

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the text without telling the caller.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Tagged(std::string_view message) {
  std::string out;
  while (!message.empty()) {
    const size_t end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    // Blank lines stay untagged: "a\n\nb" becomes a tagged a, an empty line and a tagged b, with a
    // newline at the end.
    if (!line.empty()) out.append(kDebugTag).append(line);
    out += '\n';
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
  }
  return out;
}

}  // namespace

void WriteStdout(std::string_view text) { WriteFd(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteFd(STDERR_FILENO, text); }

void DebugPrint(std::string_view message) {
  if (IsDebugMode()) WriteStdout(Tagged(message));
}

void PrintError(std::string_view text) {
  const std::string_view tag = IsDebugMode() ? kDebugTag : "[api] ";
  WriteStderr(std::string(tag) + "[ERROR] " + std::string(text) + "\n");
}

}  // namespace api::http
