// The store's two hottest operations: the router takes a snapshot before
// every upstream connection and reports the relay's verdict after every
// answer (a no-op report rewrites nothing). Measured on a state with one
// active identity and on one that also queues 32 revocations.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "devstack/ca.hpp"
#include "router_identity/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace router_identity;
using store::IdentityStore;

std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T, class E>
T need(std::expected<T, E> value) {
  if (!value) std::abort();
  return std::move(*value);
}

void need(const std::expected<void, IdentityError>& value) {
  if (!value) std::abort();
}

struct Fixture {
  fs::path dir;
  std::string root_pem;
  std::optional<IdentityStore> identity;
  std::uint64_t generation = 0;
  std::string serial;
  std::int64_t now = 0;

  explicit Fixture(std::size_t revocations) {
    now = real_now();
    std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    static const auto ca = need(devstack::ca::Authority::create(now - 86400));
    root_pem = ca.root_pem();
    identity.emplace(need(IdentityStore::for_runtime(dir, need(crypto::IdentityTrust::create(root_pem)))));

    auto begun = need(identity->begin_login("linux_cli", "bench", now));
    const auto who = wire::Identity{"1", "org-1", 1, "user-1", begun.pending.device_id};
    need(identity->activate_login(begun.generation, need(ca.issue(begun.pending.key.csr_pem, who, now - 60, now + 20 * 86400)), now));
    need(identity->change([&](store::State& s) -> std::expected<void, IdentityError> {
      s.revocations.assign(revocations, store::RevokeTodo{*s.active, std::nullopt});
      return {};
    }));
    const auto snap = need(identity->snapshot(now));
    generation = snap->generation;
    serial = std::string(snap->active.certificate.serial.view());
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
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
    const auto fresh = need(IdentityStore::for_runtime(f.dir, need(crypto::IdentityTrust::create(f.root_pem))));
    state.ResumeTiming();
    auto snap = fresh.snapshot(f.now);
    if (!snap || !*snap) state.SkipWithError("snapshot failed");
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
BENCHMARK_CAPTURE(snapshot_new_trust, one_identity, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(noop_feedback, one_identity, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(noop_feedback, queued_32, 32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
