// IdentityError: the error kinds of the device identity, shared by the store,
// the enrollment client, the router's transport and the front end. A kind
// carries no text; code() is what users see and what the state keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace router_identity {

enum class IdentityError : std::uint8_t {
  StorageUnavailable,
  StateInvalid,
  Busy,
  OperationConflict,
  CertificateInvalid,
  ServiceUnavailable,
  ReauthRequired,
  CertificateRejected,
};

[[nodiscard]] constexpr std::string_view code(IdentityError e) noexcept {
  switch (e) {
    case IdentityError::StorageUnavailable: return "IDENTITY_STORAGE_UNAVAILABLE";
    case IdentityError::StateInvalid: return "IDENTITY_STATE_INVALID";
    case IdentityError::Busy: return "IDENTITY_BUSY";
    case IdentityError::OperationConflict: return "CERT_OPERATION_CONFLICT";
    case IdentityError::CertificateInvalid: return "CLIENT_CERT_REJECTED";
    case IdentityError::ServiceUnavailable: return "CERT_SERVICE_UNAVAILABLE";
    case IdentityError::ReauthRequired: return "CERT_REAUTH_REQUIRED";
    case IdentityError::CertificateRejected: return "CLIENT_CERT_REJECTED";
  }
  return "IDENTITY_STATE_INVALID";  // unreachable: every kind is listed above
}

// True for exactly the seven codes a state document may keep in last_error.
[[nodiscard]] constexpr bool is_error_code(std::string_view text) noexcept {
  for (auto e : {IdentityError::StorageUnavailable, IdentityError::StateInvalid, IdentityError::Busy,
                 IdentityError::OperationConflict, IdentityError::CertificateInvalid,
                 IdentityError::ServiceUnavailable, IdentityError::ReauthRequired}) {
    if (code(e) == text) return true;
  }
  return false;
}

}  // namespace router_identity
