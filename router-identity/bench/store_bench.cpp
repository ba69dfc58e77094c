// The store's two hottest operations: the router takes a snapshot before
// every upstream connection and reports the relay's verdict after every
// answer (a no-op report rewrites nothing). Measured on a state with one
// active identity and on one that also queues 32 revocations. What the
// router pays per request on an unchanged file is unchanged_snapshot: its
// transport skips a report that would change nothing without asking the store.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "router_identity/store.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace {

using namespace router_identity;
using store::IdentityStore;

template <class T, class E>
T need(std::expected<T, E> value) {
  if (!value) std::abort();
  return std::move(*value);
}

void need(const std::expected<void, IdentityError>& value) {
  if (!value) std::abort();
}

struct Fixture {
  tarnwheel::testing::TempDir dir{"store-bench"};
  std::optional<IdentityStore> identity;
  std::uint64_t generation = 0;
  std::string serial;
  std::int64_t now = testing::real_now();

  explicit Fixture(std::size_t revocations) {
    identity.emplace(need(IdentityStore::for_runtime(dir.path(), testing::trust())));
    const auto active = testing::new_active(now - 60, now + 20 * testing::day);
    need(identity->change([&](store::State& s) -> std::expected<void, IdentityError> {
      s.active = active;
      s.revocations.assign(revocations, store::RevokeTodo{active, std::nullopt});
      return {};
    }));
    const auto snap = need(identity->snapshot(now));
    generation = snap->generation;
    serial = std::string(snap->active->certificate.serial.view());
  }
};

Fixture& fixture(std::size_t revocations) {
  static Fixture one(0);
  static Fixture queued(32);
  return revocations == 0 ? one : queued;
}

void snapshot(benchmark::State& state, std::size_t revocations) {
  const Fixture& f = fixture(revocations);
  for (auto _ : state) {
    auto snap = f.identity->snapshot(f.now);
    if (!snap || !*snap) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(snap);
  }
}

// The same with a trust that has never seen the certificate: the cost of
// the full chain validation that a trust's memory of accepted chains saves.
void snapshot_new_trust(benchmark::State& state, std::size_t revocations) {
  const Fixture& f = fixture(revocations);
  for (auto _ : state) {
    state.PauseTiming();
    const auto fresh = need(IdentityStore::for_runtime(
        f.dir.path(), need(crypto::IdentityTrust::create(testing::authority().root_pem()))));
    state.ResumeTiming();
    auto snap = fresh.snapshot(f.now);
    if (!snap || !*snap) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(snap);
  }
}

// The request path on an unchanged file: no lock, no read.
void unchanged_snapshot(benchmark::State& state, std::size_t revocations) {
  const Fixture& f = fixture(revocations);
  if (!f.identity->snapshot(f.now)) state.SkipWithError("snapshot failed");
  for (auto _ : state) {
    auto snap = f.identity->unchanged_snapshot(f.now);
    if (!snap || !*snap || !**snap) state.SkipWithError("the unchanged file was read again");
    benchmark::DoNotOptimize(snap);
  }
}

void noop_feedback(benchmark::State& state, std::size_t revocations) {
  const Fixture& f = fixture(revocations);
  for (auto _ : state) {
    if (!f.identity->certificate_feedback(f.generation, f.serial, false)) state.SkipWithError("feedback failed");
  }
}

BENCHMARK_CAPTURE(snapshot, one_identity, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(snapshot, queued_32, 32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(unchanged_snapshot, one_identity, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(unchanged_snapshot, queued_32, 32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(snapshot_new_trust, one_identity, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(noop_feedback, one_identity, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(noop_feedback, queued_32, 32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
