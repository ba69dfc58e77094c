// Shared helpers of the state and store tests: a temporary directory, the
// development authority whose root the stores trust, and records as the
// service would answer them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "devstack/ca.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/store.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/build_settings.hpp"

namespace router_identity::store::testing {

inline constexpr std::int64_t day = 86400;

[[nodiscard]] inline std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// One authority per test binary, old enough that certificates which expired
// days ago still chain to a valid root and intermediate.
[[nodiscard]] inline const devstack::ca::Authority& authority() {
  static const devstack::ca::Authority ca = [] {
    auto made = devstack::ca::Authority::create(real_now() - 60 * day);
    if (!made) std::abort();
    return std::move(*made);
  }();
  return ca;
}

[[nodiscard]] inline const crypto::IdentityTrust& trust() {
  static const crypto::IdentityTrust root = [] {
    auto made = crypto::IdentityTrust::create(authority().root_pem());
    if (!made) std::abort();
    return std::move(*made);
  }();
  return root;
}

[[nodiscard]] inline DeviceKey new_key() {
  auto key = DeviceKey::generate();
  if (!key) std::abort();
  return std::move(*key);
}

[[nodiscard]] inline tarnwheel::SecretBuffer new_uuid() {
  auto id = crypto::new_uuid();
  if (!id) std::abort();
  return tarnwheel::SecretBuffer(*id);
}

[[nodiscard]] inline wire::Identity identity_for(std::string_view device_id, std::string_view user = "user-1") {
  return wire::Identity{"1", "org-1", 1, tarnwheel::SecretBuffer(user), tarnwheel::SecretBuffer(device_id)};
}

// A certificate for key, as the service issues it; a failure to issue fails the test.
[[nodiscard]] inline wire::IssuedCertificate issue(const DeviceKey& key, const wire::Identity& identity,
                                                   std::int64_t not_before, std::int64_t not_after,
                                                   devstack::ca::Defect defect = devstack::ca::Defect::None) {
  auto issued = authority().issue(key.csr_pem, identity, not_before, not_after, defect);
  if (!issued) {
    ADD_FAILURE() << "the authority did not issue: " << devstack::ca::to_string(issued.error());
    return {};
  }
  return std::move(*issued);
}

// The start answer the service gives for a pending login.
[[nodiscard]] inline wire::NativeStarted started_for(std::string_view spki_digest) {
  auto transaction = crypto::verifier();
  if (!transaction) std::abort();
  wire::NativeStarted started;
  started.version = "1";
  started.transaction = *transaction;
  tarnwheel::SecretBuffer uri(tarnwheel::build::enroll_url);
  uri.append("/enroll/native/verify?transaction=");
  uri.append(*transaction);
  started.verification_uri = uri;
  started.short_code = "WX2Y-7AB3";
  started.expires_in = 600;
  started.interval = 5;
  started.spki_digest = tarnwheel::SecretBuffer(spki_digest);
  return started;
}

[[nodiscard]] inline PendingIdentity new_pending(std::int64_t now, bool started) {
  auto verifier = crypto::verifier();
  if (!verifier) std::abort();
  PendingIdentity pending{new_key(), std::move(*verifier), new_uuid(), "linux_cli", "Büro laptop", now,
                          std::nullopt};
  if (started) pending.started = started_for(pending.key.spki_digest);
  return pending;
}

// An active identity whose certificate is valid from not_before to not_after.
[[nodiscard]] inline ActiveIdentity new_active(std::int64_t not_before, std::int64_t not_after) {
  ActiveIdentity active{new_key(), {}};
  active.certificate = issue(active.key, identity_for(new_uuid()), not_before, not_after);
  return active;
}

}  // namespace router_identity::store::testing
