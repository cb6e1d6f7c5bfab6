#include "internal/database/list_size.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace api::database {
namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Statement texts come from the code, so the map stays as small as the set of lists.
std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>& LastBytes() {
  thread_local std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> last;
  return last;
}

}  // namespace

bool GatherWhole(std::string_view sql) {
  const auto& last = LastBytes();
  const auto it = last.find(sql);
  return it != last.end() && it->second <= kGatherBytes;
}

void NoteListBytes(std::string_view sql, size_t bytes) {
  auto& last = LastBytes();
  const auto it = last.find(sql);
  if (it != last.end()) {
    it->second = bytes;
  } else {
    last.emplace(std::string(sql), bytes);
  }
}

}  // namespace api::database
