/*
 * Builds samples in layers: random parts from crypto, certificates from one authority shared by
 * the whole process, and records put together from both. The authority is made on first use and
 * the trust is derived from its root, so a certificate issued by one call chains to the trust
 * handed out by another. The pending and active samples sit on top and tie a fresh key to the
 * answer or certificate made for it. A step that fails prints its cause and aborts, so callers get
 * plain values.
 */
#include "router_identity/testing/sample_identity.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tarnwheel/build_settings.hpp"

namespace router_identity::testing {
namespace {

using tarnwheel::SecretBuffer;

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "cannot make a sample: %s\n", what);
  std::abort();
}

// Takes the expected by value so that its content can be moved out. give_up does not return, so
// the dereference is reached only when a value is there.
template <class T, class E>
T need(std::expected<T, E> made, const char* what) {
  if (!made) give_up(what);
  return std::move(*made);
}

}  // namespace

std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const devstack::ca::Authority& authority() {
  // Made once, on the first call, even when several threads arrive together. The sixty days count
  // back from that first call, not from each later use.
  static const devstack::ca::Authority ca =
      need(devstack::ca::Authority::create(real_now() - 60 * day), "the development authority");
  return ca;
}

const crypto::IdentityTrust& trust() {
  // Calling authority() in the initializer makes the authority first, whichever of the two
  // functions a test happens to use first.
  static const crypto::IdentityTrust root =
      need(crypto::IdentityTrust::create(authority().root_pem()), "the trust in the authority's root");
  return root;
}

crypto::DeviceKey new_key() { return need(crypto::DeviceKey::generate(), "a device key"); }

SecretBuffer new_uuid() { return SecretBuffer(need(crypto::new_uuid(), "a UUID")); }

wire::Identity identity_for(std::string_view device_id, std::string_view user) {
  return wire::Identity{"1", "org-1", 1, SecretBuffer(user), SecretBuffer(device_id)};
}

wire::IssuedCertificate to_wire(const devstack::ca::IssuedCertificate& issued) {
  const auto& id = issued.identity;
  return wire::IssuedCertificate{issued.issuer_id,
                                 issued.serial,
                                 issued.certificate_pem,
                                 issued.chain_pem,
                                 {id.version, id.organization_id, id.policy_epoch, id.user_id, id.device_id},
                                 issued.not_before,
                                 issued.not_after,
                                 issued.spki_digest};
}

devstack::ca::Identity to_authority(const wire::Identity& identity) {
  return devstack::ca::Identity{identity.version, identity.organization_id, identity.policy_epoch, identity.user_id,
                                identity.device_id};
}

wire::IssuedCertificate issue(const crypto::DeviceKey& key, const wire::Identity& identity, std::int64_t not_before,
                              std::int64_t not_after, devstack::ca::Defect defect) {
  auto issued = authority().issue(key.csr_pem, to_authority(identity), not_before, not_after, defect);
  // Does not go through need, because the authority's own reason is worth printing. The copy gives
  // fprintf a terminated string.
  if (!issued) {
    const std::string why(devstack::ca::to_string(issued.error()));
    std::fprintf(stderr, "the authority did not issue: %s\n", why.c_str());
    std::abort();
  }
  return to_wire(*issued);
}

wire::NativeStarted started_for(std::string_view spki_digest) {
  const SecretBuffer transaction = need(crypto::verifier(), "a transaction id");
  wire::NativeStarted started;
  started.version = "1";
  started.transaction = transaction;
  SecretBuffer uri(tarnwheel::build::enroll_url);
  uri.append("/enroll/native/verify?transaction=");
  uri.append(transaction);
  started.verification_uri = uri;
  started.short_code = "WX2Y-7AB3";
  started.expires_in = 600;
  started.interval = 5;
  started.spki_digest = SecretBuffer(spki_digest);
  return started;
}

store::PendingIdentity new_pending(std::int64_t now, bool started) {
  store::PendingIdentity pending{new_key(), need(crypto::verifier(), "a verifier"), new_uuid(), store::linux_cli_kind,
                                 "Büro laptop", now, std::nullopt};
  // The digest has to come from the key just placed in pending, so that the stored answer belongs
  // to this login.
  if (started) pending.started = started_for(pending.key.spki_digest);
  return pending;
}

store::ActiveIdentity new_active(std::int64_t not_before, std::int64_t not_after) {
  store::ActiveIdentity active{new_key(), {}};
  // The key exists before the certificate and is the one certified, so the two halves of the
  // identity match.
  active.certificate = issue(active.key, identity_for(new_uuid()), not_before, not_after);
  return active;
}

}  // namespace router_identity::testing
