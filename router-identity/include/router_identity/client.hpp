// The enrollment client: joins the identity store with the enrollment
// service. It runs the browser-approved login (connect, poll), reports the
// identity's state (status), renews and recovers certificates, gives the
// identity up (logout), works off the deactivation queues and, inside serve,
// keeps all of this going in the background (run_maintenance).
//
// The client keeps no state of its own: every operation reads the store
// again, and coordination with other processes goes through the store's lock
// and its generation counter. Store operations block: a client given a
// blocking executor (serve, whose loop serves other tasks) runs them there,
// while a one-shot command's client runs them in place, as its loop has
// nothing else to do, and sends only those a deadline races to a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "router_identity/error.hpp"
#include "router_identity/store.hpp"
#include "router_identity/transport.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/async.hpp"

namespace router_identity::client {

// Seconds since the Unix epoch; 0 when the wall clock reads before it.
using Clock = std::function<std::uint64_t()>;
[[nodiscard]] std::uint64_t system_clock_seconds() noexcept;

// The maintenance task's pause; replaced in tests so that no test waits.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// What login tells the enrollment service about this device.
inline constexpr std::string_view login_device_kind = store::linux_cli_kind;
inline constexpr std::string_view login_device_label = "TarnwheelRouter Linux";

inline constexpr std::chrono::seconds flush_budget{2};
inline constexpr std::int64_t revocation_grace_seconds = 2592000;
inline constexpr std::int64_t cancellation_retention_seconds = 2592600;
inline constexpr std::chrono::seconds login_poll_period{5};
inline constexpr std::chrono::seconds idle_period{30};
inline constexpr std::chrono::seconds backoff_cap{300};

enum class Phase : std::uint8_t {
  Rejected,
  ReauthRequired,
  Renewing,
  Authorizing,
  Expired,
  Connected,
  RevocationPending,
  Disconnected,
};

[[nodiscard]] constexpr std::string_view phase_word(Phase phase) noexcept {
  switch (phase) {
    case Phase::Rejected: return "rejected";
    case Phase::ReauthRequired: return "reauth_required";
    case Phase::Renewing: return "renewing";
    case Phase::Authorizing: return "authorizing";
    case Phase::Expired: return "expired";
    case Phase::Connected: return "connected";
    case Phase::RevocationPending: return "revocation_pending";
    case Phase::Disconnected: return "disconnected";
  }
  return "disconnected";  // unreachable: every phase is listed above
}

// The status object every identity command prints.
struct ConnectionSummary {
  std::uint64_t generation = 0;
  Phase phase = Phase::Disconnected;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> expires_at;
  bool revocation_pending = false;
  std::optional<std::string> error_code;

  // An object with all seven keys; absent values are null.
  [[nodiscard]] boost::json::value to_json() const;
  friend bool operator==(const ConnectionSummary&, const ConnectionSummary&) = default;
};

// The summary of one reading of the state at time now.
[[nodiscard]] ConnectionSummary summarize(const store::State& state, std::int64_t now);

// Delay after the failures-th consecutive failed maintenance step (1..6):
// 10, 20, 40, 80, 160, 300 seconds.
[[nodiscard]] std::chrono::seconds backoff_delay(unsigned failures) noexcept;

namespace detail {
template <class R>
boost::asio::awaitable<R> storage_result(boost::asio::awaitable<std::optional<R>> pending) {
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(IdentityError::StorageUnavailable);
  co_return std::move(*result);
}
}  // namespace detail

class NativeClient {
 public:
  // Production, for a one-shot command: the HTTPS backend for the compiled-in
  // service addresses, the system wall clock, and store operations in place
  // (see disk()). ServiceUnavailable when the backend cannot be built.
  [[nodiscard]] static std::expected<NativeClient, IdentityError> create(store::IdentityStore store,
                                                                         std::string_view relay_roots_pem);
  // The same, with every store operation on blocking (for serve, the blocking pool).
  [[nodiscard]] static std::expected<NativeClient, IdentityError> create(store::IdentityStore store,
                                                                         std::string_view relay_roots_pem,
                                                                         boost::asio::any_io_executor blocking);

  // Store operations in place, as create() without an executor.
  NativeClient(store::IdentityStore store, std::shared_ptr<WireBackend> backend, Clock clock);
  NativeClient(store::IdentityStore store, std::shared_ptr<WireBackend> backend, Clock clock,
               boost::asio::any_io_executor blocking);

  // Runs operation(store) on the blocking executor or, for a client without
  // one, in place on the awaiting thread; a task that throws or is dropped
  // gives StorageUnavailable. operation returns std::expected<T, IdentityError>.
  // Callers name a capturing lambda before the co_await: g++ 12 destroys a
  // closure or aggregate temporary inside a co_await expression twice.
  template <class Operation>
  [[nodiscard]] auto disk(Operation operation) const
      -> boost::asio::awaitable<std::invoke_result_t<Operation&, const store::IdentityStore&>> {
    using Result = std::invoke_result_t<Operation&, const store::IdentityStore&>;
    auto bound = [operation = std::move(operation), store = store_]() mutable { return operation(store); };
    if (!blocking_) return detail::storage_result<Result>(tarnwheel::async::on_caller(std::move(bound)));
    return detail::storage_result<Result>(tarnwheel::async::on_blocking(*blocking_, std::move(bound)));
  }

  // disk(), but never in place: for an operation raced against a deadline,
  // which must fire while the operation still waits for the lock. A client
  // without a blocking executor uses the one blocking thread, made on first use.
  template <class Operation>
  [[nodiscard]] auto disk_raced(Operation operation) const
      -> boost::asio::awaitable<std::invoke_result_t<Operation&, const store::IdentityStore&>> {
    using Result = std::invoke_result_t<Operation&, const store::IdentityStore&>;
    auto bound = [operation = std::move(operation), store = store_]() mutable { return operation(store); };
    return detail::storage_result<Result>(tarnwheel::async::on_blocking(raced_executor(), std::move(bound)));
  }

  template <class Response, class Request>
  [[nodiscard]] boost::asio::awaitable<std::expected<Response, IdentityError>> send(
      Endpoint endpoint, const Request& request,
      std::optional<store::ActiveIdentity> identity = std::nullopt) const {
    return client::send<Response>(*backend_, endpoint, request, std::move(identity));
  }

  // Records error's code as last_error when generation is still current and a
  // login or renewal is in progress. Every failure is swallowed.
  [[nodiscard]] boost::asio::awaitable<void> note_error(std::uint64_t generation, IdentityError error) const;

  [[nodiscard]] boost::asio::awaitable<std::expected<ConnectionSummary, IdentityError>> status() const;
  [[nodiscard]] boost::asio::awaitable<std::expected<wire::NativeStarted, IdentityError>> connect(
      std::string device_kind, std::string device_label) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<ConnectionSummary, IdentityError>> poll() const;

  [[nodiscard]] boost::asio::awaitable<std::expected<wire::IssuedCertificate, IdentityError>> recover(
      store::ActiveIdentity active, store::PendingRenewal renewal) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<ConnectionSummary, IdentityError>> renew() const;
  [[nodiscard]] boost::asio::awaitable<std::expected<ConnectionSummary, IdentityError>> logout() const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IdentityError>> flush_deactivations() const;

  // Repeats the maintenance step until the stop value changes; never fails.
  [[nodiscard]] boost::asio::awaitable<void> run_maintenance(tarnwheel::async::StopReceiver shutdown,
                                                           Sleeper sleeper = tarnwheel::async::sleep_for) const;

  // One maintenance step: the delay until the next one, or why it failed.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::chrono::seconds, IdentityError>> maintenance_step() const;

  [[nodiscard]] const store::IdentityStore& store() const noexcept { return store_; }

 private:
  [[nodiscard]] std::int64_t now() const;
  [[nodiscard]] boost::asio::any_io_executor raced_executor() const;
  // flush_deactivations, abandoned when it takes longer than flush_budget.
  [[nodiscard]] boost::asio::awaitable<void> bounded_flush() const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IdentityError>> cancel_logins(
      const std::vector<store::PendingIdentity>& cancellations) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IdentityError>> revoke_identities(
      const std::vector<store::RevokeTodo>& revocations) const;
  // Revokes, with its own key, a certificate issued for renewal operation_id
  // that the store refused to install, unless the store holds it after all.
  // Bounded by flush_budget; every failure is swallowed.
  [[nodiscard]] boost::asio::awaitable<void> revoke_uninstalled(store::ActiveIdentity issued,
                                                              tarnwheel::SecretBuffer operation_id) const;

  store::IdentityStore store_;
  std::shared_ptr<WireBackend> backend_;
  std::shared_ptr<const Clock> clock_;
  std::optional<boost::asio::any_io_executor> blocking_;  // none: store operations in place
};

}  // namespace router_identity::client
