#include "internal/json/reader.h"

#include <optional>
#include <string>
#include <type_traits>

#include "internal/json/numbers.h"
#include "internal/json/rfc3339.h"
#include "internal/json/syntax.h"
#include "internal/json/unescape.h"
#include "internal/common/utf8.h"

namespace api::json {
namespace {

std::string_view TypeName(Kind kind) {
  switch (kind) {
    case Kind::kText: return "text";
    case Kind::kUnsigned: return "uint64";
    case Kind::kSigned: return "int64";
    case Kind::kDouble: return "float64";
    case Kind::kTime: return "timestamp";
  }
  return "?";
}

// The JSON kind of a value, from its first byte.
std::string_view FoundName(char first) {
  switch (first) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

bool IsNumber(std::string_view value) { return FoundName(value[0]) == "number"; }

// Simple case folding, enough for member names written in ASCII: besides the ASCII letters,
// only the Kelvin sign and the long s fold to ASCII letters.
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x17F) return 's';
  return r;
}

bool EqualFolded(std::string_view key, std::string_view member) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < member.size()) {
    char32_t a = 0, b = 0;
    const size_t key_len = utf8::DecodeRune(key, i, a);
    const size_t member_len = utf8::DecodeRune(member, j, b);
    if (key_len == 0 || member_len == 0 || Fold(a) != Fold(b)) return false;
    i += key_len;
    j += member_len;
  }
  return i == key.size() && j == member.size();
}

// Binds a value that FirstValue has already checked, so it reads without syntax checks.
class Binder {
 public:
  Binder(std::string_view value, std::string_view record, std::span<const FieldRef> fields)
      : s_(value), record_(record), fields_(fields) {}

  Status Run() {
    const char first = s_[0];
    if (first == 'n') return Ok();
    if (first != '{') {
      return Fail(ErrorKind::kBadInput, "json: cannot read " + std::string(FoundName(first)) +
                                            " into " + std::string(record_));
    }
    if (auto st = Members(); !st) return st;
    if (mismatch_) return std::unexpected(std::move(*mismatch_));
    return Ok();
  }

 private:
  Status Members() {
    ++i_;  // '{'
    SkipSpace();
    while (s_[i_] != '}') {
      const FieldRef* field = Find(Key());
      SkipSpace();
      ++i_;  // ':'
      SkipSpace();
      const std::string_view value = TakeValue();
      if (field) {
        if (auto st = Store(*field, value); !st) return st;
      }
      SkipSpace();
      if (s_[i_] == ',') {
        ++i_;
        SkipSpace();
      }
    }
    return Ok();
  }

  Status Store(const FieldRef& field, std::string_view value) {
    if (value[0] == 'n') return Ok();
    switch (field.kind) {
      case Kind::kText:
        if (value[0] != '"') return NoteMismatch(field, FoundName(value[0]));
        Unescape(Inside(value), *static_cast<std::string*>(field.ptr));
        return Ok();
      case Kind::kUnsigned: return StoreNumber(field, value, ReadUnsigned);
      case Kind::kSigned: return StoreNumber(field, value, ReadSigned);
      case Kind::kDouble: return StoreNumber(field, value, ReadDouble);
      case Kind::kTime: return StoreTime(field, value);
    }
    return Ok();
  }

  template <class Read>
  Status StoreNumber(const FieldRef& field, std::string_view value, Read read) {
    if (!IsNumber(value)) return NoteMismatch(field, FoundName(value[0]));
    const auto number = read(value);
    if (!number) return NoteMismatch(field, "number " + std::string(value));
    *static_cast<std::remove_cvref_t<decltype(*number)>*>(field.ptr) = *number;
    return Ok();
  }

  // A timestamp that cannot be read ends the binding at once.
  Status StoreTime(const FieldRef& field, std::string_view value) {
    if (value[0] != '"') {
      return FirstFailure("json: member \"" + std::string(field.member) + "\" of " +
                          std::string(record_) + " needs a timestamp as a JSON string");
    }
    auto t = ParseRFC3339(Decoded(Inside(value)));
    if (!t) return FirstFailure(std::move(t.error().text));
    *static_cast<Timestamp*>(field.ptr) = *t;
    return Ok();
  }

  // Notes the mismatch when it is the first one; the rest of the body is still read.
  Status NoteMismatch(const FieldRef& field, std::string_view found) {
    if (!mismatch_) {
      mismatch_ = Error{"json: cannot read " + std::string(found) + " into member \"" +
                            std::string(field.member) + "\" of " + std::string(record_) + " (" +
                            std::string(TypeName(field.kind)) + ")",
                        ErrorKind::kBadInput};
    }
    return Ok();
  }

  // It ends the reading, so it is the failure reported, whatever mismatch came before.
  static std::unexpected<Error> FirstFailure(std::string text) {
    return Fail(ErrorKind::kBadInput, std::move(text));
  }

  const FieldRef* Find(std::string_view key) const {
    for (const FieldRef& f : fields_) {
      if (f.member == key) return &f;
    }
    for (const FieldRef& f : fields_) {
      if (EqualFolded(key, f.member)) return &f;
    }
    return nullptr;
  }

  // The decoded member name at i_; moves past it.
  std::string_view Key() { return Decoded(Inside(TakeValue())); }

  // The text of string contents, decoded into scratch_ only when it holds escapes or bytes
  // that are not UTF-8. Valid until the next call.
  std::string_view Decoded(std::string_view raw) {
    if (IsPlainText(raw)) return raw;
    Unescape(raw, scratch_);
    return scratch_;
  }

  static std::string_view Inside(std::string_view quoted) {
    return quoted.substr(1, quoted.size() - 2);
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // The text of the value at i_; moves past it.
  std::string_view TakeValue() {
    const size_t begin = i_;
    const char first = s_[i_];
    if (first == '"') {
      SkipString();
    } else if (first == '{' || first == '[') {
      SkipContainer();
    } else {
      while (i_ < s_.size() && !IsEndOfScalar(s_[i_])) ++i_;
    }
    return s_.substr(begin, i_ - begin);
  }

  static bool IsEndOfScalar(char c) { return IsSpace(c) || c == ',' || c == '}' || c == ']'; }

  void SkipString() {
    ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  void SkipContainer() {
    int depth = 0;
    do {
      const char c = s_[i_];
      if (c == '"') {
        SkipString();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i_;
    } while (depth > 0);
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string_view record_;
  std::span<const FieldRef> fields_;
  std::string scratch_;
  std::optional<Error> mismatch_;
};

}  // namespace

Status BindFields(std::string_view body, std::string_view record, std::span<const FieldRef> fields) {
  const auto value = FirstValue(body);
  if (!value) return std::unexpected(value.error());
  return Binder(*value, record, fields).Run();
}

}  // namespace api::json
