// How large each list's last result was, kept per thread. libpq gathers a result whole in one
// allocation run, far cheaper than a result per row; a list whose last result was small is
// gathered whole, any other is read row by row so that no large result is held twice.
#pragma once

#include <cstddef>
#include <string_view>

namespace api::database {

// Column bytes up to which a list's result is gathered whole.
inline constexpr size_t kGatherBytes = 1 << 20;

// True when the last result of `sql` seen on this thread was at most kGatherBytes.
bool GatherWhole(std::string_view sql);

// Notes the column bytes of a result of `sql` that was read to its end.
void NoteListBytes(std::string_view sql, size_t bytes);

}  // namespace api::database
