// Keeping an enrolled device healthy: renewal with recovery of interrupted
// attempts, logout, the deactivation queues and the background loop of serve.
#include "router_identity/client.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/rand.h>

namespace router_identity::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using store::ActiveIdentity;
using store::IdentityStore;
using store::PendingIdentity;
using store::RevokeTodo;
using store::saturating_add;
using store::State;
using tarnwheel::SecretBuffer;
using tarnwheel::async::sleep_for;
using tarnwheel::async::StopReceiver;

namespace {

bool closes_login(std::string_view status) {
  return status == "cancelled" || status == "expired" || status == "revoked";
}

// 0 to 999 ms from the OS random source; a failed draw leaves zeros.
std::chrono::milliseconds jitter() {
  std::array<unsigned char, 2> bytes{};
  (void)RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::uint16_t r = 0;
  std::memcpy(&r, bytes.data(), sizeof r);
  return std::chrono::milliseconds{r % 1000};
}

}  // namespace

asio::awaitable<std::expected<wire::IssuedCertificate, IdentityError>> NativeClient::recover(
    ActiveIdentity active, store::PendingRenewal renewal) const {
  auto request = renewal_request(active, renewal, RenewalMode::Recover, now());
  if (!request) co_return std::unexpected(request.error());
  co_return co_await send<wire::IssuedCertificate>(Endpoint::Recover, *request);
}

asio::awaitable<std::expected<ConnectionSummary, IdentityError>> NativeClient::renew() const {
  const std::int64_t t0 = now();
  auto begun_op = [t0](const IdentityStore& store) { return store.begin_renewal(t0); };
  auto begun = co_await disk(std::move(begun_op));
  if (!begun) co_return std::unexpected(begun.error());
  const std::uint64_t generation = begun->generation;
  const ActiveIdentity& active = begun->active;
  const store::PendingRenewal& renewal = begun->renewal;

  // An earlier attempt may have been issued without us hearing the answer.
  auto issued = co_await recover(active, renewal);
  if (!issued && issued.error() == IdentityError::OperationConflict) {
    if (t0 >= active.certificate.not_after) {
      // The relay would refuse an expired certificate; only a new login helps.
      co_await note_error(generation, IdentityError::OperationConflict);
      co_return std::unexpected(IdentityError::OperationConflict);
    }
    auto request = renewal_request(active, renewal, RenewalMode::Renew, t0);
    if (!request) co_return std::unexpected(request.error());
    std::optional<ActiveIdentity> presented = active;
    issued = co_await send<wire::IssuedCertificate>(Endpoint::Renew, *request, std::move(presented));
  }
  if (!issued) {
    // The renewal stays recorded and is resumed with the same operation id.
    co_await note_error(generation, issued.error());
    co_return std::unexpected(issued.error());
  }

  const std::int64_t installed_at = now();
  auto activated_op = [generation, operation_id = renewal.operation_id, certificate = *issued,
                                  installed_at](const IdentityStore& store) {
    return store.activate_renewal(generation, operation_id, certificate, installed_at);
  };
  auto activated = co_await disk(std::move(activated_op));
  if (!activated) {
    // A logout, a new login or another renewal moved the state on while the
    // certificate was on its way; nothing will ever install it.
    if (activated.error() == IdentityError::OperationConflict) {
      ActiveIdentity uninstalled{renewal.key, std::move(*issued)};
      co_await revoke_uninstalled(std::move(uninstalled), renewal.operation_id);
    }
    co_return std::unexpected(activated.error());
  }
  co_return co_await status();
}

asio::awaitable<void> NativeClient::revoke_uninstalled(ActiveIdentity issued, SecretBuffer operation_id) const {
  auto held_op = [certificate = issued.certificate, operation_id = std::move(operation_id)](
                     const IdentityStore& store) -> std::expected<bool, IdentityError> {
    auto state = store.read();
    if (!state) return std::unexpected(state.error());
    // A second renew of the same operation may have been given this very
    // certificate and installed it, or may still install it.
    const bool installed = state->active && state->active->certificate.issuer_id == certificate.issuer_id &&
                           state->active->certificate.serial == certificate.serial;
    const bool recoverable = state->renewal && state->renewal->operation_id == operation_id;
    return installed || recoverable;
  };
  auto held = co_await disk(std::move(held_op));
  // When the store cannot tell, revoking what may be the device's own certificate would be worse.
  if (!held || *held) co_return;

  auto request = revoke_request(issued, now());
  if (!request) co_return;
  // Best effort: an unconfirmed revocation leaves the certificate to expire.
  (void)co_await (send<wire::DeviceRevokeResult>(Endpoint::Revoke, *request) || sleep_for(flush_budget));
}

asio::awaitable<std::expected<ConnectionSummary, IdentityError>> NativeClient::logout() const {
  auto disabled = co_await disk([](const IdentityStore& store) { return store.disable_local(); });
  if (!disabled) co_return std::unexpected(disabled.error());
  co_await bounded_flush();
  co_return co_await status();
}

asio::awaitable<void> NativeClient::bounded_flush() const {
  // Whatever the service has not confirmed within the budget stays queued.
  (void)co_await (flush_deactivations() || sleep_for(flush_budget));
}

// The flush and its helpers use disk_raced: bounded_flush's budget must be
// able to end them while one of their transactions still waits for the lock.
asio::awaitable<std::expected<void, IdentityError>> NativeClient::flush_deactivations() const {
  const std::int64_t t = now();
  auto pruned_op = [t](const IdentityStore& store) {
    return store.change([t](State& state) -> std::expected<void, IdentityError> {
      std::erase_if(state.revocations, [t](const RevokeTodo& entry) {
        const std::int64_t not_after = entry.active.certificate.not_after;
        // A renewal may have produced a longer-lived certificate than the retired one.
        const std::int64_t deadline = entry.renewal ? saturating_add(not_after, revocation_grace_seconds) : not_after;
        return t >= deadline;
      });
      std::erase_if(state.cancellations, [t](const PendingIdentity& entry) {
        return t >= saturating_add(entry.created_at, cancellation_retention_seconds);
      });
      return {};
    });
  };
  auto pruned = co_await disk_raced(std::move(pruned_op));
  if (!pruned) co_return std::unexpected(pruned.error());

  auto state = co_await disk_raced([](const IdentityStore& store) { return store.read(); });
  if (!state) co_return std::unexpected(state.error());
  auto cancelled = co_await cancel_logins(state->cancellations);
  if (!cancelled) co_return std::unexpected(cancelled.error());
  co_return co_await revoke_identities(state->revocations);
}

asio::awaitable<std::expected<void, IdentityError>> NativeClient::cancel_logins(
    const std::vector<PendingIdentity>& cancellations) const {
  for (const PendingIdentity& entry : cancellations) {
    if (!entry.started) continue;  // the service never heard of it
    const wire::NativeProof proof{entry.started->transaction, entry.verifier};
    auto answer = co_await send<wire::NativeResult>(Endpoint::Cancel, proof);
    if (!answer || !closes_login(answer->status.view())) continue;

    // Found again by transaction: the queue may have changed since it was read.
    auto removed_op = [transaction = entry.started->transaction](const IdentityStore& store) {
      return store.change([&transaction](State& state) -> std::expected<void, IdentityError> {
        std::erase_if(state.cancellations, [&transaction](const PendingIdentity& queued) {
          return queued.started && queued.started->transaction == transaction;
        });
        return {};
      });
    };
    auto removed = co_await disk_raced(std::move(removed_op));
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return std::expected<void, IdentityError>{};
}

asio::awaitable<std::expected<void, IdentityError>> NativeClient::revoke_identities(
    const std::vector<RevokeTodo>& revocations) const {
  for (const RevokeTodo& entry : revocations) {
    ActiveIdentity identity = entry.active;
    if (entry.renewal) {
      // The renewal may have been issued: revoke with what the device now holds.
      auto recovered = co_await recover(entry.active, *entry.renewal);
      if (recovered) {
        const std::int64_t checked_at = now();
        auto checked_op = [certificate = *recovered, key = entry.renewal->key, active = entry.active,
                                      checked_at](const IdentityStore& store) {
          return store.validate_renewal_result(certificate, key, active, checked_at);
        };
        auto checked = co_await disk_raced(std::move(checked_op));
        if (!checked) co_return std::unexpected(checked.error());
        identity = ActiveIdentity{entry.renewal->key, std::move(*recovered)};
      }
    }

    auto request = revoke_request(identity, now());
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await send<wire::DeviceRevokeResult>(Endpoint::Revoke, *request);
    if (!answer || answer->status.view() != "revoked") continue;

    // Found again by the retired certificate, duplicates included.
    auto removed_op = [issuer_id = entry.active.certificate.issuer_id,
                                  serial = entry.active.certificate.serial](const IdentityStore& store) {
      return store.change([&](State& state) -> std::expected<void, IdentityError> {
        std::erase_if(state.revocations, [&](const RevokeTodo& queued) {
          return queued.active.certificate.issuer_id == issuer_id && queued.active.certificate.serial == serial;
        });
        return {};
      });
    };
    auto removed = co_await disk_raced(std::move(removed_op));
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return std::expected<void, IdentityError>{};
}

asio::awaitable<std::expected<std::chrono::seconds, IdentityError>> NativeClient::maintenance_step() const {
  co_await bounded_flush();
  enum class Next : std::uint8_t { Poll, Renew, Idle };
  // Decided in the blocking task, so the state's keys are not held while the service is asked.
  auto next_op = [t = now()](const IdentityStore& store) -> std::expected<Next, IdentityError> {
    auto state = store.read();
    if (!state) return std::unexpected(state.error());
    if (state->pending && state->pending->started) return Next::Poll;
    const bool renewal_due =
        state->renewal ||
        (state->active && state->active->certificate.not_after <= saturating_add(t, store::renewal_window_seconds));
    return renewal_due ? Next::Renew : Next::Idle;
  };
  auto next = co_await disk(std::move(next_op));
  if (!next) co_return std::unexpected(next.error());

  switch (*next) {
    case Next::Poll: {
      auto polled = co_await poll();
      if (!polled) co_return std::unexpected(polled.error());
      co_return login_poll_period;
    }
    case Next::Idle: co_return idle_period;
    case Next::Renew: break;
  }

  auto renewed = co_await renew();
  if (!renewed) co_return std::unexpected(renewed.error());
  co_return idle_period;
}

asio::awaitable<void> NativeClient::run_maintenance(StopReceiver shutdown, Sleeper sleeper) const {
  unsigned failures = 0;
  for (;;) {
    const std::uint64_t seen = shutdown.version();
    if (shutdown.value()) co_return;

    std::expected<std::chrono::seconds, IdentityError> outcome = std::unexpected(IdentityError::StorageUnavailable);
    try {
      auto raced = co_await (maintenance_step() || shutdown.changed(seen));
      if (raced.index() == 1) co_return;
      outcome = std::move(std::get<0>(raced));
    } catch (const std::exception&) {
      // A step that throws counts as failed; cancellation of this task
      // surfaces again at the sleep below.
    }

    std::chrono::milliseconds delay{};
    if (outcome) {
      failures = 0;
      delay = *outcome;
    } else {
      failures = std::min(failures + 1, 6U);
      delay = backoff_delay(failures);
    }
    delay += jitter();

    auto slept = co_await (sleeper(delay) || shutdown.changed(seen));
    if (slept.index() == 1) co_return;
  }
}

}  // namespace router_identity::client
