// The persisted identity of the device and the only way to it. One JSON
// document, "state.json" in the identity directory, holds the active key and
// certificate, a login or renewal in progress, and the queues of certificates
// to revoke and logins to cancel at the service. Every operation is one short
// transaction under "identity.lock": load and validate the whole document,
// change it, validate again, and write it back only if its bytes changed.
// A changed `generation` tells a caller that its earlier read is stale.
//
// Copies of a store share the last document they decoded and validated,
// keyed by its exact bytes: an unchanged file then costs the lock, one read
// and a comparison instead of decoding and checking every certificate again.
// For the router, which asks before every upstream connection, they also
// keep the last snapshot's document with the file's stamp and a watch on
// the directory: while both say the file is unchanged, the snapshot costs
// no lock, no read and no wait at all.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "router_identity/crypto.hpp"
#include "router_identity/error.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/secret.hpp"

namespace router_identity::store {

using crypto::DeviceKey;

inline constexpr std::size_t max_queue = 32;
inline constexpr std::size_t max_state_bytes = 524288;
inline constexpr std::int64_t renewal_window_seconds = 604800;

// The kinds of device the enrollment service knows.
inline constexpr std::string_view linux_cli_kind = "linux_cli";
inline constexpr std::string_view desktop_kind = "desktop";

struct ActiveIdentity {
  DeviceKey key;
  wire::IssuedCertificate certificate;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("key", &ActiveIdentity::key), field("certificate", &ActiveIdentity::certificate)};
  }
  friend bool operator==(const ActiveIdentity&, const ActiveIdentity&) = default;
};

struct PendingIdentity {
  DeviceKey key;
  tarnwheel::SecretBuffer verifier;
  tarnwheel::SecretBuffer device_id;
  tarnwheel::SecretBuffer device_kind;
  tarnwheel::SecretBuffer device_label;
  std::int64_t created_at = 0;
  std::optional<wire::NativeStarted> started;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    using tarnwheel::json::Presence;
    return std::tuple{field("key", &PendingIdentity::key), field("verifier", &PendingIdentity::verifier),
                      field("device_id", &PendingIdentity::device_id),
                      field("device_kind", &PendingIdentity::device_kind),
                      field("device_label", &PendingIdentity::device_label),
                      field("created_at", &PendingIdentity::created_at),
                      field("started", &PendingIdentity::started, Presence::Optional)};
  }
  friend bool operator==(const PendingIdentity&, const PendingIdentity&) = default;

  [[nodiscard]] static std::expected<void, IdentityError> validate(const PendingIdentity& pending);
  // CertificateInvalid unless started is exactly what the service must answer.
  [[nodiscard]] static std::expected<void, IdentityError> validate_started(std::string_view spki_digest,
                                                                           const wire::NativeStarted& started);
  [[nodiscard]] wire::NativeStart request() const;
};

struct PendingRenewal {
  tarnwheel::SecretBuffer operation_id;
  DeviceKey key;
  std::int64_t created_at = 0;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("operation_id", &PendingRenewal::operation_id), field("key", &PendingRenewal::key),
                      field("created_at", &PendingRenewal::created_at)};
  }
  friend bool operator==(const PendingRenewal&, const PendingRenewal&) = default;
};

struct RevokeTodo {
  ActiveIdentity active;
  std::optional<PendingRenewal> renewal;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    using tarnwheel::json::Presence;
    return std::tuple{field("active", &RevokeTodo::active),
                      field("renewal", &RevokeTodo::renewal, Presence::Optional)};
  }
  friend bool operator==(const RevokeTodo&, const RevokeTodo&) = default;
};

struct State {
  std::uint32_t schema_version = 1;
  std::uint64_t generation = 0;
  std::optional<ActiveIdentity> active;
  std::optional<PendingIdentity> pending;
  std::optional<PendingRenewal> renewal;
  std::vector<RevokeTodo> revocations;
  std::vector<PendingIdentity> cancellations;
  std::optional<tarnwheel::SecretBuffer> last_error;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    using tarnwheel::json::Presence;
    return std::tuple{field("schema_version", &State::schema_version), field("generation", &State::generation),
                      field("active", &State::active, Presence::Optional),
                      field("pending", &State::pending, Presence::Optional),
                      field("renewal", &State::renewal, Presence::Optional),
                      field("revocations", &State::revocations), field("cancellations", &State::cancellations),
                      field("last_error", &State::last_error, Presence::Optional)};
  }
  friend bool operator==(const State&, const State&) = default;
};

// Strict decoding of the document's bytes and its compact encoding; either
// fails with StateInvalid, also for a text above max_state_bytes.
[[nodiscard]] std::expected<State, IdentityError> decode(std::string_view bytes);
[[nodiscard]] std::expected<tarnwheel::SecretBuffer, IdentityError> encode(const State& state);

// linux_cli_kind or desktop_kind, exactly.
[[nodiscard]] bool is_device_kind(std::string_view kind) noexcept;
// 1 to 128 bytes of UTF-8 without control characters (U+0000-U+001F, U+007F-U+009F).
[[nodiscard]] bool is_device_label(std::string_view label) noexcept;
// a + b, held at the ends of the range instead of wrapping: deadlines are
// times read from records plus fixed spans, and a record far out at either
// end must not turn "never" into "long ago" or back.
[[nodiscard]] std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;
// The moment a stored certificate is checked at: inside its own validity, so
// that a document stays consistent after the certificate expires.
[[nodiscard]] std::int64_t stored_check_time(const wire::IssuedCertificate& certificate) noexcept;

struct Snapshot {
  std::uint64_t generation = 0;
  std::shared_ptr<const ActiveIdentity> active;  // never null; shared with the document it was read from
  bool marked_rejected = false;  // the state records the relay's rejection of this certificate
};

struct LoginBegun {
  std::uint64_t generation = 0;
  PendingIdentity pending;
};

struct RenewalBegun {
  std::uint64_t generation = 0;
  ActiveIdentity active;
  PendingRenewal renewal;
};

class IdentityStore {
 public:
  using Mutation = std::function<std::expected<void, IdentityError>(State&)>;

  // Creates and secures <data_dir>/identity.
  [[nodiscard]] static std::expected<IdentityStore, IdentityError> for_runtime(const std::filesystem::path& data_dir,
                                                                               crypto::IdentityTrust trust);

  // The invariants every stored document satisfies; the first failure wins.
  // Stored certificates are checked at stored_check_time, not at the present.
  [[nodiscard]] std::expected<void, IdentityError> validate(const State& state) const;

  [[nodiscard]] std::expected<State, IdentityError> read() const;
  // The active identity usable at now (nothing without one): read under
  // the lock, so it blocks. It also arms unchanged_snapshot.
  [[nodiscard]] std::expected<std::optional<Snapshot>, IdentityError> snapshot(std::int64_t now) const;
  // What snapshot(now) would say, from the document the last snapshot read,
  // when the file is provably unchanged since: one statx and one look at the
  // directory watch, no lock, never blocking. Expiry and the certificate's
  // validity are judged at now as snapshot does. Nothing when the file may
  // have changed or the last snapshot failed: snapshot must then read it.
  [[nodiscard]] std::optional<std::expected<std::optional<Snapshot>, IdentityError>> unchanged_snapshot(
      std::int64_t now) const;
  [[nodiscard]] std::expected<LoginBegun, IdentityError> begin_login(std::string_view device_kind,
                                                                     std::string_view device_label,
                                                                     std::int64_t now) const;
  [[nodiscard]] std::expected<void, IdentityError> record_started(std::uint64_t generation,
                                                                  const wire::NativeStarted& started) const;
  [[nodiscard]] std::expected<void, IdentityError> activate_login(std::uint64_t generation,
                                                                  const wire::IssuedCertificate& certificate,
                                                                  std::int64_t now) const;
  [[nodiscard]] std::expected<RenewalBegun, IdentityError> begin_renewal(std::int64_t now) const;
  [[nodiscard]] std::expected<void, IdentityError> activate_renewal(std::uint64_t generation,
                                                                    std::string_view operation_id,
                                                                    const wire::IssuedCertificate& certificate,
                                                                    std::int64_t now) const;
  [[nodiscard]] std::expected<void, IdentityError> validate_renewal_result(
      const wire::IssuedCertificate& certificate, const DeviceKey& key, const ActiveIdentity& active,
      std::int64_t now) const;
  [[nodiscard]] std::expected<void, IdentityError> certificate_feedback(std::uint64_t generation,
                                                                        std::string_view serial,
                                                                        bool rejected) const;
  [[nodiscard]] std::expected<std::uint64_t, IdentityError> disable_local() const;
  // The transaction every changing operation runs: lock, load and validate,
  // apply mutation, validate, and write only if the bytes changed.
  [[nodiscard]] std::expected<void, IdentityError> change(const Mutation& mutation) const;

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
  [[nodiscard]] const crypto::IdentityTrust& trust() const noexcept { return trust_; }

 private:
  struct Loaded;
  struct Memo;
  // True when a mutation would leave the loaded state as it is.
  using Settled = std::function<bool(const State&)>;

  IdentityStore(std::filesystem::path dir, crypto::IdentityTrust trust);

  // The document as stored, decoded and validated; shared and immutable.
  [[nodiscard]] std::expected<std::shared_ptr<const Loaded>, IdentityError> load() const;
  [[nodiscard]] std::expected<void, IdentityError> check_stored(const ActiveIdentity& identity) const;
  // snapshot's verdict on a loaded document at now.
  [[nodiscard]] std::expected<std::optional<Snapshot>, IdentityError> snapshot_of(
      const std::shared_ptr<const Loaded>& loaded, std::int64_t now) const;
  [[nodiscard]] std::expected<void, IdentityError> change(const Mutation& mutation, const Settled& settled) const;

  std::filesystem::path dir_;
  crypto::IdentityTrust trust_;
  std::shared_ptr<Memo> memo_;
};

}  // namespace router_identity::store
