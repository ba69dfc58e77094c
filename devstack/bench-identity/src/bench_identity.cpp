/*
 * Builds one client identity and stores it in two forms, as a login in the router's identity store
 * and as PEM files. `make` drives it all: the store generates the key and signing request, a fresh
 * authority issues for that request, and the store activates the result before any PEM file is
 * written. The key and device id of the pending login are used throughout, which is what keeps
 * both forms the same. Each step returns early with an `Error` naming the part that failed.
 */
#include "devstack/bench_identity.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "devstack/ca.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/platform.hpp"
#include "router_identity/store.hpp"
#include "tarnwheel/secret.hpp"

namespace devstack::bench_identity {
namespace {

namespace identity = router_identity;
using tarnwheel::SecretBuffer;

constexpr std::int64_t day = 86'400;
// The store refuses a certificate with more than thirty days left.
constexpr std::int64_t leaf_lifetime = 30 * day - 60;

// Certificates are public; keys and files that hold one stay private.
std::expected<void, Error> write(const std::filesystem::path& path, std::string_view bytes, bool is_public) {
  // Only public files have their mode widened afterwards; a private one keeps the mode
  // `atomic_write` gave it, so a key is not opened up even briefly.
  if (!identity::platform::atomic_write(path, bytes)) return std::unexpected(Error::Io);
  if (is_public && ::chmod(path.c_str(), 0644) != 0) return std::unexpected(Error::Io);
  return {};
}

std::expected<std::string, Error> read_public(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::Io);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // An empty file counts as a failure, as it would leave the combined CA file without a server
  // root.
  if (in.bad() || text.empty()) return std::unexpected(Error::Io);
  return text;
}

// The intermediate alone: the record's chain also carries the root, which
// a proxy has no reason to send.
std::string first_certificate(std::string_view pem) {
  // The marker includes its newline, so the result can have another PEM block appended directly.
  // Without a marker the result is empty, which `make` rejects.
  constexpr std::string_view end_marker = "-----END CERTIFICATE-----\n";
  const auto end = pem.find(end_marker);
  return end == std::string_view::npos ? std::string() : std::string(pem.substr(0, end + end_marker.size()));
}

}  // namespace

std::string_view to_string(Error e) noexcept {
  switch (e) {
    case Error::Authority: return "the development authority did not issue";
    case Error::Store: return "the identity store refused the identity";
    case Error::Io: return "a PEM file could not be read or written";
  }
  // Reached only for a value outside the enumerators.
  return "unknown error";
}

std::expected<Made, Error> make(const std::filesystem::path& pki_dir, const std::filesystem::path& data_dir,
                                std::int64_t now) {
  // Read before anything is created, so a missing server root leaves the data directory untouched.
  const auto server_root = read_public(pki_dir / "server-root.pem");
  if (!server_root) return std::unexpected(server_root.error());

  auto authority = ca::Authority::create(now - day);
  if (!authority) return std::unexpected(Error::Authority);
  // The store is given this new root as its trust, so the certificate issued below can be checked
  // against it.
  auto trust = identity::crypto::IdentityTrust::create(authority->root_pem());
  if (!trust) return std::unexpected(Error::Authority);
  if (!identity::platform::directory(data_dir)) return std::unexpected(Error::Io);
  auto store = identity::store::IdentityStore::for_runtime(data_dir, std::move(*trust));
  if (!store) return std::unexpected(Error::Store);

  // The same steps as a login, less the service: the store makes the key.
  auto begun = store->begin_login("linux_cli", "bench device", now);
  if (!begun) return std::unexpected(Error::Store);
  // The device id has to be the one the store chose for this login; the other fields are fixed
  // bench values.
  const ca::Identity carried{"1", "org-bench", 1, "bench-user", begun->pending.device_id};
  // The start is backdated by 60 seconds and the lifetime is 2,591,940 seconds, so expiry falls at
  // now + 2,591,880, two minutes under thirty days.
  auto issued = authority->issue(begun->pending.key.csr_pem.view(), carried, now - 60, now - 60 + leaf_lifetime);
  if (!issued) return std::unexpected(Error::Authority);
  const identity::wire::IssuedCertificate record{
      issued->issuer_id,
      issued->serial,
      issued->certificate_pem,
      issued->chain_pem,
      {carried.version, carried.organization_id, carried.policy_epoch, carried.user_id, carried.device_id},
      issued->not_before,
      issued->not_after,
      issued->spki_digest};
  // The generation ties the certificate to the login begun above.
  if (!store->activate_login(begun->generation, record, now)) return std::unexpected(Error::Store);

  const std::string intermediate = first_certificate(issued->chain_pem.view());
  // Comparing with the authority's own copy catches a chain that does not start with the
  // intermediate.
  if (intermediate.empty() || intermediate != authority->intermediate_pem()) return std::unexpected(Error::Authority);
  // These are views into `issued` and `begun`, which must stay alive until the files are written.
  const std::string_view leaf = issued->certificate_pem.view();
  const std::string_view key = begun->pending.key.private_key_pem.view();

  SecretBuffer chain(leaf);
  chain.append(intermediate);
  SecretBuffer combined(chain.view());
  combined.append(key);
  std::string s_time_ca = *server_root;
  s_time_ca += intermediate;

  // The first failed write ends the loop; files already written stay, and so does the activated
  // login.
  for (const auto& [name, bytes, is_public] :
       {std::tuple<std::string_view, std::string_view, bool>{"client-root.pem", authority->root_pem(), true},
        {"client-int.pem", intermediate, true},
        {"client-leaf.pem", leaf, true},
        {"client-chain.pem", chain.view(), true},
        {"s_time-ca.pem", s_time_ca, true},
        {"client-leaf.key", key, false},
        {"client-combined.pem", combined.view(), false}}) {
    if (auto written = write(pki_dir / name, bytes, is_public); !written) return std::unexpected(written.error());
  }
  return Made{std::string(issued->serial.view()), issued->not_after};
}

}  // namespace devstack::bench_identity
