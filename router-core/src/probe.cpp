/*
 * Sends one GET to the upstream over its mutual TLS connection and turns the outcome into a probe
 * result. Both public probes run the same exchange: open a connection, write the request, read the
 * head, report what it says about the certificate, then read the body to its end. One of them
 * races that exchange against a timer and yields an empty result when time runs out first; the
 * other sets no limit of its own.
 */
#include "router_core/probe.hpp"

#include <array>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "router_core/body_relay.hpp"
#include "router_core/connect.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::probe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tarnwheel::async::as_value;
using tls::ConnectFailure;

namespace {

// Certificate trouble counts as Failed; Target is kept for an address that can't be used. With no
// default label, a compiler that checks enum switches can point out a new kind.
[[nodiscard]] constexpr ProbeError probe_error(ConnectFailure failure) noexcept {
  switch (failure) {
    case ConnectFailure::InvalidTarget:
      return ProbeError::Target;
    case ConnectFailure::CertRequired:
    case ConnectFailure::CertExpired:
    case ConnectFailure::CertRejected:
    case ConnectFailure::CertServiceUnavailable:
    case ConnectFailure::ConnectFailed:
      return ProbeError::Failed;
  }
  return ProbeError::Failed;  // unreachable: every kind is listed above
}

// Reads the rest of the body a piece at a time into one scratch buffer and
// drops it; false when the body breaks off.
asio::awaitable<bool> drain_body(tls::TlsSocket& stream, beast::flat_buffer& buffer,
                                 http::response_parser<http::buffer_body>& parser) {
  std::array<char, 16384> scratch{};
  auto drop = [](std::size_t, bool) -> asio::awaitable<bool> { co_return true; };
  co_return (co_await http1::relay_body(stream, buffer, parser, std::span<char>(scratch), drop)).has_value();
}

asio::awaitable<std::expected<void, ProbeError>> exchange(std::expected<connect::Upstream, ConnectFailure> upstream) {
  // Every kind of failure stored at construction becomes Target here, without going through
  // probe_error.
  if (!upstream) co_return std::unexpected(ProbeError::Target);
  // The serializer refers to this request, so it must outlive the write.
  const auto request = probe_request(*upstream);
  auto opened = co_await upstream->open();
  if (!opened) co_return std::unexpected(probe_error(opened.error()));
  auto& stream = opened->stream;

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast's default limit would otherwise fail a probe whose answer is large but sound.
  parser.body_limit(boost::none);
  using Attempt = tls::TlsSocket::Attempt;
  // The serializer keeps its place when a write would block.
  http::request_serializer<http::empty_body> serializer(request);
  auto ec = co_await stream.drive(
      [&](Attempt& attempt, beast::error_code& failed) { http::write(attempt, serializer, failed); });
  if (!ec) {
    // Body bytes that arrive with the head stay in buffer, so drain_body must be given this same
    // buffer and parser.
    ec = co_await stream.drive(
        [&](Attempt& attempt, beast::error_code& failed) { http::read_header(attempt, buffer, parser, failed); });
  }
  if (ec) {
    // Over TLS 1.3 an upstream refuses the certificate only after our side
    // of the handshake is done, so the alert arrives here.
    if (connect::refused_by_alert(*opened, ec)) co_await upstream->verdict(*opened, true);
    co_return std::unexpected(ProbeError::Failed);
  }

  const unsigned status = parser.get().result_int();
  const bool rejected = connect::refuses_certificate(parser.get());
  // Told before the body is drained, so a body that breaks off can't lose the verdict.
  co_await upstream->verdict(*opened, rejected);
  if (!co_await drain_body(stream, buffer, parser)) co_return std::unexpected(ProbeError::Failed);
  // A 404 passes, since the upstream did answer; a 500 fails, and so does a refused certificate
  // under any status.
  if (rejected || status >= 500) co_return std::unexpected(ProbeError::Failed);
  co_return std::expected<void, ProbeError>{};
}

asio::awaitable<ProbeResult> race(std::expected<connect::Upstream, ConnectFailure> upstream,
                                  std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  // An exchange that returns an error has still completed, so it wins the race too. The loser is
  // cancelled and awaited before this resumes.
  auto first = co_await (exchange(std::move(upstream)) || tarnwheel::async::sleep_for(timeout));
  if (auto* verdict = std::get_if<0>(&first)) co_return ProbeResult{std::move(*verdict)};
  co_return ProbeResult{std::nullopt};
}

}  // namespace

http::request<http::empty_body> probe_request(const connect::Upstream& upstream) {
  http::request<http::empty_body> request(http::verb::get, upstream.base_target(), 11);
  request.set(http::field::host, upstream.host_header());
  return request;
}

Prober::Prober(tls::MtlsTransport transport, boost::urls::url upstream, std::chrono::steady_clock::duration timeout)
    : upstream_(connect::Upstream::make(upstream, std::move(transport))), timeout_(timeout) {}

// The coroutine takes its own copies of both members.
asio::awaitable<ProbeResult> Prober::probe() const { return race(upstream_, timeout_); }

asio::awaitable<std::expected<void, ProbeError>> Prober::probe_once() const { return exchange(upstream_); }

}  // namespace router_core::probe
