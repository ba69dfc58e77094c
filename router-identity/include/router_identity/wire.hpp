// The JSON records exchanged with the enrollment service and the relay: four
// requests (always written whole, in their declared key order) and five
// answers (read strictly; three of them are also kept in the state document).
// Every text field is a SecretBuffer: bodies carry verifiers, keys and
// signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "router_identity/json.hpp"
#include "router_identity/secret.hpp"

namespace router_identity::wire {

using json::field;
using json::Presence;

inline constexpr std::string_view protocol_version = "1";

struct NativeStart {
  SecretBuffer version{protocol_version};
  SecretBuffer csr_pem;
  SecretBuffer device_id;
  SecretBuffer device_kind;
  SecretBuffer device_label;
  SecretBuffer challenge;
  SecretBuffer challenge_method{"S256"};
  static constexpr auto json_fields() {
    return std::tuple{field("version", &NativeStart::version), field("csr_pem", &NativeStart::csr_pem),
                      field("device_id", &NativeStart::device_id), field("device_kind", &NativeStart::device_kind),
                      field("device_label", &NativeStart::device_label), field("challenge", &NativeStart::challenge),
                      field("challenge_method", &NativeStart::challenge_method)};
  }
};

struct NativeProof {
  SecretBuffer transaction;
  SecretBuffer verifier;
  static constexpr auto json_fields() {
    return std::tuple{field("transaction", &NativeProof::transaction), field("verifier", &NativeProof::verifier)};
  }
};

struct RenewalRequest {
  SecretBuffer version{protocol_version};
  SecretBuffer issuer_id;
  SecretBuffer serial;
  SecretBuffer operation_id;
  SecretBuffer csr_pem;
  std::int64_t timestamp = 0;
  SecretBuffer signature;
  static constexpr auto json_fields() {
    return std::tuple{field("version", &RenewalRequest::version), field("issuer_id", &RenewalRequest::issuer_id),
                      field("serial", &RenewalRequest::serial), field("operation_id", &RenewalRequest::operation_id),
                      field("csr_pem", &RenewalRequest::csr_pem), field("timestamp", &RenewalRequest::timestamp),
                      field("signature", &RenewalRequest::signature)};
  }
};

struct DeviceRevokeRequest {
  SecretBuffer version{protocol_version};
  SecretBuffer issuer_id;
  SecretBuffer serial;
  std::int64_t timestamp = 0;
  SecretBuffer signature;
  static constexpr auto json_fields() {
    return std::tuple{field("version", &DeviceRevokeRequest::version),
                      field("issuer_id", &DeviceRevokeRequest::issuer_id),
                      field("serial", &DeviceRevokeRequest::serial),
                      field("timestamp", &DeviceRevokeRequest::timestamp),
                      field("signature", &DeviceRevokeRequest::signature)};
  }
};

struct NativeStarted {
  SecretBuffer version;
  SecretBuffer transaction;
  SecretBuffer verification_uri;
  SecretBuffer short_code;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  SecretBuffer spki_digest;
  static constexpr auto json_fields() {
    return std::tuple{field("version", &NativeStarted::version), field("transaction", &NativeStarted::transaction),
                      field("verification_uri", &NativeStarted::verification_uri),
                      field("short_code", &NativeStarted::short_code),
                      field("expires_in", &NativeStarted::expires_in), field("interval", &NativeStarted::interval),
                      field("spki_digest", &NativeStarted::spki_digest)};
  }
  friend bool operator==(const NativeStarted&, const NativeStarted&) = default;
};

struct Identity {
  SecretBuffer version;
  SecretBuffer organization_id;
  std::int64_t policy_epoch = 0;
  SecretBuffer user_id;
  SecretBuffer device_id;
  static constexpr auto json_fields() {
    return std::tuple{field("version", &Identity::version), field("organization_id", &Identity::organization_id),
                      field("policy_epoch", &Identity::policy_epoch), field("user_id", &Identity::user_id),
                      field("device_id", &Identity::device_id)};
  }
  // All five fields, texts compared byte for byte.
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct IssuedCertificate {
  SecretBuffer issuer_id;
  SecretBuffer serial;
  SecretBuffer certificate_pem;
  SecretBuffer chain_pem;
  Identity identity;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  SecretBuffer spki_digest;
  static constexpr auto json_fields() {
    return std::tuple{field("issuer_id", &IssuedCertificate::issuer_id), field("serial", &IssuedCertificate::serial),
                      field("certificate_pem", &IssuedCertificate::certificate_pem),
                      field("chain_pem", &IssuedCertificate::chain_pem),
                      field("identity", &IssuedCertificate::identity),
                      field("not_before", &IssuedCertificate::not_before),
                      field("not_after", &IssuedCertificate::not_after),
                      field("spki_digest", &IssuedCertificate::spki_digest)};
  }
  friend bool operator==(const IssuedCertificate&, const IssuedCertificate&) = default;
};

struct NativeResult {
  SecretBuffer status;
  std::int64_t interval = 0;  // absent reads as 0; null is refused
  std::optional<IssuedCertificate> certificate;
  static constexpr auto json_fields() {
    return std::tuple{field("status", &NativeResult::status),
                      field("interval", &NativeResult::interval, Presence::Optional),
                      field("certificate", &NativeResult::certificate, Presence::Optional)};
  }
};

struct DeviceRevokeResult {
  SecretBuffer status;
  static constexpr auto json_fields() { return std::tuple{field("status", &DeviceRevokeResult::status)}; }
};

}  // namespace router_identity::wire
