// Certificates and keys, read the same way by every part of the program and
// by the development stack: PEM texts strictly (every section must be well
// formed, whatever it holds), DER exactly (a trailing byte would let two
// different texts stand for one certificate or key), the serial number as
// the enrollment records write it, and the URI in which a device certificate
// carries its identity. Nothing here ever asks for a passphrase, and no
// OpenSSL error outlives a call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwheel/openssl.hpp"

namespace tarnwheel::x509 {

// The one subject alternative name of a device certificate is this prefix
// followed by base64url of the identity's JSON.
inline constexpr std::string_view identity_uri_prefix = "urn:tarnwheel:router:identity:v1:";

// No PEM text this program reads is longer.
inline constexpr std::size_t max_pem_bytes = 32768;

// The DER of every CERTIFICATE section of pem, in order; other sections and
// text around them are skipped, so a text without one gives an empty list.
// Nothing when pem is longer than max_pem_bytes or holds a NUL byte (OpenSSL
// reads lines as C strings), when any section is malformed, or when a
// certificate section is empty or carries headers.
[[nodiscard]] std::optional<std::vector<std::string>> certificate_ders(std::string_view pem);

// The same certificates parsed, each one exactly as parse_certificate does.
[[nodiscard]] std::optional<std::vector<openssl::x509_ptr>> certificates(std::string_view pem);

// The certificate of a text that holds exactly one (a file with one
// certificate, not a chain); null otherwise.
[[nodiscard]] openssl::x509_ptr certificate(std::string_view pem);

// der holding exactly one certificate; null when it does not parse or when
// any byte follows the certificate.
[[nodiscard]] openssl::x509_ptr parse_certificate(std::string_view der);

// The key of the first private-key section of pem: "PRIVATE KEY" (PKCS#8),
// "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1). Null when there is
// none, when pem is refused as certificate_ders refuses it, when the key
// section carries headers (a legacy encrypted key), or when its DER is not
// exactly one key. "ENCRYPTED PRIVATE KEY" is not a key section here.
[[nodiscard]] openssl::evp_pkey_ptr private_key(std::string_view pem);

// Lower-case hexadecimal of the serial number's DER content octets with the
// leading zeros dropped, as the records carry it: content 00 8a 1b gives
// "8a1b", 0a 1b gives "a1b". Empty when the serial is zero or cannot be
// encoded.
[[nodiscard]] std::string serial_text(const X509& certificate);

}  // namespace tarnwheel::x509
