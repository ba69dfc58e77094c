// All cryptography of the device identity: the device key with its
// certification request and digests, the validator that decides which issued
// certificate may be presented, and the small encoders the records use.
// Every failure is an IdentityError; key material stays in SecretBuffer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <openssl/x509v3.h>  // EXTENDED_KEY_USAGE

#include "router_identity/error.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/secret.hpp"

namespace router_identity::crypto {

// A device key: stored in the state document, presented as the TLS client key.
struct DeviceKey {
  tarnwheel::SecretBuffer private_key_pem;  // unencrypted PKCS#8 PEM, ECDSA P-256
  tarnwheel::SecretBuffer csr_pem;          // PKCS#10 request for that key
  tarnwheel::SecretBuffer csr_digest;       // digest of the request's DER
  tarnwheel::SecretBuffer spki_digest;      // digest of the SubjectPublicKeyInfo DER: the key's identity
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("private_key_pem", &DeviceKey::private_key_pem),
                      field("csr_pem", &DeviceKey::csr_pem), field("csr_digest", &DeviceKey::csr_digest),
                      field("spki_digest", &DeviceKey::spki_digest)};
  }
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;

  [[nodiscard]] static std::expected<DeviceKey, IdentityError> generate();
  [[nodiscard]] static std::expected<void, IdentityError> validate(const DeviceKey& key);
  // DER ECDSA-SHA256 signature over message, as base64url without padding.
  [[nodiscard]] static std::expected<tarnwheel::SecretBuffer, IdentityError> sign(const DeviceKey& key,
                                                                                  std::string_view message);
};

// Holds the client-certificate root as the only trust anchor. Copies share
// the parsed root and a small record of chains already accepted: the store
// validates the same active certificate on every proxied request, and only
// the time-dependent checks need repeating for it.
class IdentityTrust {
 public:
  // Parses the root now: CertificateInvalid unless root_pem holds exactly one
  // certificate that can anchor a path.
  [[nodiscard]] static std::expected<IdentityTrust, IdentityError> create(std::string_view root_pem);
  // Parses the root on the first validation, so a command that finds no
  // certificate never pays for it. A root that create() would refuse makes
  // every validation fail with the error create() gives.
  [[nodiscard]] static IdentityTrust deferred(std::string_view root_pem);

  // Decides whether certificate may be (or stay) the device's certificate for
  // key at time now; expected, when given, must equal the carried identity.
  [[nodiscard]] std::expected<void, IdentityError> validate(const wire::IssuedCertificate& certificate,
                                                            const DeviceKey& key,
                                                            const std::optional<wire::Identity>& expected,
                                                            std::int64_t now) const;

  [[nodiscard]] std::string_view root_pem() const noexcept;

 private:
  struct Shared;
  explicit IdentityTrust(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The parts of validate, each giving CertificateInvalid. The record alone:
  // sizes, identity, validity at now, and the expected identity.
  [[nodiscard]] static std::expected<void, IdentityError> check_record(const wire::IssuedCertificate& certificate,
                                                                       const std::optional<wire::Identity>& expected,
                                                                       std::int64_t now);
  // The chain's DER (intermediate, root): the root is ours, the record names
  // the intermediate, and the intermediate may issue only client leaves
  // that end before it and the root do.
  [[nodiscard]] std::expected<tarnwheel::openssl::x509_ptr, IdentityError> check_intermediate(
      const std::vector<std::string>& chain, const wire::IssuedCertificate& certificate) const;
  // The leaf's DER: a client-only end entity that agrees with the record in
  // validity, serial, key and carried identity, and is for key.
  [[nodiscard]] static std::expected<tarnwheel::openssl::x509_ptr, IdentityError> check_leaf(
      std::string_view leaf_der, const wire::IssuedCertificate& certificate, const DeviceKey& key);
  // The path from leaf through intermediate to the root, verified at now.
  [[nodiscard]] std::expected<void, IdentityError> check_path(X509& leaf, X509& intermediate, std::int64_t now) const;

  std::shared_ptr<Shared> shared_;
};

// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string digest(std::string_view bytes);

// 32 random bytes as 43 characters of base64url: the login proof secret.
[[nodiscard]] std::expected<tarnwheel::SecretBuffer, IdentityError> verifier();

// base64url without padding of SHA-256 of the verifier text.
[[nodiscard]] std::string challenge(std::string_view verifier);

[[nodiscard]] bool stable_id(std::string_view text) noexcept;

// True when the extension names client authentication and nothing else.
[[nodiscard]] bool client_only(const EXTENDED_KEY_USAGE& extended_key_usage) noexcept;

// base64url (RFC 4648 section 5) without padding.
[[nodiscard]] tarnwheel::SecretBuffer base64url_encode(std::string_view bytes);
// Only the canonical encoding decodes; anything else is nullopt.
[[nodiscard]] std::optional<tarnwheel::SecretBuffer> base64url_decode(std::string_view text);

// A random version-4 UUID, lower-case hyphenated.
[[nodiscard]] std::expected<std::string, IdentityError> new_uuid();
// True when text is a UUID of version 4 (lower-case hyphenated is the form written).
[[nodiscard]] bool is_uuid_v4(std::string_view text) noexcept;

}  // namespace router_identity::crypto
