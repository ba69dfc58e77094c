// Reading what devices send: certification requests, presented leaves and
// signatures over the signed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "devstack/ca.hpp"
#include "tarnwheel/openssl.hpp"

namespace devstack::service::detail {

inline constexpr std::size_t max_csr_bytes = 8192;

struct CsrFacts {
  std::string csr_digest;   // of the request's DER
  std::string spki_digest;  // of its SubjectPublicKeyInfo DER
};

// A single PEM request for a P-256 key whose own signature verifies.
[[nodiscard]] std::optional<CsrFacts> inspect_csr(std::string_view pem);

[[nodiscard]] std::string der_digest(const X509& cert);

// The Identity carried in the leaf's identity URI, read strictly.
[[nodiscard]] std::optional<ca::Identity> identity_of(const X509& leaf);

// signature: base64url without padding of a DER ECDSA-SHA256 signature.
[[nodiscard]] bool verify_signature(EVP_PKEY& key, std::string_view message, std::string_view signature);

}  // namespace devstack::service::detail
