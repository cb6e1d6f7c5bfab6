// Coverage feedback for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc() at the start of every basic block but, unlike clang's
// inline counters, hands over no per-block slot. The caller's return address names the block;
// hashing it into a fixed table of 8-bit counters gives libFuzzer the hit counts it expects from
// clang's instrumentation. A table of the first address seen per slot lets libFuzzer count and
// print covered blocks ("cov:"); blocks that share a slot count as one.
//
// libFuzzer's own __sanitizer_cov_trace_pc only reports that trace-pc is unsupported, so the
// build links a copy of its archive in which that symbol is weak.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);
}

namespace {

constexpr size_t kSlotBits = 16;
constexpr size_t kSlots = size_t{1} << kSlotBits;

struct PcEntry {
  uintptr_t pc;
  uintptr_t flags;  // bit 0 would mark a function entry; blocks are not told apart here
};

alignas(4096) uint8_t counters[kSlots];
PcEntry pcs[kSlots];

size_t SlotOf(uintptr_t pc) {
  return static_cast<size_t>((pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
}

// Runs before main, so libFuzzer knows the table before its first input.
__attribute__((constructor)) void RegisterWithLibFuzzer() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(&pcs[0].pc, &pcs[0].pc + 2 * kSlots);
}

}  // namespace

extern "C" {

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const size_t slot = SlotOf(pc);
  ++counters[slot];
  if (pcs[slot].pc == 0) pcs[slot].pc = pc;
}

// trace-cmp also reports floating-point comparisons, which libFuzzer has no hooks for.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}
