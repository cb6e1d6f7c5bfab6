// .env texts. A parsed setting has a trimmed name of name characters; a fault is one short line
// of printable ASCII, so it can go into the fatal line without echoing the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/require.h"
#include "internal/dotenv/dotenv.h"

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == ' ' || c == '\t';
}

bool IsWellFormedName(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.front() == '\t' || name.back() == ' ' ||
      name.back() == '\t')
    return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool IsShortPrintableLine(std::string_view text) {
  if (text.empty() || text.size() > 120) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  const auto settings = api::dotenv::ParseDotenv(contents);
  if (!settings) {
    Require(IsShortPrintableLine(settings.error().text), "a fault is one short printable line");
    return 0;
  }
  for (const auto& [name, value] : *settings) {
    Require(IsWellFormedName(name), "a setting name is trimmed and made of name characters");
  }
  return 0;
}
