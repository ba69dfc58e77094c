// The JSON records exchanged with the enrollment service and the relay: four
// requests (always written whole, in their declared key order) and five
// answers (read strictly; three of them are also kept in the state document).
// Every text field is a SecretBuffer: bodies carry verifiers, keys and
// signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "tarnwheel/json.hpp"
#include "tarnwheel/secret.hpp"

namespace router_identity::wire {

// Default of the version member in three of the four requests. The answer records give their
// version no default, so what they hold is what the service sent, and checking it is left to the
// code that receives them.
inline constexpr std::string_view protocol_version = "1";

// Built by store::PendingIdentity::request. Version and challenge_method start out filled in, so
// the builder has five fields left to set.
struct NativeStart {
  tarnwheel::SecretBuffer version{protocol_version};
  tarnwheel::SecretBuffer csr_pem;
  tarnwheel::SecretBuffer device_id;
  tarnwheel::SecretBuffer device_kind;
  tarnwheel::SecretBuffer device_label;
  tarnwheel::SecretBuffer challenge;
  // The PKCE name for a challenge derived from the SHA-256 of the verifier. The verifier itself is
  // not in this record; it travels in NativeProof.
  tarnwheel::SecretBuffer challenge_method{"S256"};
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    // This tuple, not the member list, tells the JSON layer what to write and in which order. A
    // member added above but not here compiles and is silently left out of the body.
    return std::tuple{field("version", &NativeStart::version), field("csr_pem", &NativeStart::csr_pem),
                      field("device_id", &NativeStart::device_id), field("device_kind", &NativeStart::device_kind),
                      field("device_label", &NativeStart::device_label), field("challenge", &NativeStart::challenge),
                      field("challenge_method", &NativeStart::challenge_method)};
  }
};

struct NativeProof {
  tarnwheel::SecretBuffer transaction;
  tarnwheel::SecretBuffer verifier;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("transaction", &NativeProof::transaction), field("verifier", &NativeProof::verifier)};
  }
};

// client::renewal_request fills this for both Renew and Recover. The mode is not a field: it
// enters only the signed text, as do the origins, so a signature made for one mode does not fit
// the other.
struct RenewalRequest {
  tarnwheel::SecretBuffer version{protocol_version};
  tarnwheel::SecretBuffer issuer_id;
  tarnwheel::SecretBuffer serial;
  tarnwheel::SecretBuffer operation_id;
  tarnwheel::SecretBuffer csr_pem;
  // Goes into the signed text as well, so it must not be changed once signature is set.
  std::int64_t timestamp = 0;
  // Made with the key of the current certificate, while csr_pem is for the new key.
  tarnwheel::SecretBuffer signature;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("version", &RenewalRequest::version), field("issuer_id", &RenewalRequest::issuer_id),
                      field("serial", &RenewalRequest::serial), field("operation_id", &RenewalRequest::operation_id),
                      field("csr_pem", &RenewalRequest::csr_pem), field("timestamp", &RenewalRequest::timestamp),
                      field("signature", &RenewalRequest::signature)};
  }
};

// The certificate is named by issuer_id and serial alone, and the signature comes from that same
// certificate's key.
struct DeviceRevokeRequest {
  tarnwheel::SecretBuffer version{protocol_version};
  tarnwheel::SecretBuffer issuer_id;
  tarnwheel::SecretBuffer serial;
  std::int64_t timestamp = 0;
  tarnwheel::SecretBuffer signature;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("version", &DeviceRevokeRequest::version),
                      field("issuer_id", &DeviceRevokeRequest::issuer_id),
                      field("serial", &DeviceRevokeRequest::serial),
                      field("timestamp", &DeviceRevokeRequest::timestamp),
                      field("signature", &DeviceRevokeRequest::signature)};
  }
};

// Also stored as PendingIdentity::started, so a renamed key, or a new one not marked Optional,
// makes state documents already on disk fail to decode.
struct NativeStarted {
  tarnwheel::SecretBuffer version;
  tarnwheel::SecretBuffer transaction;
  tarnwheel::SecretBuffer verification_uri;
  tarnwheel::SecretBuffer short_code;
  // A span; the record holds no moment to count it from.
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  tarnwheel::SecretBuffer spki_digest;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("version", &NativeStarted::version), field("transaction", &NativeStarted::transaction),
                      field("verification_uri", &NativeStarted::verification_uri),
                      field("short_code", &NativeStarted::short_code),
                      field("expires_in", &NativeStarted::expires_in), field("interval", &NativeStarted::interval),
                      field("spki_digest", &NativeStarted::spki_digest)};
  }
  // The defaulted comparisons of PendingIdentity and State rest on this one.
  friend bool operator==(const NativeStarted&, const NativeStarted&) = default;
};

struct Identity {
  tarnwheel::SecretBuffer version;
  tarnwheel::SecretBuffer organization_id;
  std::int64_t policy_epoch = 0;
  tarnwheel::SecretBuffer user_id;
  tarnwheel::SecretBuffer device_id;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("version", &Identity::version), field("organization_id", &Identity::organization_id),
                      field("policy_epoch", &Identity::policy_epoch), field("user_id", &Identity::user_id),
                      field("device_id", &Identity::device_id)};
  }
  // All five fields, texts compared byte for byte.
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Kept in the state document inside ActiveIdentity, so its keys are a storage format as well as a
// wire format.
struct IssuedCertificate {
  tarnwheel::SecretBuffer issuer_id;
  tarnwheel::SecretBuffer serial;
  tarnwheel::SecretBuffer certificate_pem;
  tarnwheel::SecretBuffer chain_pem;
  Identity identity;
  // store::stored_check_time picks its moment from this record, inside the validity period, so
  // these bounds matter even after expiry.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  tarnwheel::SecretBuffer spki_digest;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("issuer_id", &IssuedCertificate::issuer_id), field("serial", &IssuedCertificate::serial),
                      field("certificate_pem", &IssuedCertificate::certificate_pem),
                      field("chain_pem", &IssuedCertificate::chain_pem),
                      field("identity", &IssuedCertificate::identity),
                      field("not_before", &IssuedCertificate::not_before),
                      field("not_after", &IssuedCertificate::not_after),
                      field("spki_digest", &IssuedCertificate::spki_digest)};
  }
  // Compares the PEM texts too: the same certificate with different line breaks counts as
  // different.
  friend bool operator==(const IssuedCertificate&, const IssuedCertificate&) = default;
};

// Nothing here ties status to certificate, so a reader has to check both.
struct NativeResult {
  tarnwheel::SecretBuffer status;
  std::int64_t interval = 0;  // absent reads as 0; null is refused
  std::optional<IssuedCertificate> certificate;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    using tarnwheel::json::Presence;
    // With interval absent the member stays 0, which a caller cannot tell from a 0 that was sent.
    return std::tuple{field("status", &NativeResult::status),
                      field("interval", &NativeResult::interval, Presence::Optional),
                      field("certificate", &NativeResult::certificate, Presence::Optional)};
  }
};

// client::read_reply needs exactly this record even on a 200; an empty body gives
// CertificateInvalid.
struct DeviceRevokeResult {
  tarnwheel::SecretBuffer status;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("status", &DeviceRevokeResult::status)};
  }
};

}  // namespace router_identity::wire
