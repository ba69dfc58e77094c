// The proxy's work per request before any byte goes upstream: reading the
// request head (our scanner and Beast's parser), filtering its headers,
// rebuilding its URI on the upstream's authority, and finding the client
// certificate for the connection through an identity-mode transport whose
// store has not changed (one store read, the per-certificate configuration
// reused).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "router_core/http1.hpp"
#include "router_core/proxy.hpp"
#include "router_core/tls.hpp"
#include "router_identity/store.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace {

namespace http = boost::beast::http;
using namespace router_core;

template <class T, class E>
T need(std::expected<T, E> value) {
  if (!value) std::abort();
  return std::move(*value);
}

// What a browser-like client sends: a dozen headers, a cookie, a token.
const std::string request_head =
    "GET /v1/conversations/4f1c2e/messages?limit=50&after=cursor-9a8b7c HTTP/1.1\r\n"
    "Host: 127.0.0.1:19099\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive, x-trace\r\n"
    "x-trace: 1\r\n"
    "Keep-Alive: timeout=5\r\n"
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\r\n"
    "Cookie: session=3f9d2a7c1b; theme=dark; consent=yes\r\n"
    "x-tarnwheel-user: someone-else\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Referer: http://127.0.0.1:19099/app\r\n"
    "\r\n";

http::request_header<> parsed_head() {
  http1::RequestParser parser;
  http1::apply_limits(parser);
  http1::HeadScanner scanner;
  if (!need(http1::parse_head(scanner, parser, request_head))) std::abort();
  return parser.get().base();
}

void head_parse(benchmark::State& state) {
  for (auto _ : state) {
    http1::RequestParser parser;
    http1::apply_limits(parser);
    http1::HeadScanner scanner;
    auto parsed = http1::parse_head(scanner, parser, request_head);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(request_head.size()));
}
BENCHMARK(head_parse);

// Copying the parsed fields is part of it: the filter works on a fresh head each time.
void header_filtering(benchmark::State& state) {
  const auto head = parsed_head();
  for (auto _ : state) {
    http::fields fields = head;
    proxy::strip_hop_by_hop(fields);
    fields.set(http::field::host, "relay.tarnwheel.example");
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(header_filtering);

// Routing, the upstream target and the logged path, read once per request.
void target_reading(benchmark::State& state) {
  const auto head = parsed_head();
  const std::string_view target = head.target();
  for (auto _ : state) {
    auto read = proxy::read_target(target);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(target_reading);

// One lookup per iteration, awaited on an event loop as the proxy awaits it
// (the store read runs on the blocking pool).
void certificate_lookup(benchmark::State& state) {
  namespace samples = router_identity::testing;
  const tarnwheel::testing::TempDir dir("proxy-bench");
  const auto now = samples::real_now();
  auto store = need(router_identity::store::IdentityStore::for_runtime(dir.path(), samples::trust()));
  const auto active = samples::new_active(now - 60, now + 20 * samples::day);
  if (!store.change([&](router_identity::store::State& s) -> std::expected<void, router_identity::IdentityError> {
        s.generation += 1;
        s.active = active;
        return {};
      }))
    std::abort();
  // Any certificate serves as the upstream's trust anchor here: nothing connects.
  const auto transport = need(
      tls::MtlsTransport::make(tls::TlsMaterials::from_identity(store, samples::authority().root_pem()), false));

  boost::asio::io_context io;
  for (auto _ : state) {
    bool found = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { found = (co_await transport.connector_for_request()).has_value(); },
        boost::asio::detached);
    io.restart();
    io.run();
    if (!found) std::abort();
  }
}
BENCHMARK(certificate_lookup)->Unit(benchmark::kMicrosecond);

}  // namespace

// The blocking pool outlives every run of every benchmark and is drained
// once, before static destruction.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarnwheel::async::drain_blocking_pool();
  return 0;
}
