/*
 * Decodes the inside of a JSON string by copying runs of unchanged bytes and breaking off only at
 * escapes and invalid UTF-8. IsPlainText looks for the same two things without writing. The escape
 * helpers rely on well-formed input: they read past a backslash without checking that anything
 * follows.
 */
#include "internal/json/unescape.h"

#include "internal/common/text.h"
#include "internal/common/utf8.h"

namespace api::json {
namespace {

// The four hex digits at raw[i], or -1 when there are none.
long Hex4(std::string_view raw, size_t i) {
  // i must not exceed raw.size(), or the unsigned difference wraps round.
  if (raw.size() - i < 4) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = HexDigitValue(raw[i + k]);
    if (digit < 0) return -1;
    v = v * 16 + digit;
  }
  return v;
}

bool IsHighSurrogate(long v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(long v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Decodes the \u escape at raw[i] (i at the backslash); returns the length consumed.
size_t UnicodeEscape(std::string_view raw, size_t i, std::string& out) {
  const long first = Hex4(raw, i + 2);
  // A pair takes 12 bytes, so the length is tested before raw[i + 6] is read.
  if (IsHighSurrogate(first) && raw.size() - i >= 12 && raw[i + 6] == '\\' && raw[i + 7] == 'u') {
    const long second = Hex4(raw, i + 8);
    if (IsLowSurrogate(second)) {
      utf8::AppendRune(out, static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) +
                                                  (second - 0xDC00)));
      return 12;
    }
  }
  const bool surrogate = first >= 0xD800 && first <= 0xDFFF;
  utf8::AppendRune(out, surrogate ? utf8::kReplacement : static_cast<char32_t>(first));
  // Only the first escape is consumed, so one that follows but did not pair is decoded on its own
  // in the next round.
  return 6;
}

// Decodes the escape at raw[i] (i at the backslash); returns the length consumed.
size_t Escape(std::string_view raw, size_t i, std::string& out) {
  switch (raw[i + 1]) {
    case 'b': out.push_back('\b'); return 2;
    case 'f': out.push_back('\f'); return 2;
    case 'n': out.push_back('\n'); return 2;
    case 'r': out.push_back('\r'); return 2;
    case 't': out.push_back('\t'); return 2;
    case 'u': return UnicodeEscape(raw, i, out);
    default: out.push_back(raw[i + 1]); return 2;  // '"', '\\' or '/'
  }
}

}  // namespace

bool IsPlainText(std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t len = utf8::DecodeRune(raw, i, r);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void Unescape(std::string_view raw, std::string& out) {
  // raw must not view out's own buffer, which is overwritten from here on.
  out.clear();
  size_t run = 0;  // start of the bytes still to copy as they are
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (c >= 0x80) {
      char32_t r;
      len = utf8::DecodeRune(raw, i, r);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    // The pending run goes out first to keep the order: in ab\nc, "ab" is copied at i = 2, then
    // the newline, and run restarts at 4.
    out.append(raw.data() + run, i - run);
    if (c == '\\') {
      i += Escape(raw, i, out);
    } else {
      utf8::AppendRune(out, utf8::kReplacement);
      ++i;
    }
    run = i;
  }
  out.append(raw.data() + run, raw.size() - run);
}

}  // namespace api::json
