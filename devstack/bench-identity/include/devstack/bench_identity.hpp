// A device identity for measuring the router beside other proxies. A fresh
// development client authority issues a certificate for a key the identity
// store made at the start of a login, and the one identity is written twice:
// as the PEM files the other proxies read, and as the router's stored state.
// So every proxy under test presents the very same chain.
//
// Development only: the authority is thrown away once it has issued.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace devstack::bench_identity {

enum class Error : std::uint8_t {
  Authority,  // the authority could not be made or did not issue
  Store,      // the identity store refused the login or the certificate
  Io,         // a PEM file could not be read or written
};

[[nodiscard]] std::string_view to_string(Error e) noexcept;

struct Made {
  std::string serial;
  std::int64_t not_after = 0;
};

// Writes into pki_dir, next to the server-root.pem already there:
// client-root.pem, client-int.pem, client-leaf.pem, client-chain.pem (leaf,
// then intermediate), s_time-ca.pem (server root, then client intermediate),
// and, mode 0600, client-leaf.key (PKCS#8) and client-combined.pem (leaf,
// intermediate, key). Logs the same identity in to data_dir's store. The
// certificate is valid from a minute before now for the thirty days the
// store accepts.
[[nodiscard]] std::expected<Made, Error> make(const std::filesystem::path& pki_dir,
                                              const std::filesystem::path& data_dir, std::int64_t now);

}  // namespace devstack::bench_identity
