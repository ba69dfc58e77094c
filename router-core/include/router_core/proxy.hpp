// Forwarding a local request to the upstream: the URI and header rewriting
// on the way, the JSON answers for requests that fail before the upstream's
// answer arrives, and the events handed to the access log. Everything here
// works on values only; the streaming proxy is built on top of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "router_core/tls.hpp"
#include "tarnwheel/secret.hpp"

namespace router_core::proxy {

using tls::ProxyFailure;

// The upstream URI for a request target: the upstream's scheme and Host
// header authority, then the target's path and query. The upstream's own
// path and query are not used. Targets in origin form ("/a?b"), absolute
// form (its path and query are kept, its authority dropped) and authority
// form (CONNECT's "host:port", forwarded as "/") are accepted; a fragment is
// ignored. Nothing for the asterisk form, a target that is none of these, or
// an upstream without scheme or usable authority.
[[nodiscard]] std::optional<boost::urls::url> rewrite_upstream_uri(std::string_view target,
                                                                   boost::urls::url_view upstream);

// Removes every header named in a Connection value (values holding anything
// but tab and printable ASCII are ignored, pieces that are not tokens too),
// then the fixed hop-by-hop headers and the identity headers only the relay
// may set. Used on requests and on responses alike.
void strip_hop_by_hop(boost::beast::http::fields& headers);

// An event stream (first Content-Type "text/event-stream", any letter case,
// parameters dropped) is marked so intermediaries neither cache nor buffer
// it. Any other content type is left as it is.
void normalize_sse_headers(boost::beast::http::fields& headers);

// The failure kind of an upstream exchange that ended in ec, first match
// winning: body_failed gives ClientBodyRead; beast::error::timeout and any
// error equivalent to errc::timed_out (asio::error::timed_out among them)
// give UpstreamTimeout; a received rejection alert (peer_certificate_rejected)
// gives CertRejected; everything else, other TLS errors included, is
// UpstreamFailure. So is operation_aborted: a caller whose own deadline
// cancelled the exchange knows it and passes beast::error::timeout instead.
[[nodiscard]] ProxyFailure classify_send_error(const boost::system::error_code& ec, bool body_failed) noexcept;

// 401, 401, 403, 503, 400, 504, 502 in the order of the kinds.
[[nodiscard]] boost::beast::http::status failure_status(ProxyFailure kind) noexcept;
// The code in Failure events: "CLIENT_CERT_REQUIRED", "CLIENT_CERT_EXPIRED",
// "CLIENT_CERT_REJECTED", "CERT_SERVICE_UNAVAILABLE",
// "client_body_read_failure", "upstream_timeout", "upstream_failure".
[[nodiscard]] std::string_view failure_code(ProxyFailure kind) noexcept;

// {"code": ..., "error": ...} for the four certificate kinds; the generic
// {"error": ...} body of the status for the other three.
[[nodiscard]] boost::json::value error_json(ProxyFailure kind);

// The whole error answer: the kind's status, Content-Type
// "application/json", Content-Length, and error_json compact with sorted
// keys plus "\n" as its body.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> proxy_error_response(ProxyFailure kind);
// The byte length of that body, line feed included.
[[nodiscard]] std::uint64_t error_body_len(ProxyFailure kind);

// Events handed to the access-log callback, which owns them. Method and path
// are what a client may consider private, so they live in wiping buffers;
// the path has already been through request_path.
struct Access {
  tarnwheel::SecretBuffer method;
  tarnwheel::SecretBuffer path;
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
  std::uint64_t latency_ms = 0;
};
// Sent before the Access event of a request that ended in a ProxyFailure.
struct Failure {
  std::uint16_t status = 0;
  std::string code;  // failure_code of the kind
  tarnwheel::SecretBuffer method;
  tarnwheel::SecretBuffer path;
};
// The upstream's body broke off while it was being streamed; the request's
// Access event follows.
struct BodyError {};

using ProxyLog = std::variant<Access, Failure, BodyError>;
// Called on the router thread; it must not block for long.
using AccessLog = std::function<void(ProxyLog)>;

}  // namespace router_core::proxy
