#pragma once

#include <array>

#include "internal/record/record.h"

namespace api::repository {

// Result columns read one per field, in the record's declared order.
template <Described R>
constexpr auto ColumnsInFieldOrder() {
  constexpr auto& fields = Describe<R>::kFields;
  std::array<Column<R>, fields.size()> columns{};
  for (size_t i = 0; i < fields.size(); ++i) columns[i] = Column<R>{fields[i].ptr};
  return columns;
}

}  // namespace api::repository
