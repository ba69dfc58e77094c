// The identity store's operations. Each one is a transaction under
// "identity.lock"; between transactions nothing is held, and callers that
// read now and write later guard themselves with the generation.
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router_identity/platform.hpp"
#include "router_identity/store.hpp"

namespace router_identity::store {

namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

namespace {

constexpr std::string_view lock_name = "identity.lock";
constexpr std::string_view state_name = "state.json";
constexpr std::string_view rejected_code = code(IdentityError::CertificateRejected);

// The state records the relay's rejection of its active certificate.
[[nodiscard]] bool marked_rejected(const State& state) {
  return state.last_error && *state.last_error == rejected_code;
}

[[nodiscard]] std::expected<void, IdentityError> next_generation(State& state) {
  if (state.generation == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(IdentityError::StateInvalid);
  ++state.generation;
  return {};
}

[[nodiscard]] bool no_room_to_revoke(const State& state) noexcept {
  return state.active && state.revocations.size() >= max_queue;
}

// Queues the active identity, with the renewal it had in progress, for revocation.
void retire_active(State& state) {
  if (!state.active) return;
  state.revocations.push_back(RevokeTodo{std::move(*state.active), std::move(state.renewal)});
  state.active.reset();
  state.renewal.reset();
}

// Moves whatever identity the state holds to the deactivation queues.
[[nodiscard]] std::expected<void, IdentityError> retire(State& state) {
  if (no_room_to_revoke(state) || (state.pending && state.cancellations.size() >= max_queue)) {
    return std::unexpected(IdentityError::Busy);
  }
  retire_active(state);
  if (state.pending) {
    // The service never heard of a login that was not started.
    if (state.pending->started) state.cancellations.push_back(std::move(*state.pending));
    state.pending.reset();
  }
  state.renewal.reset();
  return {};
}

}  // namespace

std::expected<IdentityStore, IdentityError> IdentityStore::for_runtime(const std::filesystem::path& data_dir,
                                                                       crypto::IdentityTrust trust) {
  auto dir = data_dir / "identity";
  if (auto made = platform::directory(dir); !made) return std::unexpected(made.error());
  return IdentityStore(std::move(dir), std::move(trust));
}

// One stored document: its bytes, what they decode to, and that state's own
// encoding (the "before" bytes of a transaction, which may differ from the
// file's in spelling). Immutable once built.
struct IdentityStore::Loaded {
  SecretBuffer bytes;
  State state;
  std::expected<SecretBuffer, IdentityError> encoded;
};

// The last document that decoded and validated, and snapshot's certificate
// check of it at one whole second, since that check depends on the time.
// Nothing here is trusted without comparing the file's bytes first, so a
// document changed by another process is always read afresh.
//
// The unchanged-file path: `watched` is the document the last snapshot read,
// with the stamp the file had before that read. Any look at the watch that
// finds news drops it, and so does every drain a snapshot begins with, so a
// slower snapshot that began earlier cannot put back an older document.
struct IdentityStore::Memo {
  std::mutex mutex;
  std::shared_ptr<const Loaded> loaded;
  std::shared_ptr<const Loaded> checked;
  std::int64_t checked_at = 0;
  std::expected<void, IdentityError> check;

  std::optional<platform::DirectoryWatch> watch;
  bool watch_failed = false;
  std::uint64_t drains = 0;
  std::shared_ptr<const Loaded> watched;
  platform::FileStamp watched_stamp;
};

IdentityStore::IdentityStore(std::filesystem::path dir, crypto::IdentityTrust trust)
    : dir_(std::move(dir)), trust_(std::move(trust)), memo_(std::make_shared<Memo>()) {}

std::expected<std::shared_ptr<const IdentityStore::Loaded>, IdentityError> IdentityStore::load() const {
  auto bytes = platform::read(dir_ / state_name);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) {
    auto empty = std::make_shared<Loaded>();
    empty->encoded = encode(empty->state);
    return empty;
  }
  {
    const std::lock_guard lock(memo_->mutex);
    if (memo_->loaded && memo_->loaded->bytes == **bytes) return memo_->loaded;
  }
  auto state = decode(**bytes);
  if (!state) return std::unexpected(state.error());
  if (auto ok = validate(*state); !ok) return std::unexpected(ok.error());
  auto encoded = encode(*state);
  auto loaded = std::make_shared<const Loaded>(Loaded{std::move(**bytes), std::move(*state), std::move(encoded)});
  const std::lock_guard lock(memo_->mutex);
  memo_->loaded = loaded;
  return loaded;
}

std::expected<State, IdentityError> IdentityStore::read() const {
  auto lock = platform::Lock::acquire(dir_ / lock_name);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->state;
}

std::expected<void, IdentityError> IdentityStore::change(const Mutation& mutation) const {
  return change(mutation, {});
}

std::expected<void, IdentityError> IdentityStore::change(const Mutation& mutation, const Settled& settled) const {
  auto lock = platform::Lock::acquire(dir_ / lock_name);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  // A state that already says what the mutation would write is left alone
  // without copying it (the router's repeated certificate reports).
  if (settled && settled((*loaded)->state)) return {};
  const auto& before = (*loaded)->encoded;
  if (!before) return std::unexpected(before.error());
  State state = (*loaded)->state;
  if (auto changed = mutation(state); !changed) return changed;
  // An unchanged state (the router's repeated certificate reports) needs
  // neither encoding nor the second validation.
  if (state == (*loaded)->state) return {};
  // Equal bytes mean the very state that was validated on load.
  const SecretBuffer after = json::write(state);
  if (after == *before) return {};
  if (auto ok = validate(state); !ok) return ok;
  if (after.size() > max_state_bytes) return std::unexpected(IdentityError::StateInvalid);
  // Every writer of this directory holds the lock, so no other write is staging now.
  platform::remove_staged(dir_);
  return platform::atomic_write(dir_ / state_name, after);
}

std::expected<std::optional<Snapshot>, IdentityError> IdentityStore::snapshot(std::int64_t now) const {
  // The watch is drained and the file stamped before the read, so the
  // document read is at least as new as both, and any later change is news.
  std::optional<std::uint64_t> drain;
  std::expected<platform::FileStamp, IdentityError> stamp = std::unexpected(IdentityError::StorageUnavailable);
  {
    const std::lock_guard lock(memo_->mutex);
    if (!memo_->watch && !memo_->watch_failed) {
      auto watch = platform::DirectoryWatch::create(dir_, std::string(state_name));
      if (watch) {
        memo_->watch.emplace(std::move(*watch));
      } else {
        memo_->watch_failed = true;  // every snapshot then reads the file
      }
    }
    if (memo_->watch) {
      (void)memo_->watch->changed();
      drain = ++memo_->drains;
      memo_->watched.reset();
      stamp = platform::stamp(dir_ / state_name);
    }
  }
  std::shared_ptr<const Loaded> loaded;
  {
    auto lock = platform::Lock::acquire(dir_ / lock_name);
    if (!lock) return std::unexpected(lock.error());
    auto current = load();
    if (!current) return std::unexpected(current.error());
    loaded = std::move(*current);
  }
  if (drain && stamp) {
    const std::lock_guard lock(memo_->mutex);
    if (memo_->drains == *drain) {
      memo_->watched = loaded;
      memo_->watched_stamp = *stamp;
    }
  }
  return snapshot_of(loaded, now);
}

std::optional<std::expected<std::optional<Snapshot>, IdentityError>> IdentityStore::unchanged_snapshot(
    std::int64_t now) const {
  std::shared_ptr<const Loaded> loaded;
  {
    const std::lock_guard lock(memo_->mutex);
    if (!memo_->watched) return std::nullopt;
    const auto stamp = platform::stamp(dir_ / state_name);
    if (!stamp || *stamp != memo_->watched_stamp || memo_->watch->changed()) {
      ++memo_->drains;
      memo_->watched.reset();
      return std::nullopt;
    }
    loaded = memo_->watched;
  }
  return snapshot_of(loaded, now);
}

std::expected<std::optional<Snapshot>, IdentityError> IdentityStore::snapshot_of(
    const std::shared_ptr<const Loaded>& loaded, std::int64_t now) const {
  const auto& active = loaded->state.active;
  if (!active) return std::optional<Snapshot>{};
  if (now >= active->certificate.not_after) return std::unexpected(IdentityError::ReauthRequired);

  std::optional<std::expected<void, IdentityError>> check;
  {
    const std::lock_guard lock(memo_->mutex);
    if (memo_->checked == loaded && memo_->checked_at == now) check = memo_->check;
  }
  if (!check) {
    check = trust_.validate(active->certificate, active->key, std::nullopt, now);
    const std::lock_guard lock(memo_->mutex);
    memo_->checked = loaded;
    memo_->checked_at = now;
    memo_->check = *check;
  }
  if (!*check) return std::unexpected(check->error());
  // Shares the immutable document instead of copying the key and certificates.
  return Snapshot{loaded->state.generation, std::shared_ptr<const ActiveIdentity>(loaded, &*active),
                  marked_rejected(loaded->state)};
}

std::expected<LoginBegun, IdentityError> IdentityStore::begin_login(std::string_view device_kind,
                                                                    std::string_view device_label,
                                                                    std::int64_t now) const {
  // Refuse bad input before spending a key generation on it.
  if (!is_device_kind(device_kind) || !is_device_label(device_label)) return std::unexpected(IdentityError::StateInvalid);

  auto key = DeviceKey::generate();
  if (!key) return std::unexpected(key.error());
  auto verifier = crypto::verifier();
  if (!verifier) return std::unexpected(verifier.error());
  auto device_id = crypto::new_uuid();
  if (!device_id) return std::unexpected(device_id.error());

  PendingIdentity pending{std::move(*key), std::move(*verifier), SecretBuffer(*device_id),
                          SecretBuffer(device_kind),        SecretBuffer(device_label), now,
                          std::nullopt};
  LoginBegun result;
  auto done = change([&](State& state) -> std::expected<void, IdentityError> {
    if (auto retired = retire(state); !retired) return retired;
    if (auto bumped = next_generation(state); !bumped) return bumped;
    state.pending = pending;
    state.last_error.reset();
    result.generation = state.generation;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  result.pending = std::move(pending);
  return result;
}

std::expected<void, IdentityError> IdentityStore::record_started(std::uint64_t generation,
                                                                 const wire::NativeStarted& started) const {
  return change([&](State& state) -> std::expected<void, IdentityError> {
    if (state.generation != generation || !state.pending) return std::unexpected(IdentityError::OperationConflict);
    if (auto ok = PendingIdentity::validate_started(state.pending->key.spki_digest, started); !ok) {
      return std::unexpected(IdentityError::CertificateInvalid);
    }
    if (state.pending->started && state.pending->started->transaction != started.transaction) {
      return std::unexpected(IdentityError::OperationConflict);
    }
    state.pending->started = started;
    return {};
  });
}

std::expected<void, IdentityError> IdentityStore::activate_login(std::uint64_t generation,
                                                                 const wire::IssuedCertificate& certificate,
                                                                 std::int64_t now) const {
  return change([&](State& state) -> std::expected<void, IdentityError> {
    if (state.generation != generation || !state.pending) return std::unexpected(IdentityError::OperationConflict);
    if (certificate.identity.device_id != state.pending->device_id) return std::unexpected(IdentityError::CertificateInvalid);
    if (auto ok = trust_.validate(certificate, state.pending->key, std::nullopt, now); !ok) return ok;
    // Beginning the login retired the identity there was; one found beside
    // the login anyway must not be replaced without being revoked.
    if (no_room_to_revoke(state)) return std::unexpected(IdentityError::Busy);
    retire_active(state);
    state.active = ActiveIdentity{std::move(state.pending->key), certificate};
    state.pending.reset();
    state.last_error.reset();
    return {};
  });
}

std::expected<RenewalBegun, IdentityError> IdentityStore::begin_renewal(std::int64_t now) const {
  RenewalBegun result;
  auto done = change([&](State& state) -> std::expected<void, IdentityError> {
    if (!state.active) return std::unexpected(IdentityError::ReauthRequired);
    if (!state.renewal) {
      const std::int64_t not_after = state.active->certificate.not_after;
      if (now >= not_after) return std::unexpected(IdentityError::ReauthRequired);
      if (not_after > saturating_add(now, renewal_window_seconds)) return std::unexpected(IdentityError::OperationConflict);
      auto key = DeviceKey::generate();
      if (!key) return std::unexpected(key.error());
      auto operation_id = crypto::new_uuid();
      if (!operation_id) return std::unexpected(operation_id.error());
      state.renewal = PendingRenewal{SecretBuffer(*operation_id), std::move(*key), now};
    }
    result.generation = state.generation;
    result.active = *state.active;
    result.renewal = *state.renewal;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

std::expected<void, IdentityError> IdentityStore::activate_renewal(std::uint64_t generation,
                                                                   std::string_view operation_id,
                                                                   const wire::IssuedCertificate& certificate,
                                                                   std::int64_t now) const {
  return change([&](State& state) -> std::expected<void, IdentityError> {
    if (state.generation != generation || !state.active || !state.renewal) {
      return std::unexpected(IdentityError::OperationConflict);
    }
    if (operation_id != state.renewal->operation_id) return std::unexpected(IdentityError::CertificateInvalid);
    const auto& old = state.active->certificate;
    if (certificate.issuer_id == old.issuer_id && certificate.serial == old.serial) {
      return std::unexpected(IdentityError::CertificateInvalid);
    }
    if (!(old.not_after < certificate.not_after)) return std::unexpected(IdentityError::CertificateInvalid);
    if (auto ok = trust_.validate(certificate, state.renewal->key, old.identity, now); !ok) return ok;
    state.active = ActiveIdentity{std::move(state.renewal->key), certificate};
    state.renewal.reset();
    state.last_error.reset();
    return next_generation(state);
  });
}

std::expected<void, IdentityError> IdentityStore::validate_renewal_result(const wire::IssuedCertificate& certificate,
                                                                          const DeviceKey& key,
                                                                          const ActiveIdentity& active,
                                                                          std::int64_t now) const {
  return trust_.validate(certificate, key, active.certificate.identity, now);
}

std::expected<void, IdentityError> IdentityStore::certificate_feedback(std::uint64_t generation,
                                                                       std::string_view serial,
                                                                       bool rejected) const {
  const auto current = [&](const State& state) {
    return state.generation == generation && state.active && state.active->certificate.serial == serial;
  };
  const auto mutation = [&](State& state) -> std::expected<void, IdentityError> {
    if (!current(state)) return std::unexpected(IdentityError::OperationConflict);
    if (rejected) {
      state.last_error = SecretBuffer(rejected_code);
    } else if (marked_rejected(state)) {
      state.last_error.reset();
    }
    return {};
  };
  // Marked as rejected exactly when rejected: nothing would change.
  const auto settled = [&](const State& state) { return current(state) && marked_rejected(state) == rejected; };
  return change(mutation, settled);
}

std::expected<std::uint64_t, IdentityError> IdentityStore::disable_local() const {
  std::uint64_t generation = 0;
  auto done = change([&](State& state) -> std::expected<void, IdentityError> {
    if (auto retired = retire(state); !retired) return retired;
    if (auto bumped = next_generation(state); !bumped) return bumped;
    state.last_error.reset();
    generation = state.generation;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return generation;
}

}  // namespace router_identity::store
