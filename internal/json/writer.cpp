#include "internal/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/common/utf8.h"

namespace api::json {
namespace {

enum ByteClass : uint8_t { kPlain, kAsciiEscape, kMultiByte };

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kAsciiEscape;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = kAsciiEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

// Writes the escape of an ASCII byte that needs one (at most six bytes); returns the end.
char* PutAsciiEscape(char* p, unsigned char c) {
  auto put = [&](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  };
  switch (c) {
    case '"': return put("\\\"");
    case '\\': return put("\\\\");
    case '\n': return put("\\n");
    case '\r': return put("\\r");
    case '\t': return put("\\t");
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return put(std::string_view(escape, sizeof escape));
    }
  }
}

// The escape for the multi-byte character at s[i], or an empty view when it is copied as is;
// `len` gets the number of bytes it covers.
std::string_view MultiByteEscape(std::string_view s, size_t i, size_t& len) {
  char32_t r = 0;
  len = utf8::DecodeRune(s, i, r);
  if (len == 0) {
    len = 1;
    return "\\ufffd";
  }
  if (r == 0x2028) return "\\u2028";
  if (r == 0x2029) return "\\u2029";
  return {};
}

template <class Int>
void AppendInteger(std::string& out, Int v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

// A double's shortest round-trip digits and the power of ten of the first one.
struct Decimal {
  bool negative = false;
  char digits[20] = {};
  size_t count = 0;
  int exponent = 0;
};

Decimal ShortestDecimal(double v) {
  char buf[40];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  std::from_chars(p + 1, end, d.exponent);
  if (negative_exponent) d.exponent = -d.exponent;
  return d;
}

void AppendPlain(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out.append(d.digits, d.count);
    return;
  }
  const size_t integer_digits = static_cast<size_t>(d.exponent) + 1;
  if (d.count <= integer_digits) {
    out.append(d.digits, d.count);
    out.append(integer_digits - d.count, '0');
    return;
  }
  out.append(d.digits, integer_digits);
  out.push_back('.');
  out.append(d.digits + integer_digits, d.count - integer_digits);
}

void AppendExponential(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  AppendInteger(out, std::abs(d.exponent));
}

// Whether any of the eight bytes in `x` needs more than itself in a JSON string: a control
// byte, '"', '\\', '<', '>', '&' or a byte of a multi-byte character. Bit tricks on the whole
// word: a byte equal to zero leaves its high bit set in (b - 1) & ~b, and a byte below 0x20 in
// (b - 0x20) & ~b; a borrow can only mark bytes above one that is really marked, so "any" is
// exact. '"' and '&' (0x22, 0x26), and '<' and '>' (0x3c, 0x3e), each differ in one bit, so
// each pair is one comparison with that bit set.
bool AnyToEscape(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v; };
  const uint64_t marked = x | ((x - 0x20 * kOnes) & ~x) |
                          zero_bytes((x | 0x04 * kOnes) ^ (0x26 * kOnes)) |
                          zero_bytes((x | 0x02 * kOnes) ^ (0x3e * kOnes)) |
                          zero_bytes(x ^ (0x5c * kOnes));
  return (marked & kHighs) != 0;
}

// Writes s[i] (a whole character when it starts one) at p; returns the end and moves i past it.
char* PutOne(char* p, std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const uint8_t cls = kByteClasses[c];
  if (cls == kPlain) {
    *p++ = static_cast<char>(c);
    ++i;
  } else if (cls == kAsciiEscape) {
    p = PutAsciiEscape(p, c);
    ++i;
  } else {
    size_t len = 1;
    const std::string_view escape = MultiByteEscape(s, i, len);
    const std::string_view copied = escape.empty() ? s.substr(i, len) : escape;
    std::memcpy(p, copied.data(), copied.size());
    p += copied.size();
    i += len;
  }
  return p;
}

}  // namespace

Status Writer::Field(Kind kind, const void* ptr) {
  switch (kind) {
    case Kind::kText: String(*static_cast<const std::string*>(ptr)); return Ok();
    case Kind::kUnsigned: Unsigned(*static_cast<const uint64_t*>(ptr)); return Ok();
    case Kind::kSigned: Signed(*static_cast<const int64_t*>(ptr)); return Ok();
    case Kind::kDouble: return Double(*static_cast<const double*>(ptr));
    case Kind::kTime: return Time(*static_cast<const Timestamp*>(ptr));
  }
  return Ok();
}

// Room is made once for the worst case, every byte escaped in six: the bytes then go in
// without a check each. Eight bytes that need no escape go in at once; eight that do, one by one.
void Writer::String(std::string_view s) {
  const size_t at = out_.size();
  out_.resize_and_overwrite(at + 6 * s.size() + 2, [&](char* buf, size_t) {
    char* p = buf + at;
    *p++ = '"';
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
      if (n - i < 8) {
        p = PutOne(p, s, i);
        continue;
      }
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!AnyToEscape(word)) {
        std::memcpy(p, &word, 8);
        p += 8;
        i += 8;
        continue;
      }
      for (const size_t stop = i + 8; i < stop;) p = PutOne(p, s, i);
    }
    *p++ = '"';
    return static_cast<size_t>(p - buf);
  });
}

void Writer::Unsigned(uint64_t v) { AppendInteger(out_, v); }

void Writer::Signed(int64_t v) { AppendInteger(out_, v); }

Status Writer::Double(double v) {
  if (std::isnan(v)) return Fail("json: cannot write NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: cannot write +Inf" : "json: cannot write -Inf");
  const double magnitude = std::fabs(v);
  const Decimal d = ShortestDecimal(v);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    AppendPlain(out_, d);
  } else {
    AppendExponential(out_, d);
  }
  return Ok();
}

Status Writer::Time(const Timestamp& t) {
  const CivilTime wall = t.Wall();
  if (wall.year < 0 || wall.year > 9999) {
    return Fail("json: cannot write timestamp: year " + std::to_string(wall.year) +
                " is outside 0..9999");
  }
  out_.push_back('"');
  AppendRFC3339(out_, t, wall);
  out_.push_back('"');
  return Ok();
}

void Writer::Null() { out_.append("null"); }

ListEnvelope::ListEnvelope(std::string_view member, size_t reserve) {
  text_.reserve(reserve);
  Writer w(text_);
  w.Raw("{");
  w.String(member);
  w.Raw(":");
}

void ListEnvelope::Drop(Error failure) {
  failure_ = std::move(failure);
  std::string().swap(text_);
}

Result<std::string> ListEnvelope::Finish() && {
  if (failure_) return std::unexpected(std::move(*failure_));
  text_.append(any_ ? "]}" : "null}");
  return std::move(text_);
}

}  // namespace api::json
