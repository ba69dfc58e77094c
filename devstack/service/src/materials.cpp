/*
 * Loads the key material of the stack from the state directory, or makes it on first use.
 * load_or_create() runs in a fixed order: the directory, the server root, a server leaf signed by
 * that root, the client authority, and last the client root file. Both roots persist, while the
 * server leaf and its key are made anew on each call and stay in memory. Stored material that does
 * not parse or match is an error and is not replaced, since new roots would no longer match what
 * routers were built with.
 */
#include "materials.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "router_identity/platform.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/x509.hpp"

namespace devstack::service::detail {
namespace {

namespace ossl = tarnwheel::openssl;
namespace platform = router_identity::platform;
using tarnwheel::SecretBuffer;

// Ten years of 365 days, 315,360,000 seconds.
constexpr std::int64_t root_lifetime = 10LL * 365 * 86400;
// Counted from the call that issues the leaf: 7,776,000 seconds. issue_server_identity() shortens
// it when the root ends sooner.
constexpr std::int64_t leaf_lifetime = 90LL * 86400;
// Clocks of the router and the stack may differ a little.
constexpr std::int64_t backdate = 300;

// For failures that may have left OpenSSL errors queued on this thread; clearing them keeps later
// OpenSSL and TLS calls from reporting them. T cannot be deduced, so callers name it.
template <class T>
std::expected<T, Error> fail(Error e) {
  ERR_clear_error();
  return std::unexpected(e);
}

// One extension in the text syntax of OpenSSL's configuration files. The value is not owned; the
// lists below use string literals.
struct Extension {
  int nid;
  const char* value;
};

[[nodiscard]] ossl::evp_pkey_ptr new_key() { return ossl::evp_pkey_ptr(EVP_EC_gen("P-256")); }

[[nodiscard]] bool set_time(ASN1_TIME* field, std::int64_t seconds) {
  return ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr;
}

// BN_RAND_TOP_ONE sets the highest of the 127 bits, so the serial is never zero and has a fixed
// size. With bit 128 clear it encodes as a positive number in exactly 16 bytes, within the 20 that
// X.509 allows.
[[nodiscard]] bool random_serial(X509& cert) {
  ossl::bignum_ptr bn(BN_new());
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) return false;
  ossl::asn1_integer_ptr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  return serial && X509_set_serialNumber(&cert, serial.get()) == 1;
}

// A certificate for subject_key, signed by issuer_key; issuer null means self-signed.
[[nodiscard]] ossl::x509_ptr make_certificate(EVP_PKEY& subject_key, const char* common_name, X509* issuer,
                                              EVP_PKEY& issuer_key, std::int64_t not_before,
                                              std::int64_t not_after, const std::vector<Extension>& extensions) {
  ossl::x509_ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !random_serial(*cert)) return nullptr;
  // This is the certificate's own name object, so the entry is added in place and nothing needs
  // freeing.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name),
                                 -1, -1, 0) != 1) {
    return nullptr;
  }
  // A self-signed certificate is its own signer. Its subject must therefore be filled in before
  // this point, because the issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), &subject_key) != 1 || !set_time(X509_getm_notBefore(cert.get()), not_before) ||
      !set_time(X509_getm_notAfter(cert.get()), not_after)) {
    return nullptr;
  }
  X509V3_CTX ctx;
  // The context gives the extensions their certificates: "hash" is computed from the subject's
  // public key, which must be set by now, and "keyid" is taken from the signer's subject key
  // identifier.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  // Order matters for a self-signed certificate: the subject key identifier must come before the
  // authority key identifier, which looks it up in this same certificate and with "keyid:always"
  // fails if there is none.
  for (const auto& e : extensions) {
    ossl::x509_extension_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return nullptr;
  }
  // Signing comes last because the signature covers everything set above. On success X509_sign
  // returns the signature's length, not 1.
  if (X509_sign(cert.get(), &issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

[[nodiscard]] std::optional<std::string> certificate_pem(X509& cert) {
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), &cert) != 1) return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

// Same steps as certificate_pem(), but through OpenSSL's secure-memory BIO and into a
// SecretBuffer, so the key never passes through an ordinary string. No cipher is given: the PEM is
// unencrypted.
[[nodiscard]] std::optional<SecretBuffer> key_pem(EVP_PKEY& key) {
  ossl::bio_ptr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return SecretBuffer(std::string_view(data, static_cast<std::size_t>(n)));
}

// timegm reads the fields as UTC, as certificate times are; mktime would shift them by the local
// time zone. The 0 on failure lies in the past, so issue_server_identity() refuses such a root.
[[nodiscard]] std::int64_t not_after_of(const X509& cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(&cert), &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// pem is the text of server_root_file, kept so that it can be appended to the server's chain
// without encoding cert again.
struct ServerRoot {
  ossl::x509_ptr cert;
  ossl::evp_pkey_ptr key;
  std::string pem;
};

// Keeps two cases apart: an error means that reading failed, while an empty optional is taken by
// the caller as a file that is not there yet.
[[nodiscard]] std::expected<std::optional<SecretBuffer>, Error> read_file(const std::filesystem::path& path) {
  auto bytes = platform::read(path);
  if (!bytes) return std::unexpected(Error::StateDirectory);
  return std::move(*bytes);
}

[[nodiscard]] std::expected<ServerRoot, Error> load_or_create_server_root(const std::filesystem::path& dir,
                                                                          std::int64_t now) {
  auto cert_text = read_file(dir / server_root_file);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_file(dir / server_root_key_file);
  if (!key_text) return std::unexpected(key_text.error());

  if (*cert_text && *key_text) {
    ServerRoot root{tarnwheel::x509::certificate((*cert_text)->view()),
                    tarnwheel::x509::private_key((*key_text)->view()), std::string((*cert_text)->view())};
    // Each file may parse and still belong to another pair, so the certificate's public key is
    // compared with the private key. Expiry is not looked at here; issue_server_identity() does
    // that.
    if (!root.cert || !root.key || X509_check_private_key(root.cert.get(), root.key.get()) != 1) {
      return fail<ServerRoot>(Error::Certificates);
    }
    return root;
  }
  if (*cert_text || *key_text) return fail<ServerRoot>(Error::Certificates);

  ServerRoot root;
  root.key = new_key();
  if (!root.key) return fail<ServerRoot>(Error::Certificates);
  // A null issuer and the root's own key make it self-signed. pathlen:0 lets it sign leaves but no
  // further authorities.
  root.cert = make_certificate(*root.key, "Tarnwheel Devstack Server Root (development only)", nullptr, *root.key,
                               now - backdate, now + root_lifetime,
                               {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}});
  if (!root.cert) return fail<ServerRoot>(Error::Certificates);
  auto pem = certificate_pem(*root.cert);
  auto key = key_pem(*root.key);
  if (!pem || !key) return fail<ServerRoot>(Error::Certificates);
  root.pem = std::move(*pem);
  // The key first: a certificate without its key would block every later start.
  if (!platform::atomic_write(dir / server_root_key_file, key->view()) ||
      !platform::atomic_write(dir / server_root_file, root.pem)) {
    return std::unexpected(Error::StateDirectory);
  }
  return root;
}

// Makes a new key and leaf on each call and writes neither to disk. Clients that trust the root
// accept the new leaf without any change on their side.
[[nodiscard]] std::expected<ServerIdentity, Error> issue_server_identity(ServerRoot& root, std::int64_t now) {
  auto key = new_key();
  if (!key) return fail<ServerIdentity>(Error::Certificates);
  // A leaf must not outlive its root: with 30 days left on the root, the leaf gets 30 days instead
  // of 90. If the root has already expired, the result is not after now and no leaf is issued.
  const std::int64_t not_after = std::min(now + leaf_lifetime, not_after_of(*root.cert));
  if (not_after <= now) return fail<ServerIdentity>(Error::Certificates);
  auto leaf = make_certificate(*key, "127.0.0.1", root.cert.get(), *root.key, now - backdate, not_after,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}});
  if (!leaf) return fail<ServerIdentity>(Error::Certificates);
  auto leaf_pem = certificate_pem(*leaf);
  auto leaf_key = key_pem(*key);
  if (!leaf_pem || !leaf_key) return fail<ServerIdentity>(Error::Certificates);
  // The leaf comes first and its issuer after it, the order TLS requires of a chain.
  return ServerIdentity{*leaf_pem + root.pem, std::move(*leaf_key), root.pem};
}

// No default label, so a compiler can warn when ca::Error gains a value that is not mapped. The
// return after the switch covers values outside the enumeration.
[[nodiscard]] Error from_ca(ca::Error e) {
  switch (e) {
    case ca::Error::Io: return Error::StateDirectory;
    case ca::Error::Crypto:
    case ca::Error::InvalidRequest:
    case ca::Error::InvalidValidity:
    case ca::Error::InvalidMaterial: return Error::Certificates;
  }
  return Error::Certificates;
}

// The directory's presence alone decides: if it exists, it must load, and a damaged authority is
// reported instead of being replaced by a new one.
[[nodiscard]] std::expected<ca::Authority, Error> load_or_create_client_ca(const std::filesystem::path& dir,
                                                                           std::int64_t now) {
  const auto ca_dir = dir / client_ca_dir;
  std::error_code ec;
  // With an error code, a missing directory gives plain false and no error; ec is set only when
  // the check itself fails, for instance for lack of permission.
  const bool present = std::filesystem::exists(ca_dir, ec);
  if (ec) return std::unexpected(Error::StateDirectory);
  if (present) {
    auto loaded = ca::Authority::load(ca_dir);
    if (!loaded) return std::unexpected(from_ca(loaded.error()));
    return std::move(*loaded);
  }
  auto created = ca::Authority::create(now - backdate);
  if (!created) return std::unexpected(from_ca(created.error()));
  // Saved before it is returned, so an authority that could not be stored is never used.
  if (auto saved = created->save(ca_dir); !saved) return std::unexpected(from_ca(saved.error()));
  return std::move(*created);
}

}  // namespace

std::expected<Materials, Error> load_or_create(const std::filesystem::path& dir, std::int64_t now) {
  if (!platform::directory(dir)) return std::unexpected(Error::StateDirectory);
  auto root = load_or_create_server_root(dir, now);
  if (!root) return std::unexpected(root.error());
  auto server = issue_server_identity(*root, now);
  if (!server) return std::unexpected(server.error());
  auto client = load_or_create_client_ca(dir, now);
  if (!client) return std::unexpected(client.error());
  // Written on every call from the loaded authority, so a deleted or altered client root file is
  // restored at the next start. The authority's own directory stays the source.
  if (!platform::atomic_write(dir / client_root_file, client->root_pem())) {
    return std::unexpected(Error::StateDirectory);
  }
  return Materials{std::move(*server), std::move(*client)};
}

}  // namespace devstack::service::detail
