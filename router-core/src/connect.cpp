// The upstream connection: target, certificate, addresses, TCP, TLS.
#include "router_core/connect.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarnwheel/async.hpp"
#include "tarnwheel/port.hpp"
#include "tarnwheel/tls_client.hpp"

namespace router_core::connect {

namespace asio = boost::asio;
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
    const auto number = tarnwheel::parse_port(written);
    if (!number || *number == 0) return std::nullopt;
    port = *number;
  }
  target.port = std::to_string(port);
  return target;
}

asio::awaitable<std::vector<tcp::endpoint>> resolve_with_system(std::string host, std::string port) {
  // An address literal needs no resolver, nor the thread hop one costs.
  boost::system::error_code literal_ec;
  const auto address = asio::ip::make_address(host, literal_ec);
  if (const auto number = tarnwheel::parse_port(port); !literal_ec && number) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(address, *number)};
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, as_value);
  std::vector<tcp::endpoint> addresses;
  if (!ec) {
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
  }
  co_return addresses;
}

// Connects socket to each address in turn until one accepts. The socket is
// left non-blocking, as the TLS layer drives it, and without Nagle's
// algorithm: a request goes out as a head and then a body, and the second
// write would wait for the relay's delayed acknowledgement.
asio::awaitable<bool> dial(tcp::socket& socket, const std::vector<tcp::endpoint>& addresses) {
  for (const auto& address : addresses) {
    boost::system::error_code ec;
    if (socket.is_open()) (void)socket.close(ec);
    (void)socket.open(address.protocol(), ec);
    if (!ec) (void)socket.non_blocking(true, ec);
    if (ec) continue;
    (void)socket.set_option(tcp::no_delay(true), ec);
    // Asio's own connect polls the socket once more before asking for the result.
    if (::connect(socket.native_handle(), address.data(), static_cast<socklen_t>(address.size())) == 0) co_return true;
    if (errno != EINPROGRESS) continue;
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, as_value);
    if (waited == asio::error::operation_aborted) co_return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (!waited && ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
      co_return true;
  }
  co_return false;
}

}  // namespace

struct Upstream::Description {
  tls_client::Target target;
  std::string peer;  // sessions are kept per host and port
  std::string host_header;
  std::string base_target;
  tls::MtlsTransport transport;
  Resolver resolve;
};

Resolver system_resolver() {
  return [](const std::string& host, const std::string& port) { return resolve_with_system(host, port); };
}

Upstream::Upstream(std::shared_ptr<const Description> description) noexcept : description_(std::move(description)) {}

std::expected<Upstream, ConnectFailure> Upstream::make(boost::urls::url_view uri, tls::MtlsTransport transport,
                                                      Resolver resolve) {
  auto target = target_of(uri);
  auto host_header = upstream_host_header(uri);
  if (!target || !host_header) return std::unexpected(ConnectFailure::InvalidTarget);
  std::string peer = target->host + '/' + target->port;
  return Upstream(std::make_shared<const Description>(Description{std::move(*target), std::move(peer),
                                                                   std::move(*host_header), origin_form_path(uri),
                                                                   std::move(transport), std::move(resolve)}));
}

const std::string& Upstream::host_header() const noexcept { return description_->host_header; }
const std::string& Upstream::base_target() const noexcept { return description_->base_target; }
const tls::MtlsTransport& Upstream::transport() const noexcept { return description_->transport; }

asio::awaitable<std::expected<UpstreamConnection, ConnectFailure>> Upstream::open() const {
  return open_with(description_);
}

asio::awaitable<std::expected<UpstreamConnection, ConnectFailure>> Upstream::open_with(
    std::shared_ptr<const Description> description) {
  const auto& transport = description->transport;
  // Certificate trouble is told before any network activity.
  auto connector = co_await transport.connector_for_request();
  if (!connector) co_return std::unexpected(connector.error());

  const auto addresses = co_await description->resolve(description->target.host, description->target.port);
  if (addresses.empty()) co_return std::unexpected(ConnectFailure::ConnectFailed);
  tcp::socket socket(co_await asio::this_coro::executor);
  if (!co_await dial(socket, addresses)) co_return std::unexpected(ConnectFailure::ConnectFailed);

  const tls::ClientConfig& config = *connector->config;
  auto stream =
      tls::TlsSocket::make(std::move(socket), tarnwheel::openssl::ssl_ptr(SSL_new(config.context().native_handle())));
  if (!stream) co_return std::unexpected(ConnectFailure::ConnectFailed);
  UpstreamConnection connection{std::move(*stream), connector->generation, connector->serial,
                                connector->marked_rejected};
  SSL& ssl = *connection.stream.native_handle();
  if (!tls_client::expect_peer(ssl, description->target) || !config.prepare(ssl, description->peer)) {
    co_return std::unexpected(ConnectFailure::ConnectFailed);
  }
  const auto ec = co_await connection.stream.handshake();
  if (!ec) co_return connection;
  if (!refused_by_alert(connection, ec)) co_return std::unexpected(ConnectFailure::ConnectFailed);

  // Refused: no session made with this certificate is offered again, and in
  // identity mode the store learns of it before the caller does.
  config.forget_sessions();
  if (!transport.identity_mode()) co_return std::unexpected(ConnectFailure::ConnectFailed);
  co_await transport.feedback(connection.generation, connection.serial, true, connection.marked_rejected);
  co_return std::unexpected(ConnectFailure::CertRejected);
}

asio::awaitable<void> Upstream::verdict(const UpstreamConnection& connection, bool rejected) const {
  return description_->transport.feedback(connection.generation, connection.serial, rejected,
                                          connection.marked_rejected);
}

asio::awaitable<void> Upstream::verdict(const UpstreamConnection& connection,
                                       const boost::beast::http::fields& head) const {
  return verdict(connection, refuses_certificate(head));
}

bool refused_by_alert(const UpstreamConnection& connection, const boost::system::error_code& ec) noexcept {
  return tls::peer_certificate_rejected(ec) && connection.stream.certificate_presented();
}

bool refuses_certificate(const boost::beast::http::fields& head) {
  const auto found = head.find(certificate_status_header);
  return found != head.end() && found->value() == "rejected";
}

asio::awaitable<std::expected<UpstreamConnection, ConnectFailure>> open_mtls_http1(
    const tls::MtlsTransport& transport, boost::urls::url_view upstream, Resolver resolve) {
  auto made = Upstream::make(upstream, transport, std::move(resolve));
  if (!made) co_return std::unexpected(made.error());
  co_return co_await made->open();
}

std::string origin_form_path(boost::urls::url_view uri) {
  if (!uri.has_scheme() && uri.has_authority()) return "/";
  const auto path = uri.encoded_path();
  std::string target = path.empty() ? std::string("/") : std::string(path.data(), path.size());
  if (uri.has_query()) {
    const auto query = uri.encoded_query();
    target.push_back('?');
    target.append(query.data(), query.size());
  }
  return target;
}

std::optional<std::string> upstream_host_header(boost::urls::url_view uri) {
  if (!uri.has_authority()) return std::nullopt;
  const auto host = uri.encoded_host();
  if (host.empty()) return std::nullopt;

  // The encoded host of an IP literal keeps its one pair of brackets.
  std::string value(host.data(), host.size());

  // "host:" names no port. A written port is re-spelled in decimal, so
  // leading zeros go, but a default port is never dropped.
  if (const auto port = uri.port(); uri.has_port() && !port.empty()) {
    const auto number = tarnwheel::parse_port(port);
    if (!number) return std::nullopt;
    value.push_back(':');
    value.append(std::to_string(*number));
  }
  return value;
}

}  // namespace router_core::connect
