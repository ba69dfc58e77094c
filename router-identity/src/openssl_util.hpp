// Small pieces shared by the crypto sources: failure reporting that leaves no
// OpenSSL error behind, and bounded DER parsing.
#pragma once

#include <climits>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <openssl/err.h>

#include "router_identity/error.hpp"
#include "tarnwheel/openssl.hpp"

namespace router_identity::crypto::detail {

// Every failure path goes through here, so no OpenSSL error outlives the call
// that caused it and surfaces later in an unrelated one.
[[nodiscard]] inline std::unexpected<IdentityError> fail(IdentityError e) noexcept {
  ERR_clear_error();
  return std::unexpected(e);
}

// SHA-256, fetched once: an implicit fetch on every digest takes the
// provider store's locks each time.
[[nodiscard]] const EVP_MD* sha256_md() noexcept;

[[nodiscard]] inline const unsigned char* bytes_of(std::string_view s) noexcept {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Parses DER with d2i and insists that every byte was used, as
// tarnwheel::x509::parse_certificate does for certificates.
[[nodiscard]] inline tarnwheel::openssl::x509_req_ptr parse_x509_req(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const unsigned char* p = bytes_of(der);
  tarnwheel::openssl::x509_req_ptr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req || p != bytes_of(der) + der.size()) return nullptr;
  return req;
}

// DER of an object through its i2d function; empty when encoding fails.
template <class T, class F>
[[nodiscard]] std::string to_der(const T* object, F i2d) {
  unsigned char* out = nullptr;
  const int n = i2d(object, &out);
  if (n <= 0) return {};
  tarnwheel::openssl::bytes_ptr owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace router_identity::crypto::detail
