// The upstream connection: where it goes, dialling it, the TLS handshake
// with the current certificate, and the upstream's verdict on that
// certificate.
//
// The upstream is read once, when the router starts (Upstream): its dial
// target, the Host header every request to it carries, and the transport
// whose certificate it presents. A connection goes to the URI's host and
// port (443 unless it names one), trying every address the name resolves to
// in order, and runs the TLS handshake with the transport's configuration
// for the current certificate: a DNS name is sent as the server name and
// must match the server's certificate, an IP address is not sent and must be
// one of the certificate's addresses. The caller writes its one request on
// the stream and bounds the whole exchange, connecting included, with its
// own timer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/url/url_view.hpp>

#include "router_core/tls.hpp"
#include "router_core/tls_socket.hpp"

namespace router_core::connect {

// A handshaken connection for one request, with the store generation and
// certificate serial to report the upstream's verdict with.
struct UpstreamConnection {
  tls::TlsSocket stream;
  std::uint64_t generation = 0;
  std::optional<std::string> serial;
  bool marked_rejected = true;  // the store's word on the certificate when it was read
};

// Every address of host (an IP literal without brackets, or a DNS name) and
// port, in the order to try them; none when the name does not resolve.
using Resolver = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, const std::string& port)>;

// The system's resolver, which runs on a thread of its own; an address
// literal is answered without it.
[[nodiscard]] Resolver system_resolver();

// The upstream as every request uses it. Cheap to copy: copies share one
// immutable description.
class Upstream {
 public:
  // InvalidTarget when the URI has no authority, its host is neither a DNS
  // name nor an IP address, its Host header cannot be written, or its port
  // is 0 or out of range. The URI's path and query are kept for the probe.
  [[nodiscard]] static std::expected<Upstream, tls::ConnectFailure> make(boost::urls::url_view uri,
                                                                         tls::MtlsTransport transport,
                                                                         Resolver resolve = system_resolver());

  // The Host header of every request to the upstream.
  [[nodiscard]] const std::string& host_header() const noexcept;
  // The URI's own path and query, in origin form.
  [[nodiscard]] const std::string& base_target() const noexcept;
  [[nodiscard]] const tls::MtlsTransport& transport() const noexcept;

  // A new connection. The certificate kinds when the transport has no usable
  // certificate (before any network activity); CertRejected when the
  // upstream refuses the certificate with an alert in the handshake
  // (reported to the identity store first); ConnectFailed for everything
  // else. The returned awaitable holds its own copy of the upstream.
  [[nodiscard]] boost::asio::awaitable<std::expected<UpstreamConnection, tls::ConnectFailure>> open() const;

  // Reports the upstream's verdict on the certificate connection presented.
  [[nodiscard]] boost::asio::awaitable<void> verdict(const UpstreamConnection& connection, bool rejected) const;
  // Reports the verdict a response head carries (refuses_certificate).
  [[nodiscard]] boost::asio::awaitable<void> verdict(const UpstreamConnection& connection,
                                                     const boost::beast::http::fields& head) const;

 private:
  struct Description;
  explicit Upstream(std::shared_ptr<const Description> description) noexcept;
  [[nodiscard]] static boost::asio::awaitable<std::expected<UpstreamConnection, tls::ConnectFailure>> open_with(
      std::shared_ptr<const Description> description);

  std::shared_ptr<const Description> description_;
};

// The header in which the relay tells what it made of the certificate; only
// the relay may send it, and it never reaches a local client.
inline constexpr std::string_view certificate_status_header = "x-tarnwheel-certificate-status";

// Whether ec is the upstream refusing the certificate the connection
// presented: a rejection alert (tls::peer_certificate_rejected) received
// once the certificate was put to the upstream. An earlier alert is nobody's
// verdict on it: anyone on the path can send one.
[[nodiscard]] bool refused_by_alert(const UpstreamConnection& connection, const boost::system::error_code& ec) noexcept;

// Whether a response head refuses the certificate: the first
// certificate_status_header value is "rejected", byte for byte.
[[nodiscard]] bool refuses_certificate(const boost::beast::http::fields& head);

// Upstream::make and open in one, for callers with a URI in hand: a failed
// make is InvalidTarget.
[[nodiscard]] boost::asio::awaitable<std::expected<UpstreamConnection, tls::ConnectFailure>> open_mtls_http1(
    const tls::MtlsTransport& transport, boost::urls::url_view upstream, Resolver resolve = system_resolver());

// The request-target for the request line: the URI's path ("/" when empty)
// and its query, both as written in the URI. An authority-only reference
// ("//host:443", how a CONNECT target is held) gives "/".
[[nodiscard]] std::string origin_form_path(boost::urls::url_view uri);

// The Host header for an absolute URI: the host as written in the URI (an
// IPv6 literal inside one pair of brackets) and, when the URI names a port,
// a colon and the port in decimal; 443 is kept when written. User
// information never appears. Nothing without an authority, with an empty
// host, or with a port outside 0-65535.
[[nodiscard]] std::optional<std::string> upstream_host_header(boost::urls::url_view uri);

}  // namespace router_core::connect
