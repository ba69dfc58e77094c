// The development stack: an enrollment service, a relay and a control
// interface in one process, all on loopback, for demos and end-to-end tests
// of the router. Never for production: state lives in memory, approvals come
// from a control port, and the certificate authority keeps its keys in plain
// files in the state directory.
//
// The state directory keeps the server and client authorities between runs,
// so a router built against its roots keeps working after a restart. It holds
// "server-root.pem" (trust root of both HTTPS servers) and "client-root.pem"
// (root of the client certificates) for the router's build, and the client
// authority itself in "client-ca/" (devstack/ca.hpp loads it), so tests can
// issue their own client certificates.
//
// The relay renews certificates; every other request it records and answers
// as the control port scripts, as the router's test upstream (README, "The
// reference service").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace devstack::service {

inline constexpr std::uint16_t default_enroll_port = 18443;
inline constexpr std::uint16_t default_relay_port = 18444;
inline constexpr std::uint16_t default_control_port = 18480;
inline constexpr std::int64_t default_leaf_validity_seconds = 2592000;

struct Options {
  std::filesystem::path state_dir;
  std::uint16_t enroll_port = default_enroll_port;  // 0 picks a free port
  std::uint16_t relay_port = default_relay_port;
  std::uint16_t control_port = default_control_port;
  bool auto_approve = false;
  std::int64_t leaf_validity_seconds = default_leaf_validity_seconds;  // 1 to 2,592,000
  bool stop_on_signals = false;  // SIGINT and SIGTERM end run()
};

enum class Error : std::uint8_t {
  StateDirectory,  // the state directory or a file in it cannot be used
  Certificates,    // stored keys or certificates are damaged, or making them failed
  Listen,          // a port could not be bound
};

[[nodiscard]] std::string_view to_string(Error e) noexcept;

// Where the three servers listen: https origins without a trailing slash for
// the enrollment service and the relay, an http origin for the control port.
struct Addresses {
  std::string enroll_url;
  std::string relay_url;
  std::string control_url;
};

// Creates what is missing of both authorities in dir, without serving.
[[nodiscard]] std::expected<void, Error> prepare_state(const std::filesystem::path& dir);

class Devstack {
 public:
  // Loads or creates the authorities in the state directory and binds the
  // three listeners; nothing is served until run().
  [[nodiscard]] static std::expected<std::unique_ptr<Devstack>, Error> create(const Options& options);

  Devstack(const Devstack&) = delete;
  Devstack& operator=(const Devstack&) = delete;
  ~Devstack();

  [[nodiscard]] const Addresses& addresses() const noexcept;
  // Serves on the calling thread until stop().
  void run();
  // Safe from any thread; run() returns soon after. Destroy the stack only
  // once run() has returned.
  void stop();

 private:
  struct Impl;
  explicit Devstack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devstack::service
