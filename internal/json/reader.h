// Body binding: reads the first JSON value of a request body into a record's fields.
#pragma once

#include <span>
#include <string_view>

#include "internal/common/error.h"
#include "internal/record/record.h"

namespace api::json {

// Binds the first JSON value of `body` into `fields`; whatever follows that value is ignored.
// `record` names the record type in type-mismatch texts. On failure the error holds the binding
// failure's text; a malformed body fills no field.
Status BindFields(std::string_view body, std::string_view record, std::span<const FieldRef> fields);

template <Described R>
Status Bind(std::string_view body, R& rec) {
  const auto fields = FieldsOf(rec);
  return BindFields(body, Describe<R>::kName, fields);
}

}  // namespace api::json
