// Stand-in for the shared TLS client (tarnwheel/tls_client.hpp) until it is
// in this branch: the same names and meaning, only what the transport uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "tarnwheel/openssl.hpp"

namespace router_core::detail::tls_client {

enum class Error : std::uint8_t { InvalidMaterial, Library, Unreachable };

struct Target {
  std::string host;  // no brackets
  std::string port;
  std::string authority;
  bool is_address = false;
};

enum class MinVersion : std::uint8_t { Tls12, Tls13 };

struct ClientIdentity {
  std::vector<tarnwheel::openssl::x509_ptr> chain;
  tarnwheel::openssl::evp_pkey_ptr key;
};

struct ContextOptions {
  MinVersion min_version = MinVersion::Tls12;
  bool system_anchors = true;
  std::span<const tarnwheel::openssl::x509_ptr> anchors;
  const ClientIdentity* identity = nullptr;
};

[[nodiscard]] std::expected<tarnwheel::openssl::ssl_ctx_ptr, Error> make_context(const ContextOptions& options);

[[nodiscard]] bool expect_peer(SSL& ssl, const Target& target);

}  // namespace router_core::detail::tls_client
