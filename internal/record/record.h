// One description per record drives body binding, JSON writing and row reading.
//
// A record type R describes itself by specialising Describe<R>:
//   template <> struct Describe<Cliente> {
//     static constexpr std::string_view kName = "Cliente";
//     static constexpr std::array kFields = {Field<Cliente>{"id", &Cliente::ID}, ...};
//   };
// The JSON and database layers see a record through type-erased FieldRefs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/timestamp.h"

namespace api {

enum class Kind { kText, kUnsigned, kSigned, kDouble, kTime };

template <class R>
struct Field {
  using Member = std::variant<std::string R::*, uint64_t R::*, int64_t R::*, double R::*,
                              Timestamp R::*>;
  std::string_view member;  // JSON member name
  Member ptr;
  bool input_only = false;  // read from bodies, never written into an answer
  // Holds a secret (a kept password): the column of this name is never quoted in a failure to
  // read a row (see NoteSecrets). A secret member is always input-only.
  bool secret = false;
};

template <class R>
struct Describe;  // specialised next to each record

template <class R>
concept Described = requires {
  Describe<R>::kName;
  Describe<R>::kFields;
};

// A field of one record instance, with its kind and address.
struct FieldRef {
  std::string_view member;
  Kind kind;
  void* ptr;
  bool input_only;
};

struct ConstFieldRef {
  std::string_view member;
  Kind kind;
  const void* ptr;
  bool input_only;
};

// The kind of a field of C++ type T.
template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, uint64_t>) return Kind::kUnsigned;
  else if constexpr (std::is_same_v<T, int64_t>) return Kind::kSigned;
  else if constexpr (std::is_same_v<T, double>) return Kind::kDouble;
  else if constexpr (std::is_same_v<T, Timestamp>) return Kind::kTime;
  else return Kind::kText;
}

namespace detail {
template <class R, class Rec>
auto ErasedField(const Field<R>& f, Rec& rec) {
  return std::visit(
      [&](auto p) {
        constexpr Kind kind = KindOf<std::remove_cvref_t<decltype(rec.*p)>>();
        if constexpr (std::is_const_v<Rec>) {
          return ConstFieldRef{f.member, kind, &(rec.*p), f.input_only};
        } else {
          return FieldRef{f.member, kind, &(rec.*p), f.input_only};
        }
      },
      f.ptr);
}
}  // namespace detail

// The fields of `rec` in declared order.
template <Described R>
auto FieldsOf(R& rec) {
  constexpr auto& fields = Describe<R>::kFields;
  std::array<FieldRef, fields.size()> out{};
  for (size_t i = 0; i < fields.size(); ++i) out[i] = detail::ErasedField(fields[i], rec);
  return out;
}

template <Described R>
auto FieldsOf(const R& rec) {
  constexpr auto& fields = Describe<R>::kFields;
  std::array<ConstFieldRef, fields.size()> out{};
  for (size_t i = 0; i < fields.size(); ++i) out[i] = detail::ErasedField(fields[i], rec);
  return out;
}

// The names of the columns that hold secrets: the members marked `secret` in the descriptions
// given to NoteSecrets. Rows are read by position, so after a table changes a secret column may
// land in any destination; a failure to read a column of one of these names names the column and
// never quotes its value. Filled while the process starts, before main (each record that has a
// secret notes it next to its description), and only read afterwards.
inline std::vector<std::string_view>& SecretColumns() {
  static std::vector<std::string_view> names;
  return names;
}

inline bool IsSecretColumn(std::string_view name) {
  for (std::string_view secret : SecretColumns()) {
    if (secret == name) return true;
  }
  return false;
}

// Adds the secret members of R to SecretColumns(); gives true, so that a record's header can note
// them in the initialiser of an inline variable.
template <Described R>
constexpr bool SecretsAreInputOnly() {
  for (const auto& f : Describe<R>::kFields) {
    if (f.secret && !f.input_only) return false;
  }
  return true;
}

template <Described R>
bool NoteSecrets() {
  static_assert(SecretsAreInputOnly<R>(), "a secret member is never written into an answer");
  for (const auto& f : Describe<R>::kFields) {
    if (f.secret && !IsSecretColumn(f.member)) SecretColumns().push_back(f.member);
  }
  return true;
}

// A result column read into a record field. `nullable` reads NULL as 0 (signed fields only).
template <class R>
struct Column {
  typename Field<R>::Member ptr;
  bool nullable = false;
};

template <class R>
constexpr Column<R> NullableColumn(int64_t R::*p) {
  return Column<R>{p, true};
}

}  // namespace api
