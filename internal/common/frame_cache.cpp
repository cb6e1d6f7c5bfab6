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

// Trivially destructible, so that it stays usable until the thread is gone: frames freed by
// another thread-local's destructor after the drain below go straight to the heap.
struct Classes {
  std::array<FreeFrame*, kClasses> head;
  std::array<size_t, kClasses> count;
  bool drained;
};
thread_local constinit Classes cache{};

// Frees this thread's kept frames as the thread ends. Made when a frame is first kept, so it is
// ended before every thread-local made earlier, which may still free frames.
void DrainAtThreadEnd() {
  struct Drain {
    ~Drain() {
      for (FreeFrame*& f : cache.head) {
        while (f != nullptr) ::operator delete(std::exchange(f, f->next));
      }
      cache.count = {};
      cache.drained = true;
    }
  };
  thread_local Drain drain;
}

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
  if (!kKeeps || c >= kClasses || cache.count[c] >= kKept || cache.drained) {
    return ::operator delete(frame);
  }
  API_ASSERT(frame != nullptr);
  DrainAtThreadEnd();
  cache.head[c] = new (frame) FreeFrame{cache.head[c]};
  ++cache.count[c];
}

size_t KeptHere() {
  size_t n = 0;
  for (size_t k : cache.count) n += k;
  return n;
}

}  // namespace api::frame_cache
