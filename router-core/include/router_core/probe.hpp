// The upstream probe: can the router reach the upstream right now, over the
// same mutual-TLS transport as proxied requests, and get an answer below 500
// that does not refuse its certificate? One fresh connection, one GET of the
// upstream URI's path and query with only a Host header, the whole answer
// read and dropped. The upstream's verdict on the certificate is reported to
// the identity store whatever the status. Used by "/health" and by the
// start of a router with a fixed certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "router_core/connect.hpp"
#include "router_core/tls.hpp"

namespace router_core::probe {

enum class ProbeError : std::uint8_t {
  Target,  // the upstream URI names no usable host, or no request can be built from it
  Failed,  // anything else: certificate, connection, TLS, HTTP, refusal, status 500 or more
};

// What probe() ends with: the exchange's verdict, unless the time limit
// expired first (callers count that as unreachable too).
struct ProbeResult {
  std::optional<std::expected<void, ProbeError>> verdict;  // nullopt: timed out

  [[nodiscard]] bool reachable() const noexcept { return verdict && *verdict; }
  [[nodiscard]] bool timed_out() const noexcept { return !verdict; }
};

// GET of the upstream URI's path and query ("/" without), HTTP/1.1, with the
// upstream's Host header and nothing else.
[[nodiscard]] boost::beast::http::request<boost::beast::http::empty_body> probe_request(
    const connect::Upstream& upstream);

class Prober {
 public:
  Prober(tls::MtlsTransport transport, boost::urls::url upstream, std::chrono::steady_clock::duration timeout);

  // One exchange raced against the time limit; an exchange that loses is
  // abandoned (a store transaction it started finishes in the background).
  // The returned awaitable holds its own copies: the prober may go away.
  [[nodiscard]] boost::asio::awaitable<ProbeResult> probe() const;

  // One exchange without a time limit, for callers that bound it themselves.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ProbeError>> probe_once() const;

 private:
  std::expected<connect::Upstream, tls::ConnectFailure> upstream_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace router_core::probe
