// Coverage for libFuzzer from g++'s instrumentation, linked into every g++
// fuzz target.
#include <cstddef>
#include <cstdint>

// g++ instruments with "trace-pc" calls, which libFuzzer no longer counts
// itself: each call bumps an inline 8-bit counter picked by its return
// address, the way clang's own instrumentation feeds libFuzzer. Our
// definition wins over the library's at link time (see CMakeLists.txt).
namespace {
constexpr size_t kCounters = 1 << 16;
uint8_t counters[kCounters];
uintptr_t pcTable[2 * kCounters];  // (pc, flags) pairs, one for each counter
}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

__attribute__((constructor, no_sanitize_coverage)) static void registerCounters() {
  for (size_t i = 0; i < kCounters; ++i) pcTable[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kCounters);
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) % kCounters];
}

// g++ also traces floating-point comparisons, which libFuzzer does not take.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
