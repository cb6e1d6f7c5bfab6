// The room for answers built and not yet taken by their clients (MAX_PENDING_ANSWER_BYTES),
// shared by every connection. An answer counts from when it is handed over for writing until
// it is written; a long answer that a handler builds a piece at a time (a list) counts as it
// grows, so that many of them being built at once cannot pass the limit either. Only what goes
// past an answer's first kSmallAnswer bytes can be refused: clients that do not read their large
// answers fill the room, and a small answer for anybody else is still served. No one answer (a
// connection has one at a time) may hold more than a quarter of the room, so a few clients that
// never read cannot take all of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace api::http {

// Bytes of each answer that are held whether or not the room has space for them.
inline constexpr size_t kSmallAnswer = 64 * 1024;

class AnswerRoom {
 public:
  explicit AnswerRoom(uint64_t limit) : limit_(limit) {}

  // The most one answer may hold.
  uint64_t Share() const { return std::max<uint64_t>(kSmallAnswer, limit_ / 4); }

  void Hold(size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  // Holds `bytes` only when they fit under the limit.
  bool TryHold(size_t bytes) {
    uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held + bytes > limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void Release(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace api::http
