/*
 * Builds a quoted, escaped form of text that may hold arbitrary bytes. Quote walks it one decoded
 * character at a time, and Printable decides which ones are copied unchanged.
 */
#include "internal/common/quote.h"

#include <cstdint>
#include <cstdio>

#include "internal/common/utf8.h"

namespace api {
namespace {

bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the plane, so U+FFFE, U+FFFF, U+1FFFE and the like all match.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The longest escape, as in \U0010ffff, takes 10 characters and a final zero.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t len = utf8::DecodeRune(s, i, r);
    if (len == 0) {
      // Only this one byte is consumed and decoding starts afresh at the next. The cast keeps a
      // negative char from printing as ffffffXX.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace api
