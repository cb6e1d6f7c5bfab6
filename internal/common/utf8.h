// UTF-8 decoding and encoding: the JSON reader and writer, and quoted text in console lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace api::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence starting at s[i] into `rune`. Returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
inline size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  const size_t len = lead < 0x80            ? 1
                     : (lead >> 5) == 0x06 ? 2
                     : (lead >> 4) == 0x0E ? 3
                     : (lead >> 3) == 0x1E ? 4
                                            : 0;
  if (len == 0 || len > s.size() - i) return 0;
  if (len == 1) {
    rune = lead;
    return 1;
  }
  char32_t r = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (byte(k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kSmallest[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace api::utf8
