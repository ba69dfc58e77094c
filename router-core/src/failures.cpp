// How a proxied request fails, and the response and log code of each kind.
#include <array>
#include <cstddef>
#include <cstdlib>

#include <boost/beast/core/error.hpp>
#include <boost/json/object.hpp>

#include "router_contract/redaction.hpp"
#include "router_core/handlers.hpp"
#include "router_core/proxy.hpp"
#include "router_identity/error.hpp"

namespace router_core::proxy {
namespace http = boost::beast::http;

namespace {

// Sizes the body table and bounds the index check, so the code relies on the kinds being numbered
// 0 to 6 without gaps. An eighth kind with value 7 would abort in index_of until this is raised.
constexpr std::size_t kind_count = 7;

// Guards the table lookup: a value cast from outside the enum, even a negative one, becomes an
// index of 7 or more and stops the process instead of reading past the array.
[[nodiscard]] std::size_t index_of(ProxyFailure kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kind_count) std::abort();  // not a kind: a programming error
  return index;
}

// The seven response bodies, written once.
[[nodiscard]] const std::string& body_text(ProxyFailure kind) {
  // Built on the first call, which C++ makes safe between threads, and kept until the program
  // exits, so the returned reference stays valid. The first call may allocate and throw.
  static const std::array<std::string, kind_count> bodies = [] {
    std::array<std::string, kind_count> out;
    for (std::size_t i = 0; i < kind_count; ++i) out[i] = handlers::json_body(error_json(static_cast<ProxyFailure>(i)));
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

// The order of the tests decides the kind. A failed read of the client's body wins whatever ec
// holds: ({}, true) gives ClientBodyRead, while ({}, false) falls through to UpstreamFailure.
ProxyFailure classify_send_error(const boost::system::error_code& ec, bool body_failed) noexcept {
  if (body_failed) return ProxyFailure::ClientBodyRead;
  // Beast's own stream timeout and the system's connection timeout are different codes, so both
  // are tested.
  if (ec == boost::beast::error::timeout || ec == boost::system::errc::timed_out) return ProxyFailure::UpstreamTimeout;
  // Any other TLS error, like every other error, is a failure of the upstream.
  if (tls::peer_certificate_rejected(ec)) return ProxyFailure::CertRejected;
  return ProxyFailure::UpstreamFailure;
}

// This status also feeds the access log and, for the kinds without a certificate code, the JSON
// body, so a change here shows in all three.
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

// For the certificate kinds this code goes into the client's body as well as the log. For the
// other three, error_json passes on only the status.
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
  // These kinds are told apart by status alone: UpstreamTimeout passes 504 and UpstreamFailure
  // 502.
  return router_contract::redaction::proxy_error_json(static_cast<std::uint16_t>(failure_status(kind)));
}

// The cached body is copied into the response, so the table is left unchanged.
http::response<http::string_body> proxy_error_response(ProxyFailure kind) {
  return handlers::error_response(failure_status(kind), body_text(kind));
}

// Measures the same cached text that proxy_error_response sends, final newline included, so the
// logged byte count matches the body without a response being built.
std::uint64_t error_body_len(ProxyFailure kind) { return body_text(kind).size(); }

http::response<http::string_body> timeout_response() { return proxy_error_response(ProxyFailure::UpstreamTimeout); }

}  // namespace router_core::proxy
