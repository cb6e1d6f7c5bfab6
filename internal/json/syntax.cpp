/*
 * Walks a body to find where its first JSON value ends, checking the grammar on the way and
 * converting nothing. The main loop switches between two states, a value expected and a value just
 * finished, and keeps the open containers on a fixed-size stack. All steps share one cursor and
 * leave it just past what they accepted. The first failing Status ends the walk and is handed up
 * unchanged.
 */
#include "internal/json/syntax.h"

#include <array>
#include <string>
#include <utility>

#include "internal/common/quote.h"
#include "internal/common/text.h"
#include "internal/common/utf8.h"

namespace api::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected EOF";
constexpr std::string_view kTooDeep = "json: nesting deeper than 1000 levels";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


// The offending byte in single quotes; a byte of 0x80 or more stands for the code point of
// the same value.
std::string ShowByte(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string one;
  utf8::AppendRune(one, c);
  const std::string quoted = Quote(one);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

std::unexpected<Error> Invalid(char c, std::string_view place) {
  return Fail(ErrorKind::kBadInput, "invalid character " + ShowByte(static_cast<unsigned char>(c)) +
                                        " " + std::string(place));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Result<std::string_view> Run() {
    SkipSpace();
    if (AtEnd()) return Fail(ErrorKind::kBadInput, "EOF");
    const size_t begin = i_;
    if (auto st = Scan(); !st) return std::unexpected(std::move(st.error()));
    // The view points into the caller's text, so that text must outlive it. For "  [1] x" begin is
    // 2 and the cursor stops at 5, which gives "[1]".
    return s_.substr(begin, i_ - begin);
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // Has no bounds check: callers must already know that a byte is left.
  char Peek() const { return s_[i_]; }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++i_;
  }

  // Skips white space; the text must go on after it.
  Status SpaceThenMore() {
    SkipSpace();
    if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
    return Ok();
  }

  // Walks the whole value without recursion: the open containers live in in_object_.
  Status Scan() {
    // For {"a":[1]} Open takes the brace, the key and the colon, the next round opens the array,
    // and Scalar takes the 1. AfterMember then pops the array and, a round later, the object,
    // which brings depth_ to 0 and ends the loop.
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (auto st = SpaceThenMore(); !st) return st;
        const char c = Peek();
        if (c == '{' || c == '[') {
          if (auto st = Open(c == '{', want_value); !st) return st;
          continue;
        }
        if (auto st = Scalar(c); !st) return st;
        want_value = false;
        continue;
      }
      // This test comes before SpaceThenMore because a finished top-level value may be the last
      // thing in the body, while inside a container the end of the text is an error.
      if (depth_ == 0) return Ok();
      if (auto st = SpaceThenMore(); !st) return st;
      if (auto st = AfterMember(want_value); !st) return st;
    }
  }

  // At '{' or '['. Leaves want_value set when a member or element follows.
  Status Open(bool object, bool& want_value) {
    // Checked before the push, since in_object_ has kMaxDepth slots: the 1000th container takes
    // slot 999 and the next one fails.
    if (depth_ == kMaxDepth) return Fail(ErrorKind::kBadInput, std::string(kTooDeep));
    in_object_[depth_++] = object;
    ++i_;
    if (auto st = SpaceThenMore(); !st) return st;
    // An empty container must close here, because AfterMember expects a value to have come first.
    if (Peek() == (object ? '}' : ']')) {
      ++i_;
      --depth_;
      want_value = false;
      return Ok();
    }
    want_value = true;
    return object ? Key() : Ok();
  }

  // After a member's value or an element: a comma, or the end of the container.
  Status AfterMember(bool& want_value) {
    const char c = Peek();
    // Scan calls this only with depth_ above 0, so the index is valid.
    const bool object = in_object_[depth_ - 1];
    if (c == (object ? '}' : ']')) {
      ++i_;
      // want_value stays false: the closed container is itself a finished value of the one around
      // it.
      --depth_;
      return Ok();
    }
    if (c != ',') return Invalid(c, object ? "after object key:value pair" : "after array element");
    ++i_;
    want_value = true;
    if (!object) return Ok();
    if (auto st = SpaceThenMore(); !st) return st;
    // A '}' straight after the comma fails in Key, as a ']' does in Scalar, so trailing commas are
    // refused.
    return Key();
  }

  // A member name and its colon.
  Status Key() {
    if (Peek() != '"') return Invalid(Peek(), "looking for beginning of object key string");
    if (auto st = String(); !st) return st;
    if (auto st = SpaceThenMore(); !st) return st;
    if (Peek() != ':') return Invalid(Peek(), "after object key");
    ++i_;
    return Ok();
  }

  Status Scalar(char c) {
    switch (c) {
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Invalid(c, "looking for beginning of value");
    }
  }

  Status Literal(std::string_view word) {
    ++i_;
    // Scalar has matched the first letter, so comparing starts at word[1]. "nul" ends in the
    // unexpected EOF text, while "nulx" names the x and the expected 'l'.
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
      if (Peek() != word[k]) {
        return Invalid(Peek(), "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    return Ok();
  }

  Status String() {
    ++i_;
    for (;;) {
      if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
      // Unsigned, so that bytes of 0x80 or more are not taken for control bytes below 0x20; they
      // pass with no UTF-8 check.
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++i_;
        return Ok();
      }
      if (c == '\\') {
        if (auto st = Escape(); !st) return st;
        continue;
      }
      if (c < 0x20) return Invalid(Peek(), "in string literal");
      ++i_;
    }
  }

  Status Escape() {
    ++i_;
    if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
    const char c = Peek();
    ++i_;
    if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) return Ok();
    if (c != 'u') return Invalid(c, "in string escape code");
    for (int k = 0; k < 4; ++k, ++i_) {
      if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
      if (HexDigitValue(Peek()) < 0) return Invalid(Peek(), "in \\u hexadecimal character escape");
    }
    return Ok();
  }

  // A number ends at the first byte that cannot continue it; at the top level that byte
  // (or the end of the body) closes the value.
  Status Number() {
    if (Peek() == '-') {
      ++i_;
      if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
      if (!IsDigit(Peek())) return Invalid(Peek(), "in numeric literal");
    }
    // A leading zero stands alone: "01" ends after the 0. Inside an array the 1 then fails in
    // AfterMember; at the top level it is simply text after the value.
    if (Peek() == '0') {
      ++i_;
    } else {
      SkipDigits();
    }
    if (!AtEnd() && Peek() == '.') {
      ++i_;
      if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
      if (!IsDigit(Peek())) return Invalid(Peek(), "after decimal point in numeric literal");
      SkipDigits();
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++i_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++i_;
      if (AtEnd()) return Fail(ErrorKind::kBadInput, std::string(kUnexpectedEnd));
      if (!IsDigit(Peek())) return Invalid(Peek(), "in exponent of numeric literal");
      SkipDigits();
    }
    return Ok();
  }

  void SkipDigits() {
    while (!AtEnd() && IsDigit(Peek())) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::array<bool, kMaxDepth> in_object_{};  // per open container: object or array
  // Count of open containers; the innermost is at in_object_[depth_ - 1].
  int depth_ = 0;
};

}  // namespace

Result<std::string_view> FirstValue(std::string_view body) { return Scanner(body).Run(); }

}  // namespace api::json
