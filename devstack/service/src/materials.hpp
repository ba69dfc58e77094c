// The key material the stack keeps in its state directory: the server root
// with a fresh server certificate for each run, and the client authority.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "devstack/ca.hpp"
#include "devstack/service.hpp"
#include "tarnwheel/secret.hpp"

namespace devstack::service::detail {

inline constexpr std::string_view server_root_file = "server-root.pem";
inline constexpr std::string_view server_root_key_file = "server-root-key.pem";
inline constexpr std::string_view client_root_file = "client-root.pem";
inline constexpr std::string_view client_ca_dir = "client-ca";

// What both HTTPS servers present: a leaf for 127.0.0.1 and localhost.
struct ServerIdentity {
  std::string chain_pem;  // leaf, then the server root
  tarnwheel::SecretBuffer key_pem;
  std::string root_pem;
};

struct Materials {
  ServerIdentity server;
  ca::Authority client;
};

// Loads the authorities from dir, creating what is missing. A half-present
// authority is an error rather than replaced, so keys a router was built
// against are never lost.
[[nodiscard]] std::expected<Materials, Error> load_or_create(const std::filesystem::path& dir, std::int64_t now);

}  // namespace devstack::service::detail
