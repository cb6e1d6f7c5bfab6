// Compact JSON output: records in declared order, input-only members left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "internal/record/record.h"

namespace api::json {

// A member that records of one type write: its JSON name, quoted, after a ',' and followed by
// ':' (",\"name\":"), its kind and its place in the record.
struct WrittenField {
  std::string key;
  Kind kind;
  size_t offset;
};

// Appends JSON values to a string. Operations that can meet an unwritable value (NaN, an
// infinity, a timestamp whose year lies outside 0..9999) return the writer's failure text.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void String(std::string_view s);
  void Unsigned(uint64_t v);
  void Signed(int64_t v);
  Status Double(double v);
  Status Time(const Timestamp& t);
  void Null();
  void Raw(std::string_view text) { out_.append(text); }
  // The value of `kind` at `ptr` (a record's field).
  Status Field(Kind kind, const void* ptr);
  // The record at `rec` whose written members are `fields` (see WrittenFields).
  Status Record(std::span<const WrittenField> fields, const void* rec) {
    return Record(fields, rec, [](size_t, Writer&) { return false; });
  }
  // The same, where `value(i, writer)` may write the value of fields[i] itself, giving true.
  template <class Value>
  Status Record(std::span<const WrittenField> fields, const void* rec, Value&& value) {
    const char* base = static_cast<const char*>(rec);
    out_.push_back('{');
    for (size_t i = 0; i < fields.size(); ++i) {
      out_.append(std::string_view(fields[i].key).substr(i == 0 ? 1 : 0));
      if (value(i, *this)) continue;
      if (auto st = Field(fields[i].kind, base + fields[i].offset); !st) return st;
    }
    out_.push_back('}');
    return Ok();
  }

 private:
  std::string& out_;
};

// The members that records of type R write, in declared order, worked out once.
template <Described R>
std::span<const WrittenField> WrittenFields() {
  static const std::vector<WrittenField> fields = [] {
    const R probe{};
    const char* base = reinterpret_cast<const char*>(&probe);
    std::vector<WrittenField> out;
    for (const ConstFieldRef& f : FieldsOf(probe)) {
      if (f.input_only) continue;
      std::string key = ",";
      Writer(key).String(f.member);
      key.push_back(':');
      out.push_back({std::move(key), f.kind,
                     static_cast<size_t>(static_cast<const char*>(f.ptr) - base)});
    }
    return out;
  }();
  return fields;
}

template <Described R>
Status WriteValue(Writer& w, const R& rec) {
  return w.Record(WrittenFields<R>(), &rec);
}

inline Status WriteValue(Writer& w, std::string_view s) {
  w.String(s);
  return Ok();
}

// The one-member object {"member":[...]} of a list, written a record at a time as the list's
// rows are read, so that no record outlives its row; with no record it is {"member":null}, as
// for an absent list. After a record that cannot be written the text is dropped and only that
// first failure is kept.
class ListEnvelope {
 public:
  // `reserve`: the room to make for the whole text at once.
  ListEnvelope(std::string_view member, size_t reserve);

  template <Described R>
  void Add(const R& rec) {
    AddWith([&](Writer& w) { return w.Record(WrittenFields<R>(), &rec); });
  }

  // Adds the record that `write(Writer&)` writes and gives a Status for.
  template <class Write>
  void AddWith(Write&& write) {
    if (failure_) return;
    text_.push_back(any_ ? ',' : '[');
    any_ = true;
    Writer w(text_);
    if (Status st = write(w); !st) Drop(std::move(st.error()));
  }

  size_t Size() const { return text_.size(); }
  // The finished text, or the failure of the first record that could not be written.
  Result<std::string> Finish() &&;

 private:
  void Drop(Error failure);

  std::string text_;
  bool any_ = false;
  std::optional<Error> failure_;
};

// Writes the one-member object {"member":value} into `out`.
template <class T>
Status WriteEnvelope(std::string& out, std::string_view member, const T& value) {
  Writer w(out);
  w.Raw("{");
  w.String(member);
  w.Raw(":");
  if (auto st = WriteValue(w, value); !st) return st;
  w.Raw("}");
  return Ok();
}

}  // namespace api::json
