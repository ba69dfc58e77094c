// Opening one upstream connection: target, certificate, addresses, TCP, TLS.
#include <charconv>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>

#include "router_core/connect.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/tls_client.hpp"

namespace router_core::connect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace tls_client = tarnwheel::tls_client;
using asio::ip::tcp;
using tarnwheel::async::as_value;
using tls::ConnectFailure;

namespace {

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 bytes
// that neither begin nor end with '-', 253 bytes at most. Nothing
// percent-encoded and no final dot: the name is sent as written, both to
// the resolver and as the TLS server name.
[[nodiscard]] bool is_dns_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (const char c : name) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
      if (!allowed || (label == 0 && c == '-') || ++label > 63) return false;
    }
    previous = c;
  }
  return label != 0 && previous != '-';
}

// Where the connection goes, or nothing when the URI names no usable host or port.
[[nodiscard]] std::optional<tls_client::Target> target_of(boost::urls::url_view uri) {
  if (!uri.has_authority()) return std::nullopt;
  tls_client::Target target;
  switch (uri.host_type()) {
    case boost::urls::host_type::name: {
      const auto host = uri.encoded_host();
      if (!is_dns_name(host)) return std::nullopt;
      target.host.assign(host.data(), host.size());
      break;
    }
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      target.host = uri.host_address();  // without brackets
      target.is_address = true;
      break;
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none:
      return std::nullopt;
  }
  std::uint16_t port = 443;
  // "host:" names no port, as in the Host header.
  if (const auto written = uri.port(); uri.has_port() && !written.empty()) {
    const auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), port);
    if (ec != std::errc{} || end != written.data() + written.size() || port == 0) return std::nullopt;
  }
  target.port = std::to_string(port);
  return target;
}

asio::awaitable<std::vector<tcp::endpoint>> resolve_with_system(std::string host, std::string port) {
  // An address literal needs no resolver, nor the thread hop one costs.
  boost::system::error_code literal_ec;
  const auto address = asio::ip::make_address(host, literal_ec);
  std::uint16_t number = 0;
  const auto [end, port_ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!literal_ec && port_ec == std::errc{} && end == port.data() + port.size()) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(address, number)};
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, as_value);
  std::vector<tcp::endpoint> addresses;
  if (!ec) {
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
  }
  co_return addresses;
}

asio::awaitable<std::expected<UpstreamConnection, ConnectFailure>> open(tls::MtlsTransport transport,
                                                                      std::optional<tls_client::Target> target,
                                                                      Resolver resolve) {
  if (!target) co_return std::unexpected(ConnectFailure::InvalidTarget);
  // Certificate trouble is told before any network activity.
  auto connector = co_await transport.connector_for_request();
  if (!connector) co_return std::unexpected(connector.error());

  const auto addresses = co_await resolve(target->host, target->port);
  if (addresses.empty()) co_return std::unexpected(ConnectFailure::ConnectFailed);
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  // Each address in turn until one accepts.
  if (auto [ec, endpoint] = co_await tcp.async_connect(addresses, as_value); ec) {
    co_return std::unexpected(ConnectFailure::ConnectFailed);
  }
  // A request goes out as a head and then a body: with Nagle's algorithm the
  // second write would wait for the relay's delayed acknowledgement.
  boost::system::error_code nodelay_ec;
  (void)tcp.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);

  const tls::ClientConfig& config = *connector->config;
  UpstreamConnection connection{beast::ssl_stream<beast::tcp_stream>(std::move(tcp), config.context()),
                                connector->generation, connector->serial, connector->marked_rejected};
  SSL& ssl = *connection.stream.native_handle();
  // Sessions are kept per host and port.
  const std::string peer = target->host + '/' + target->port;
  if (!tls_client::expect_peer(ssl, *target) || !config.prepare(ssl, peer)) {
    co_return std::unexpected(ConnectFailure::ConnectFailed);
  }
  auto [ec] = co_await connection.stream.async_handshake(asio::ssl::stream_base::client, as_value);
  if (!ec) co_return connection;
  if (!tls::peer_certificate_rejected(ec)) co_return std::unexpected(ConnectFailure::ConnectFailed);

  // Refused: no session made with this certificate is offered again, and in
  // identity mode the store learns of it before the caller does.
  config.forget_sessions();
  if (!transport.identity_mode()) co_return std::unexpected(ConnectFailure::ConnectFailed);
  const auto serial = connector->serial;
  co_await transport.feedback(connector->generation, serial, true, connector->marked_rejected);
  co_return std::unexpected(ConnectFailure::CertRejected);
}

}  // namespace

Resolver system_resolver() {
  return [](const std::string& host, const std::string& port) { return resolve_with_system(host, port); };
}

asio::awaitable<std::expected<UpstreamConnection, ConnectFailure>> open_mtls_http1(
    const tls::MtlsTransport& transport, boost::urls::url_view upstream, Resolver resolve) {
  return open(transport, target_of(upstream), std::move(resolve));
}

}  // namespace router_core::connect
