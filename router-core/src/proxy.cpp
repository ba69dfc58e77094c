#include "router_core/proxy.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "router_contract/redaction.hpp"
#include "router_core/connect.hpp"
#include "router_identity/error.hpp"
#include "tarnwheel/json.hpp"

namespace router_core::proxy {
namespace http = boost::beast::http;

namespace {

// The target as a URI reference whose path and query origin_form_path reads.
[[nodiscard]] std::optional<boost::urls::url> parse_request_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  // The asterisk form (OPTIONS *) asks about the server as a whole, which
  // has no path to carry over; "*" is also a valid host, so refuse it here.
  if (target == "*") return std::nullopt;
  if (target.starts_with('/')) {
    auto origin = boost::urls::parse_origin_form(target);
    if (!origin) return std::nullopt;
    return boost::urls::url(*origin);
  }
  // "host:443" is also an absolute URI (scheme "host", path "443"); only one
  // with an authority is the absolute form.
  if (auto absolute = boost::urls::parse_absolute_uri(target); absolute && absolute->has_authority())
    return boost::urls::url(*absolute);
  if (!boost::urls::parse_authority(target)) return std::nullopt;
  std::string reference = "//";
  reference.append(target);
  auto authority_only = boost::urls::parse_relative_ref(reference);
  if (!authority_only) return std::nullopt;
  return boost::urls::url(*authority_only);
}

// RFC 9110 token characters.
[[nodiscard]] constexpr bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

[[nodiscard]] bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

[[nodiscard]] std::string_view trim(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Every value goes. The x-tarnwheel- names carry what the
// relay learned from the certificate; only the relay may set them. Readers
// that turn "_" into "-" (CGI's among them) would take the underscore names
// for framing fields.
constexpr std::array<std::string_view, 18> hop_by_hop_headers = {
    "connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
    "transfer-encoding", "upgrade", "content_length", "transfer_encoding",
    "x-tarnwheel-user", "x-tarnwheel-device", "x-tarnwheel-issuer", "x-tarnwheel-serial", "x-tarnwheel-session",
    "x-tarnwheel-client-verify", "x-tarnwheel-client-cert",
};

constexpr std::size_t kind_count = 7;

[[nodiscard]] std::size_t index_of(ProxyFailure kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kind_count) std::abort();  // not a kind: a programming error
  return index;
}

// The seven answer bodies, written once.
[[nodiscard]] const std::string& body_text(ProxyFailure kind) {
  static const std::array<std::string, kind_count> bodies = [] {
    std::array<std::string, kind_count> out;
    for (std::size_t i = 0; i < kind_count; ++i) {
      out[i] = tarnwheel::json::write_sorted(error_json(static_cast<ProxyFailure>(i)));
      out[i].push_back('\n');
    }
    return out;
  }();
  return bodies[index_of(kind)];
}

[[nodiscard]] boost::json::value certificate_error(std::string_view code, std::string_view text) {
  boost::json::object body;
  body.emplace("code", code);
  body.emplace("error", text);
  return body;
}

}  // namespace

std::optional<boost::urls::url> rewrite_upstream_uri(std::string_view target, boost::urls::url_view upstream) {
  if (!upstream.has_scheme()) return std::nullopt;
  const auto authority = connect::upstream_host_header(upstream);
  if (!authority) return std::nullopt;
  const auto reference = parse_request_target(target);
  if (!reference) return std::nullopt;

  const auto scheme = upstream.scheme();
  std::string text(scheme.data(), scheme.size());
  text.append("://");
  text.append(*authority);
  text.append(connect::origin_form_path(*reference));
  auto rewritten = boost::urls::parse_absolute_uri(text);
  if (!rewritten) return std::nullopt;
  return boost::urls::url(*rewritten);
}

void strip_hop_by_hop(http::fields& headers) {
  // Collected first: a Connection value may name Connection itself.
  std::vector<std::string> named;
  for (auto [it, end] = headers.equal_range(http::field::connection); it != end; ++it) {
    const std::string_view value = it->value();
    if (!http1::is_readable_value(value)) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = trim(rest.substr(0, comma));
      if (is_token(piece)) named.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : named) headers.erase(name);
  for (const std::string_view name : hop_by_hop_headers) headers.erase(name);
}

void normalize_sse_headers(http::fields& headers) {
  // Beast keeps values of one name together in arrival order.
  const auto [first, end] = headers.equal_range(http::field::content_type);
  if (first == end) return;
  const std::string_view value = first->value();
  if (!http1::is_readable_value(value)) return;
  const std::string_view media_type = trim(value.substr(0, value.find(';')));
  if (!boost::beast::iequals(media_type, "text/event-stream")) return;
  headers.set(http::field::content_type, "text/event-stream");
  headers.set(http::field::cache_control, "no-cache");
  headers.set("x-accel-buffering", "no");
}

ProxyFailure classify_send_error(const boost::system::error_code& ec, bool body_failed) noexcept {
  if (body_failed) return ProxyFailure::ClientBodyRead;
  if (ec == boost::beast::error::timeout || ec == boost::system::errc::timed_out) return ProxyFailure::UpstreamTimeout;
  // Any other TLS error, like every other error, is a failure of the upstream.
  if (tls::peer_certificate_rejected(ec)) return ProxyFailure::CertRejected;
  return ProxyFailure::UpstreamFailure;
}

http::status failure_status(ProxyFailure kind) noexcept {
  switch (kind) {
    case ProxyFailure::CertRequired:
    case ProxyFailure::CertExpired:
      return http::status::unauthorized;
    case ProxyFailure::CertRejected:
      return http::status::forbidden;
    case ProxyFailure::CertServiceUnavailable:
      return http::status::service_unavailable;
    case ProxyFailure::ClientBodyRead:
      return http::status::bad_request;
    case ProxyFailure::UpstreamTimeout:
      return http::status::gateway_timeout;
    case ProxyFailure::UpstreamFailure:
      return http::status::bad_gateway;
  }
  return http::status::bad_gateway;  // unreachable: every kind is listed above
}

std::string_view failure_code(ProxyFailure kind) noexcept {
  switch (kind) {
    case ProxyFailure::CertRequired:
      return "CLIENT_CERT_REQUIRED";
    case ProxyFailure::CertExpired:
      return "CLIENT_CERT_EXPIRED";
    // The same codes the identity keeps for these cases.
    case ProxyFailure::CertRejected:
      return router_identity::code(router_identity::IdentityError::CertificateRejected);
    case ProxyFailure::CertServiceUnavailable:
      return router_identity::code(router_identity::IdentityError::ServiceUnavailable);
    case ProxyFailure::ClientBodyRead:
      return "client_body_read_failure";
    case ProxyFailure::UpstreamTimeout:
      return "upstream_timeout";
    case ProxyFailure::UpstreamFailure:
      return "upstream_failure";
  }
  return "upstream_failure";  // unreachable: every kind is listed above
}

boost::json::value error_json(ProxyFailure kind) {
  switch (kind) {
    case ProxyFailure::CertRequired:
      return certificate_error(failure_code(kind), "client certificate required");
    case ProxyFailure::CertExpired:
      return certificate_error(failure_code(kind), "client certificate expired");
    case ProxyFailure::CertRejected:
      return certificate_error(failure_code(kind), "client certificate rejected");
    case ProxyFailure::CertServiceUnavailable:
      return certificate_error(failure_code(kind), "certificate service unavailable");
    case ProxyFailure::ClientBodyRead:
    case ProxyFailure::UpstreamTimeout:
    case ProxyFailure::UpstreamFailure:
      break;
  }
  return router_contract::redaction::proxy_error_json(static_cast<std::uint16_t>(failure_status(kind)));
}

http::response<http::string_body> proxy_error_response(ProxyFailure kind) {
  http::response<http::string_body> response{failure_status(kind), 11};
  response.set(http::field::content_type, "application/json");
  response.body() = body_text(kind);
  response.prepare_payload();
  return response;
}

std::uint64_t error_body_len(ProxyFailure kind) { return body_text(kind).size(); }

}  // namespace router_core::proxy
