// Sample identities for tests: the development authority of the test
// process with the trust in its root, fresh keys and ids, and records as the
// enrollment service would answer them, up to a whole active identity.
// Shared by the tests of the identity, the development stack and the router.
//
// Making a sample cannot fail in a sound installation; when it does, the
// process stops with a message, since nothing can be tested without it.
#pragma once

#include <cstdint>
#include <string_view>

#include "devstack/ca.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/store.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/secret.hpp"

namespace router_identity::testing {

inline constexpr std::int64_t day = 86400;

// The wall clock in Unix seconds.
[[nodiscard]] std::int64_t real_now();

// One authority per process, made sixty days back, so that certificates
// which expired days ago still chain to a valid root and intermediate.
[[nodiscard]] const devstack::ca::Authority& authority();
// The trust whose only anchor is authority()'s root.
[[nodiscard]] const crypto::IdentityTrust& trust();

[[nodiscard]] crypto::DeviceKey new_key();
[[nodiscard]] tarnwheel::SecretBuffer new_uuid();
[[nodiscard]] wire::Identity identity_for(std::string_view device_id, std::string_view user = "user-1");

// The authority's records as the device reads them, and back.
[[nodiscard]] wire::IssuedCertificate to_wire(const devstack::ca::IssuedCertificate& issued);
[[nodiscard]] devstack::ca::Identity to_authority(const wire::Identity& identity);

// A certificate for key from authority(), as the service issues it.
[[nodiscard]] wire::IssuedCertificate issue(const crypto::DeviceKey& key, const wire::Identity& identity,
                                            std::int64_t not_before, std::int64_t not_after,
                                            devstack::ca::Defect defect = devstack::ca::Defect::None);

// The start answer the service gives for a login whose key has spki_digest.
[[nodiscard]] wire::NativeStarted started_for(std::string_view spki_digest);
// A login begun at now; started at the service too when started is true.
[[nodiscard]] store::PendingIdentity new_pending(std::int64_t now, bool started);
// An active identity whose certificate is valid from not_before to not_after.
[[nodiscard]] store::ActiveIdentity new_active(std::int64_t not_before, std::int64_t not_after);

}  // namespace router_identity::testing
