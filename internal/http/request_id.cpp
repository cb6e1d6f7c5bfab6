#include "internal/http/request_id.h"

#include <sys/random.h>

#include <cstdint>
#include <ctime>

namespace api::http {
namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15;

// splitmix64's finalizer: a bijection, so distinct inputs give distinct outputs.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

struct Generator {
  uint64_t seed[2]{};
  uint64_t counter = 0;

  Generator() {
    if (::getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // No kernel randomness: the clock and this object's address still set threads apart.
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      seed[0] = Mix(static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 +
                    static_cast<uint64_t>(now.tv_nsec));
      seed[1] = Mix(reinterpret_cast<uintptr_t>(this));
    }
  }

  // The counter, stepped by an odd constant, never repeats within 2^64 ids of one thread.
  void Next(uint64_t out[2]) {
    const uint64_t step = ++counter * kGolden;
    out[0] = Mix(seed[0] + step);
    out[1] = Mix(seed[1] + step);
  }
};

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool IsSaneRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  for (const char c : id) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

std::string NewRequestId() {
  thread_local Generator generator;
  uint64_t bits[2];
  generator.Next(bits);
  std::string id;
  id.reserve(32);
  AppendHex(id, bits[0]);
  AppendHex(id, bits[1]);
  return id;
}

std::string RequestIdFor(std::string_view given) {
  return IsSaneRequestId(given) ? std::string(given) : NewRequestId();
}

}  // namespace api::http
