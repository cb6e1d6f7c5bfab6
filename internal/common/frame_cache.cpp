#include "internal/common/frame_cache.h"

#include <array>
#include <new>
#include <utility>

#include "internal/common/assert.h"

namespace api::frame_cache {
namespace {

constexpr size_t kClasses = kLargest / kStep;

// A freed frame's first bytes link it to the next one of its class.
struct FreeFrame {
  FreeFrame* next;
};

struct Classes {
  std::array<FreeFrame*, kClasses> head{};
  std::array<size_t, kClasses> count{};

  ~Classes() {
    for (FreeFrame* f : head) {
      while (f != nullptr) ::operator delete(std::exchange(f, f->next));
    }
  }
};

thread_local Classes cache;

// The class of a frame of `bytes`, kClasses for one too large to keep.
size_t ClassOf(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kStep; }

}  // namespace

void* Allocate(size_t bytes) {
  const size_t c = ClassOf(bytes);
  if (!kKeeps || c >= kClasses) return ::operator new(bytes);
  if (FreeFrame* f = cache.head[c]; f != nullptr) {
    cache.head[c] = f->next;
    --cache.count[c];
    return f;
  }
  // Made at the class's full size, so that any frame of the class can take it over.
  return ::operator new((c + 1) * kStep);
}

void Free(void* frame, size_t bytes) noexcept {
  const size_t c = ClassOf(bytes);
  if (!kKeeps || c >= kClasses || cache.count[c] >= kKept) return ::operator delete(frame);
  API_ASSERT(frame != nullptr);
  cache.head[c] = new (frame) FreeFrame{cache.head[c]};
  ++cache.count[c];
}

size_t KeptHere() {
  size_t n = 0;
  for (size_t k : cache.count) n += k;
  return n;
}

}  // namespace api::frame_cache
