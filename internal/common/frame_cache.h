// Coroutine frames of tasks, recycled per thread. A request runs a score of small coroutines, each
// with a frame of its own, and many requests wait at once on a loop: their frames, freed in bursts
// when a round trip's answers come in, overflow the C library's per-thread cache and take its slow
// path. Here a freed frame waits for the next one of its size class on the thread that freed it.
//
// Bounded: at most kKept frames per size class (64-byte steps up to kLargest bytes) per thread;
// larger frames and any past the bound go straight to the heap. A thread's frames are freed when
// it ends; frames freed after that (by other thread-locals' destructors) go to the heap. Under the address sanitizer nothing is kept, so that a frame used after its end is
// still caught.
#pragma once

#include <cstddef>

namespace api::frame_cache {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKeeps = false;
#else
inline constexpr bool kKeeps = true;
#endif
inline constexpr size_t kStep = 64;
inline constexpr size_t kLargest = 1024;
inline constexpr size_t kKept = 32;

// `bytes` of storage for a frame; give it back with Free and the same size. From any thread.
void* Allocate(size_t bytes);
void Free(void* frame, size_t bytes) noexcept;

// Frames this thread keeps now, for tests.
size_t KeptHere();

}  // namespace api::frame_cache
