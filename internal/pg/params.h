// Statement parameters in the text form the server receives.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/pg/values.h"

namespace api::pg {

// The texts of a statement's parameters, laid out for libpq (NUL-terminated, in order).
class ParamTexts {
 public:
  // Fails, naming the parameter's position, on an unsigned value of 2^63 or more or on a text
  // holding a NUL character.
  static Result<ParamTexts> From(std::span<const Param> params);
  ParamTexts() = default;  // no parameters

  // The pointers lead into this object's texts: a copy would point into the original.
  ParamTexts(const ParamTexts&) = delete;
  ParamTexts& operator=(const ParamTexts&) = delete;
  ParamTexts(ParamTexts&&) = default;
  ParamTexts& operator=(ParamTexts&&) = default;

  int Count() const { return static_cast<int>(pointers_.size()); }
  const char* const* Values() const { return pointers_.empty() ? nullptr : pointers_.data(); }
  // The bytes of all the texts.
  size_t Bytes() const {
    size_t bytes = 0;
    for (const std::string& t : texts_) bytes += t.size();
    return bytes;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
};

// The shortest decimal that reads back as `v`, never in exponent form (1e21 gives 1 and 21 zeros).
std::string FormatDouble(double v);

}  // namespace api::pg
