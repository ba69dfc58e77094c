// Coverage feedback for libFuzzer when the code is built by g++, which can
// emit a callback per basic block (-fsanitize-coverage=trace-pc) but not the
// counters libFuzzer reads. Each callback bumps a counter for the edge from
// the previous block, in a region libFuzzer collects as extra counters.
// Comparison tracing (trace-cmp) needs nothing here: g++ calls libFuzzer's
// own hooks.
#include <cstdint>

namespace {
constexpr std::uintptr_t edge_mask = (1u << 16) - 1;
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t tarnwheel_edge_counters[edge_mask + 1];

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++tarnwheel_edge_counters[(block ^ previous_block) & edge_mask];
  previous_block = block >> 1;
}

}  // extern "C"
