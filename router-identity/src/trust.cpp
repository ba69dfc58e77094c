// IdentityTrust: which issued certificate may be presented as the device's.
// The checks run cheapest first, so hostile or stale records are turned away
// before any signature is verified.
//
// Parsing and verifying the same chain on every proxied request would cost
// milliseconds (OpenSSL 3.0 sets up a decoder for every public key it reads),
// so a chain that passed is remembered by a fingerprint of every input but
// the time. For a remembered chain only what depends on the time is checked
// again; anything else goes through the full validation.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <mutex>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "openssl_util.hpp"
#include "router_identity/crypto.hpp"
#include "tarnwheel/x509.hpp"

namespace router_identity::crypto {

namespace json = tarnwheel::json;
namespace openssl = tarnwheel::openssl;
namespace x509 = tarnwheel::x509;

namespace {

using detail::fail;

constexpr std::size_t max_leaf_pem = 16384;
constexpr std::size_t max_chain_pem = 32768;
constexpr std::int64_t max_remaining_validity = 30 * 24 * 60 * 60;

// First key-usage byte, bits counted from the most significant one.
constexpr unsigned char ku_digital_signature = 0x80;
constexpr unsigned char ku_cert_sign_and_crl_sign = 0x04 | 0x02;

[[nodiscard]] std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  const sys_days date{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                      day{static_cast<unsigned>(tm.tm_mday)}};
  return std::int64_t{date.time_since_epoch().count()} * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The decoded extension, or null when it is absent, repeated or malformed.
template <class Ptr>
[[nodiscard]] Ptr extension(const X509& cert, int nid) {
  return Ptr(static_cast<typename Ptr::pointer>(X509_get_ext_d2i(&cert, nid, nullptr, nullptr)));
}

// True when the key-usage extension sets exactly the bits of first_byte.
[[nodiscard]] bool key_usage_is(const X509& cert, unsigned char first_byte) {
  const auto usage = extension<openssl::asn1_bit_string_ptr>(cert, NID_key_usage);
  if (!usage) return false;
  const int length = ASN1_STRING_length(usage.get());
  const unsigned char* bits = ASN1_STRING_get0_data(usage.get());
  if (length < 1 || bits[0] != first_byte) return false;
  for (int i = 1; i < length; ++i) {
    if (bits[i] != 0) return false;
  }
  return true;
}

[[nodiscard]] bool usage_is_client_only(const X509& cert) {
  const auto usage = extension<openssl::extended_key_usage_ptr>(cert, NID_ext_key_usage);
  return usage && client_only(*usage);
}

[[nodiscard]] std::string spki_der(const X509& cert) {
  return detail::to_der(X509_get_X509_PUBKEY(&cert), i2d_X509_PUBKEY);
}

// The Identity carried in the leaf's one subject alternative name.
[[nodiscard]] std::optional<wire::Identity> carried_identity(const X509& leaf) {
  const auto names = extension<openssl::general_names_ptr>(leaf, NID_subject_alt_name);
  if (!names || sk_GENERAL_NAME_num(names.get()) != 1) return std::nullopt;
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  if (name == nullptr || name->type != GEN_URI) return std::nullopt;
  const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<std::size_t>(ASN1_STRING_length(uri)));
  if (!text.starts_with(x509::identity_uri_prefix)) return std::nullopt;
  const auto decoded = base64url_decode(text.substr(x509::identity_uri_prefix.size()));
  if (!decoded) return std::nullopt;
  auto identity = json::read<wire::Identity>(decoded->view());
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

}  // namespace

struct IdentityTrust::Shared {
  using Fingerprint = std::array<unsigned char, 32>;
  struct Accepted {
    Fingerprint fingerprint{};
    std::int64_t path_valid_from = 0;  // the latest notBefore of intermediate and root
  };
  // Covers the active certificate and every queued revocation (at most 33).
  static constexpr std::size_t max_accepted = 64;

  std::string root_pem;

  // Set once by parse(); read only after ready() said yes.
  std::once_flag parse_once;
  std::expected<void, IdentityError> parsed = std::unexpected(IdentityError::CertificateInvalid);
  std::string root_der;
  openssl::x509_ptr root;
  openssl::x509_store_ptr store;

  [[nodiscard]] std::expected<void, IdentityError> ready() {
    std::call_once(parse_once, [this] { parsed = parse(); });
    return parsed;
  }
  [[nodiscard]] std::expected<void, IdentityError> parse();

  std::mutex mutex;
  std::vector<Accepted> accepted;  // guarded by mutex, oldest first
  std::size_t next = 0;            // slot replaced next once full

  [[nodiscard]] std::optional<std::int64_t> accepted_since(const Fingerprint& fingerprint) {
    const std::lock_guard lock(mutex);
    for (const auto& a : accepted) {
      if (a.fingerprint == fingerprint) return a.path_valid_from;
    }
    return std::nullopt;
  }

  void remember(const Fingerprint& fingerprint, std::int64_t path_valid_from) {
    const std::lock_guard lock(mutex);
    for (const auto& a : accepted) {
      if (a.fingerprint == fingerprint) return;
    }
    if (accepted.size() < max_accepted) {
      accepted.push_back({fingerprint, path_valid_from});
    } else {
      accepted[next] = {fingerprint, path_valid_from};
      next = (next + 1) % max_accepted;
    }
  }
};

namespace {

// SHA-256 over every input of a validation except the time, each text
// prefixed by its length so that no two different inputs run together.
class FingerprintBuilder {
 public:
  FingerprintBuilder() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), detail::sha256_md(), nullptr) == 1;
  }
  void add(std::string_view text) {
    add(static_cast<std::int64_t>(text.size()));
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), text.data(), text.size()) == 1;
  }
  void add(std::int64_t value) {
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  void add(const wire::Identity& identity) {
    add(identity.version);
    add(identity.organization_id);
    add(identity.policy_epoch);
    add(identity.user_id);
    add(identity.device_id);
  }
  [[nodiscard]] std::optional<std::array<unsigned char, 32>> finish() {
    std::array<unsigned char, 32> out{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != out.size()) {
      ERR_clear_error();
      return std::nullopt;
    }
    return out;
  }

 private:
  openssl::evp_md_ctx_ptr ctx_;
  bool ok_ = false;
};

[[nodiscard]] std::optional<std::array<unsigned char, 32>> fingerprint(const wire::IssuedCertificate& certificate,
                                                                      const DeviceKey& key,
                                                                      const std::optional<wire::Identity>& expected) {
  FingerprintBuilder b;
  b.add(certificate.issuer_id);
  b.add(certificate.serial);
  b.add(certificate.certificate_pem);
  b.add(certificate.chain_pem);
  b.add(certificate.identity);
  b.add(certificate.not_before);
  b.add(certificate.not_after);
  b.add(certificate.spki_digest);
  b.add(key.private_key_pem);
  b.add(key.csr_pem);
  b.add(key.csr_digest);
  b.add(key.spki_digest);
  b.add(std::int64_t{expected.has_value()});
  if (expected) b.add(*expected);
  return b.finish();
}

// The checks whose outcome moves with the time alone: the present inside the
// record's validity, the remaining validity not above its cap, and the
// validity periods seen by the path validation.
[[nodiscard]] bool valid_at(const wire::IssuedCertificate& certificate, std::int64_t path_valid_from,
                            std::int64_t now) {
  return now >= 0 && certificate.not_before <= now && now < certificate.not_after &&
         certificate.not_after - now <= max_remaining_validity && now >= path_valid_from;
}

}  // namespace

// Runs once, so that a root that can never anchor a path is refused once
// rather than on every validation.
std::expected<void, IdentityError> IdentityTrust::Shared::parse() {
  auto list = x509::certificate_ders(root_pem);
  if (!list || list->size() != 1) return fail(IdentityError::CertificateInvalid);
  root = x509::parse_certificate(list->front());
  store.reset(X509_STORE_new());
  if (!root || !store || X509_STORE_add_cert(store.get(), root.get()) != 1) {
    return fail(IdentityError::CertificateInvalid);
  }
  // Copies use the root from several threads: fill its lazily computed
  // extension cache now, while nobody else can see it.
  X509_check_purpose(root.get(), -1, 0);
  ERR_clear_error();
  root_der = std::move(list->front());
  return {};
}

std::expected<IdentityTrust, IdentityError> IdentityTrust::create(std::string_view root_pem) {
  IdentityTrust trust = deferred(root_pem);
  if (auto ready = trust.shared_->ready(); !ready) return std::unexpected(ready.error());
  return trust;
}

IdentityTrust IdentityTrust::deferred(std::string_view root_pem) {
  auto shared = std::make_shared<Shared>();
  shared->root_pem.assign(root_pem);
  return IdentityTrust(std::move(shared));
}

std::string_view IdentityTrust::root_pem() const noexcept {
  return shared_ ? std::string_view(shared_->root_pem) : std::string_view();
}

std::expected<void, IdentityError> IdentityTrust::validate(const wire::IssuedCertificate& certificate,
                                                           const DeviceKey& key,
                                                           const std::optional<wire::Identity>& expected,
                                                           std::int64_t now) const {
  constexpr auto invalid = IdentityError::CertificateInvalid;
  // Only a moved-from trust has no state.
  if (!shared_) return fail(invalid);
  if (auto ready = shared_->ready(); !ready) return ready;
  const auto print = fingerprint(certificate, key, expected);
  if (print) {
    if (const auto from = shared_->accepted_since(*print); from && valid_at(certificate, *from, now)) return {};
  }

  if (auto valid = DeviceKey::validate(key); !valid) return std::unexpected(valid.error());
  if (auto record = check_record(certificate, expected, now); !record) return record;

  const auto leaf_list = x509::certificate_ders(certificate.certificate_pem);
  const auto chain = x509::certificate_ders(certificate.chain_pem);
  if (!leaf_list || leaf_list->size() != 1 || !chain || chain->size() != 2) return fail(invalid);
  auto intermediate = check_intermediate(*chain, certificate);
  if (!intermediate) return std::unexpected(intermediate.error());
  auto leaf = check_leaf(leaf_list->front(), certificate, key);
  if (!leaf) return std::unexpected(leaf.error());
  if (auto path = check_path(**leaf, **intermediate, now); !path) return path;

  if (print) {
    const auto intermediate_start = unix_seconds(X509_get0_notBefore(intermediate->get()));
    const auto root_start = unix_seconds(X509_get0_notBefore(shared_->root.get()));
    if (intermediate_start && root_start) shared_->remember(*print, std::max(*intermediate_start, *root_start));
  }
  return {};
}

std::expected<void, IdentityError> IdentityTrust::check_record(const wire::IssuedCertificate& certificate,
                                                               const std::optional<wire::Identity>& expected,
                                                               std::int64_t now) {
  constexpr auto invalid = IdentityError::CertificateInvalid;
  const wire::Identity& identity = certificate.identity;
  if (now < 0) return fail(invalid);
  if (certificate.certificate_pem.size() > max_leaf_pem || certificate.chain_pem.size() > max_chain_pem)
    return fail(invalid);
  if (identity.version != wire::protocol_version) return fail(invalid);
  if (!stable_id(identity.user_id) || !stable_id(identity.organization_id)) return fail(invalid);
  if (identity.policy_epoch < 1) return fail(invalid);
  if (!(certificate.not_before <= now && now < certificate.not_after) ||
      certificate.not_after - now > max_remaining_validity) {
    return fail(invalid);
  }
  if (expected && !(identity == *expected)) return fail(invalid);
  return {};
}

std::expected<openssl::x509_ptr, IdentityError> IdentityTrust::check_intermediate(
    const std::vector<std::string>& chain, const wire::IssuedCertificate& certificate) const {
  constexpr auto invalid = IdentityError::CertificateInvalid;
  // The trust root itself was listed and found to be exactly one certificate by parse().
  const std::string& intermediate_der = chain[0];
  if (chain[1] != shared_->root_der) return fail(invalid);
  if (certificate.issuer_id != digest(intermediate_der)) return fail(invalid);

  openssl::x509_ptr intermediate = x509::parse_certificate(intermediate_der);
  if (!intermediate) return fail(invalid);
  {
    const auto constraints = extension<openssl::basic_constraints_ptr>(*intermediate, NID_basic_constraints);
    if (!constraints || constraints->ca == 0 || constraints->pathlen == nullptr ||
        ASN1_INTEGER_get(constraints->pathlen) != 0) {
      return fail(invalid);
    }
  }
  if (!usage_is_client_only(*intermediate) || !key_usage_is(*intermediate, ku_cert_sign_and_crl_sign))
    return fail(invalid);
  const auto intermediate_end = unix_seconds(X509_get0_notAfter(intermediate.get()));
  const auto root_end = unix_seconds(X509_get0_notAfter(shared_->root.get()));
  if (!intermediate_end || *intermediate_end < certificate.not_after || !root_end ||
      *root_end < certificate.not_after) {
    return fail(invalid);
  }
  return intermediate;
}

std::expected<openssl::x509_ptr, IdentityError> IdentityTrust::check_leaf(std::string_view leaf_der,
                                                                          const wire::IssuedCertificate& certificate,
                                                                          const DeviceKey& key) {
  constexpr auto invalid = IdentityError::CertificateInvalid;
  openssl::x509_ptr leaf = x509::parse_certificate(leaf_der);
  if (!leaf || !usage_is_client_only(*leaf) || !key_usage_is(*leaf, ku_digital_signature)) return fail(invalid);
  {
    const auto constraints = extension<openssl::basic_constraints_ptr>(*leaf, NID_basic_constraints);
    if (!constraints || constraints->ca != 0) return fail(invalid);
  }

  if (unix_seconds(X509_get0_notBefore(leaf.get())) != certificate.not_before ||
      unix_seconds(X509_get0_notAfter(leaf.get())) != certificate.not_after) {
    return fail(invalid);
  }

  if (x509::serial_text(*leaf) != certificate.serial) return fail(invalid);

  const std::string leaf_spki = spki_der(*leaf);
  if (leaf_spki.empty() || certificate.spki_digest != digest(leaf_spki) || certificate.spki_digest != key.spki_digest)
    return fail(invalid);

  const auto carried = carried_identity(*leaf);
  if (!carried || !(*carried == certificate.identity)) return fail(invalid);
  return leaf;
}

std::expected<void, IdentityError> IdentityTrust::check_path(X509& leaf, X509& intermediate, std::int64_t now) const {
  constexpr auto invalid = IdentityError::CertificateInvalid;
  // Signatures, validity at now, constraints, path length and the client
  // purpose, with the root as the only anchor and the intermediate untrusted.
  const openssl::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
  const openssl::x509_stack_ptr untrusted(sk_X509_new_null());
  if (!ctx || !untrusted || sk_X509_push(untrusted.get(), &intermediate) != 1 ||
      X509_STORE_CTX_init(ctx.get(), shared_->store.get(), &leaf, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return fail(invalid);
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<std::time_t>(now));
  if (X509_verify_cert(ctx.get()) != 1) return fail(invalid);
  return {};
}

}  // namespace router_identity::crypto
