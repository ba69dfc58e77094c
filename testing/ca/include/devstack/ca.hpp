// The development certificate authority: a client root shaped like the
// production one, an intermediate below it, and leaf certificates issued for
// a device's certification request, returned as the enrollment service would
// answer them. It can also issue certificates with one deliberate defect each,
// so tests can show that the device refuses every kind of bad certificate.
//
// Not for production use: the keys live in plain PEM files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "tarnwheel/json.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/secret.hpp"

namespace devstack::ca {

enum class Error : std::uint8_t {
  Crypto,           // key generation, signing or encoding failed
  InvalidRequest,   // the request does not parse, is not P-256 or its signature fails
  InvalidValidity,  // not_after is not after not_before
  InvalidMaterial,  // stored keys and certificates do not parse or do not belong together
  Io,               // a file could not be read or written
};

[[nodiscard]] std::string_view to_string(Error e) noexcept;

// One deliberate fault in an issued certificate, its chain or its record
// (and two unusual but valid serials).
enum class Defect : std::uint8_t {
  None,
  // Leaf extensions.
  LeafServerAuth,          // extended key usage: client and server authentication
  LeafExtraPurpose,        // extended key usage: client authentication and a private purpose
  LeafAnyPurpose,          // extended key usage: client authentication and "any"
  LeafNoExtendedKeyUsage,  // no extended-key-usage extension
  LeafWrongKeyUsage,       // digital signature and key encipherment
  LeafNoKeyUsage,          // no key-usage extension
  LeafIsCa,                // basic constraints CA true
  LeafNoBasicConstraints,  // no basic-constraints extension
  // Leaf subject alternative name.
  LeafTwoNames,          // the identity URI twice
  LeafNameNotUri,        // one DNS name instead of the URI
  LeafWrongUriPrefix,    // "...:identity:v2:" instead of v1
  IdentityExtraKey,      // identity JSON with one more key
  IdentityNotBase64url,  // standard base64 with padding
  IdentityMismatch,      // the URI carries another user than the record
  // Leaf validity, serial and signature.
  ThirtyOneDays,         // not_after moved to not_before + 31 days, in leaf and record
  SerialPaddedZero,      // serial DER content 00 0a 1b (not minimal DER), record serial "a1b"
  LeafSignedByOtherKey,  // signed by a key that is not the intermediate's
  // Intermediate and root.
  IntermediatePathLength1,
  IntermediateNoPathLength,
  IntermediateWrongKeyUsage,      // certificate signing only
  IntermediateServerAuth,         // extended key usage: client and server authentication
  IntermediateExpiresBeforeLeaf,  // notAfter one second before the leaf's
  RootExpiresBeforeLeaf,          // chain ends in a copy of the root (same key) expiring early
  ForeignRoot,                    // chain ends in another root with another key
  AlteredRoot,                    // chain ends in a root with the same key and name, another serial
  // The record disagrees with the leaf.
  RecordNotBefore,
  RecordNotAfter,
  RecordIssuerId,
  RecordSerial,  // the right serial with a leading "0"
  RecordSpkiDigest,
  // Not faults: serials whose text drops zeros, which a device must still accept.
  SerialSignByte,  // serial 0x8a1b: DER content 00 8a 1b, record serial "8a1b"
  SerialZeroNibble,  // serial 0x0a1b: DER content 0a 1b, record serial "a1b"
};

// The identity a certificate carries in its name, as the enrollment service
// records it. The authority keeps its own account of the records rather than
// the device's, so that each side checks the other.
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
  friend bool operator==(const Identity&, const Identity&) = default;
};

// An issued certificate with the record the enrollment service answers.
struct IssuedCertificate {
  tarnwheel::SecretBuffer issuer_id;
  tarnwheel::SecretBuffer serial;
  tarnwheel::SecretBuffer certificate_pem;
  tarnwheel::SecretBuffer chain_pem;
  Identity identity;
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
  friend bool operator==(const IssuedCertificate&, const IssuedCertificate&) = default;
};

// The authority's keys and certificates as PEM texts.
struct Materials {
  tarnwheel::SecretBuffer root_key_pem;
  std::string root_certificate_pem;
  tarnwheel::SecretBuffer intermediate_key_pem;
  std::string intermediate_certificate_pem;
};

// A TLS server certificate, for tests of clients that take an authority's
// root as their server anchor.
struct ServerCertificate {
  std::string chain_pem;  // the leaf, then the root
  tarnwheel::SecretBuffer key_pem;
};

class Authority {
 public:
  // New P-256 keys; the root is valid for ten years and the intermediate for
  // five, both from not_before (Unix seconds).
  [[nodiscard]] static std::expected<Authority, Error> create(std::int64_t not_before);
  // Checks that every key matches its certificate and the root signed the intermediate.
  [[nodiscard]] static std::expected<Authority, Error> import(const Materials& materials);

  // Files in dir: "root-key.pem", "root-cert.pem", "intermediate-key.pem",
  // "intermediate-cert.pem". save creates dir (mode 0700) when missing and
  // replaces each file atomically with mode 0600.
  [[nodiscard]] static std::expected<Authority, Error> load(const std::filesystem::path& dir);
  [[nodiscard]] std::expected<void, Error> save(const std::filesystem::path& dir) const;

  [[nodiscard]] std::expected<Materials, Error> materials() const;
  [[nodiscard]] const std::string& root_pem() const noexcept { return root_pem_; }
  [[nodiscard]] const std::string& intermediate_pem() const noexcept { return intermediate_pem_; }

  // A leaf for the key of csr_pem (its signature is verified) naming identity,
  // valid from not_before to not_after, with the record the service answers.
  [[nodiscard]] std::expected<IssuedCertificate, Error> issue(std::string_view csr_pem, const Identity& identity,
                                                              std::int64_t not_before, std::int64_t not_after,
                                                              Defect defect = Defect::None) const;

  // A leaf for server authentication with a fresh P-256 key, signed by the
  // root itself (the intermediate is for client certificates only), naming
  // each of hosts: an IP address where one parses, a DNS name otherwise.
  [[nodiscard]] std::expected<ServerCertificate, Error> issue_server(std::span<const std::string_view> hosts,
                                                                     std::int64_t not_before,
                                                                     std::int64_t not_after) const;

 private:
  Authority() = default;

  tarnwheel::openssl::evp_pkey_ptr root_key_;
  tarnwheel::openssl::x509_ptr root_;
  tarnwheel::openssl::evp_pkey_ptr intermediate_key_;
  tarnwheel::openssl::x509_ptr intermediate_;
  std::string root_pem_;
  std::string intermediate_pem_;
};

// A fresh P-256 device key and its certification request, made without the
// device's own code so the two can check each other.
struct DeviceRequest {
  tarnwheel::SecretBuffer private_key_pem;
  std::string csr_pem;
};
[[nodiscard]] std::expected<DeviceRequest, Error> make_device_request();

// Seed inputs for the fuzz targets, written into dir (created if missing):
// "issued_certificate.json", "native_result_issued.json",
// "native_result_pending.json" and "native_started.json".
[[nodiscard]] std::expected<void, Error> write_seed_corpus(const std::filesystem::path& dir);

}  // namespace devstack::ca
