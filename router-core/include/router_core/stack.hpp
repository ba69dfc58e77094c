// Readers for the PEM texts the transport is built from: certificate chains
// and trust roots, and the client's private key. They only unwrap PEM into
// DER; whether a certificate or key is usable is decided where it is loaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwheel/secret.hpp"

namespace router_core::stack {

// The DER of every "CERTIFICATE" block, in order; blocks of other types are
// skipped, and so is text between blocks. Nothing when a block is malformed
// (bad base64, no end line, headers on a certificate), when the text holds a
// NUL byte, or when there is no certificate at all.
[[nodiscard]] std::optional<std::vector<std::string>> parse_pem_certificates(std::string_view pem);

// The DER of the first private-key block: "PRIVATE KEY" (PKCS#8),
// "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1). Nothing when there
// is none, when any block of the text is malformed, or when the key block
// carries headers (a legacy encrypted key, whose body is not the key).
// "ENCRYPTED PRIVATE KEY" is not a key block here.
[[nodiscard]] std::optional<tarnwheel::SecretBuffer> parse_pem_private_key(std::string_view pem);

}  // namespace router_core::stack
