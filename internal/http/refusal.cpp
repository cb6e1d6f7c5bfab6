#include "internal/http/refusal.h"

#include "internal/common/text.h"
#include "internal/http/header_name.h"
#include "internal/json/writer.h"

namespace api::http {
namespace {

void ReadRequestLine(std::string_view line, RefusedHead& head) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return;
  const size_t second = line.find(' ', first + 1);
  head.method = line.substr(0, first);
  head.target = line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                         : second - first - 1);
}

}  // namespace

RefusedHead ScanHead(std::string_view raw) {
  RefusedHead head;
  bool first_line = true;
  while (!raw.empty()) {
    const size_t end = raw.find('\n');
    const std::string_view line = Trim(raw.substr(0, end), " \t\r");
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    const size_t colon = line.find(':');
    const bool header_line = colon != std::string_view::npos && line.find(' ') > colon;
    if (first_line && !header_line) {
      first_line = false;
      ReadRequestLine(line, head);
      continue;
    }
    first_line = false;
    if (line.empty()) break;
    if (!header_line) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1), " \t\r");
    if (EqualsIgnoreCase(name, "Origin") && head.origin.empty()) head.origin = value;
    if (EqualsIgnoreCase(name, "Host") && head.host.empty()) head.host = value;
    if (EqualsIgnoreCase(name, "X-Request-Id") && head.request_id.empty()) head.request_id = value;
  }
  return head;
}

std::string RefusalBody(std::string_view text) {
  std::string body;
  (void)json::WriteEnvelope(body, "message", text);  // a text can always be written
  return body;
}

}  // namespace api::http
