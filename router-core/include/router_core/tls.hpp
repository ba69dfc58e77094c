// The failure kinds of the upstream transport and the reverse proxy, and the
// reading of a TLS error as the upstream's verdict on our client certificate.
// An upstream that refuses the certificate says so with one of a few TLS
// alerts; every other alert, and every error we raise ourselves, is an
// ordinary connection failure.
#pragma once

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace router_core::tls {

// How one proxied request failed. The values are fixed: the first four share
// their values with ConnectFailure.
enum class ProxyFailure : std::uint8_t {
  CertRequired = 0,            // no active identity
  CertExpired = 1,             // the identity needs a new login
  CertRejected = 2,            // refused locally or by the upstream
  CertServiceUnavailable = 3,  // the identity store or the certificate machinery failed
  ClientBodyRead = 4,          // the local client's request body could not be read
  UpstreamTimeout = 5,
  UpstreamFailure = 6,
};

// How opening one upstream connection failed.
enum class ConnectFailure : std::uint8_t {
  CertRequired = 0,
  CertExpired = 1,
  CertRejected = 2,  // also a handshake refused with a rejection alert
  CertServiceUnavailable = 3,
  InvalidTarget = 4,  // no usable host in the upstream URI
  ConnectFailed = 5,  // resolution, TCP, TLS or HTTP handshake
};

// The certificate kinds keep their names; both network kinds become
// UpstreamFailure.
[[nodiscard]] constexpr ProxyFailure to_proxy_failure(ConnectFailure failure) noexcept {
  switch (failure) {
    case ConnectFailure::CertRequired:
      return ProxyFailure::CertRequired;
    case ConnectFailure::CertExpired:
      return ProxyFailure::CertExpired;
    case ConnectFailure::CertRejected:
      return ProxyFailure::CertRejected;
    case ConnectFailure::CertServiceUnavailable:
      return ProxyFailure::CertServiceUnavailable;
    case ConnectFailure::InvalidTarget:
    case ConnectFailure::ConnectFailed:
      return ProxyFailure::UpstreamFailure;
  }
  return ProxyFailure::UpstreamFailure;  // unreachable: every kind is listed above
}

// bad_certificate (42), unsupported_certificate (43), certificate_revoked
// (44), certificate_expired (45), certificate_unknown (46), unknown_ca (48),
// access_denied (49), decrypt_error (51) and certificate_required (116).
[[nodiscard]] constexpr bool is_rejection_alert(std::uint8_t description) noexcept {
  switch (description) {
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 48:
    case 49:
    case 51:
    case 116:
      return true;
    default:
      return false;
  }
}

// True when ec is an OpenSSL error of Asio's SSL category (the value is the
// packed error Asio took from the OpenSSL error queue) whose reason is an
// alert *received* from the peer with a description in the rejection set.
// Alerts we send ourselves carry other reasons and never count.
[[nodiscard]] bool peer_certificate_rejected(const boost::system::error_code& ec) noexcept;

}  // namespace router_core::tls
