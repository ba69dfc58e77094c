/*
 * Makes and keeps a two-level P-256 certificate authority for development, and issues device
 * certificates that can carry one chosen defect. An Authority comes from create(), import() or
 * load(), which calls import(); each leaves it holding both keys, both certificates and their PEM
 * texts. issue() and issue_server() read that state without changing it, and certificates are
 * built and signed in make_certificate(). Helpers report failure as null, false, an empty text or
 * nullopt, and the public functions turn that into an Error. write_seed_corpus() runs the whole
 * path, from a fresh authority through a device request to JSON files.
 */
#include "devstack/ca.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/unique_fd.hpp"
#include "tarnwheel/x509.hpp"

namespace devstack::ca {
namespace {

namespace ossl = tarnwheel::openssl;
using tarnwheel::SecretBuffer;

// Seconds in a day; times here are Unix seconds, so 30 * day is 2,592,000.
constexpr std::int64_t day = 86'400;

// The start and poll answers of the seed corpus, as the enrollment service writes them.
struct StartAnswer {
  SecretBuffer version;
  SecretBuffer transaction;
  SecretBuffer verification_uri;
  SecretBuffer short_code;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  SecretBuffer spki_digest;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("version", &StartAnswer::version), field("transaction", &StartAnswer::transaction),
                      field("verification_uri", &StartAnswer::verification_uri),
                      field("short_code", &StartAnswer::short_code), field("expires_in", &StartAnswer::expires_in),
                      field("interval", &StartAnswer::interval), field("spki_digest", &StartAnswer::spki_digest)};
  }
};

struct PollAnswer {
  SecretBuffer status;
  std::int64_t interval = 0;
  // Filled for the issued answer and left empty for the pending one.
  std::optional<IssuedCertificate> certificate;
  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("status", &PollAnswer::status), field("interval", &PollAnswer::interval),
                      field("certificate", &PollAnswer::certificate)};
  }
};

// The encodings below are written against OpenSSL directly rather than taken
// from the device's crypto module, so that certificates made here check that
// module instead of sharing its mistakes. Only what both sides must agree on
// by definition comes from tarnwheel/x509.hpp: the identity URI prefix, the
// serial's text and the PEM readers; the tests pin the serial texts with
// literal values, so a mistake there still shows.

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Where char is signed, a byte such as 0x8a is negative and would index before the table. As
    // unsigned it splits into 8 and 10 and gives "8a".
    const auto c = static_cast<unsigned char>(byte);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

// Gives 64 lowercase hex digits, or an empty text when the digest fails; issue() checks its
// results for emptiness before it returns a record.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr) != 1) return {};
  return hex({reinterpret_cast<const char*>(md), size});
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 32 bytes need 4 * 11 + 1 = 45; the call returns 44 and the resize
  // below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string base64url(std::string_view bytes) {
  // Padding goes first, then the two characters that differ between the alphabets are swapped. 32
  // bytes give 44 characters with one pad, so 43 remain.
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Encode is one of OpenSSL's i2d functions behind a captureless lambda. Given a null output
// pointer, such a function allocates the buffer itself and returns its length, or zero or less on
// failure.
template <class T, auto Encode>
std::string der_of(const T& object) {
  unsigned char* raw = nullptr;
  const int n = Encode(&object, &raw);
  if (n <= 0) return {};
  // Takes over the buffer before the copy below, so it is released even if building the string
  // throws.
  ossl::bytes_ptr owned(raw);
  return {reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n)};
}

std::string certificate_der(const X509& cert) {
  return der_of<X509, [](const X509* c, unsigned char** out) { return i2d_X509(c, out); }>(cert);
}
// Encodes the whole SubjectPublicKeyInfo, algorithm and curve included, not just the point.
// Digests of a key must be taken over this form to compare equal.
std::string spki_der(const EVP_PKEY& key) {
  return der_of<EVP_PKEY, [](const EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); }>(key);
}

std::string certificate_pem(const X509& cert) {
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), &cert) != 1) return {};
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied before the BIO goes
  // out of scope.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string{};
}

// The key is written without encryption, since no cipher or passphrase is passed. The secmem BIO
// takes its memory from OpenSSL's secure heap when one is set up, and the result goes straight
// into a SecretBuffer rather than through a std::string.
std::optional<SecretBuffer> private_key_pem(const EVP_PKEY& key) {
  ossl::bio_ptr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0) return std::nullopt;
  return SecretBuffer(std::string_view(data, static_cast<std::size_t>(n)));
}

ossl::bio_ptr read_bio(std::string_view text) {
  // The BIO reads the caller's memory in place, so the text must outlive it. A view with a null
  // pointer gives a null BIO, which issue() tests for.
  return ossl::bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

ossl::evp_pkey_ptr new_p256_key() { return ossl::evp_pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Keys are generated under the name "P-256", but OpenSSL reports the same curve as "prime256v1",
// so that is the text to compare with. The type test comes first, and other key types never reach
// the group query.
bool is_p256(const EVP_PKEY& key) {
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_is_a(&key, "EC") == 1 &&
         EVP_PKEY_get_group_name(&key, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

// Ten calendar years, as the production root has.
std::int64_t ten_years_after(std::int64_t t) {
  const std::time_t start = static_cast<std::time_t>(t);
  std::tm tm{};
  // Ten years hold at most three leap days, hence 3650 + 3 days when the calendar conversion
  // fails.
  if (gmtime_r(&start, &tm) == nullptr) return t + 3653 * day;
  // timegm() normalises a date that does not exist: 29 February 2028 plus ten years becomes 1
  // March 2038.
  tm.tm_year += 10;
  return static_cast<std::int64_t>(timegm(&tm));
}

// A positive serial of at most 16 bytes that is never zero.
ossl::asn1_integer_ptr random_serial() {
  ossl::bignum_ptr bn(BN_new());
  if (!bn) return nullptr;
  do {
    // With 127 bits the top bit of the sixteenth byte stays clear, so DER needs no extra zero byte
    // in front. BN_RAND_TOP_ANY lets leading bits be zero, so the whole number can be zero too and
    // the loop draws again.
    if (BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return nullptr;
  } while (BN_is_zero(bn.get()));
  return ossl::asn1_integer_ptr(BN_to_ASN1_INTEGER(bn.get(), nullptr));
}

// Extension values in OpenSSL's configuration syntax; nullptr leaves the extension out.
struct Profile {
  const char* basic_constraints;
  const char* key_usage;
  const char* extended_key_usage;
};

// A path length of 1 allows one intermediate CA between this root and a leaf.
constexpr Profile root_profile{"critical,CA:TRUE,pathlen:1", "critical,keyCertSign,cRLSign", nullptr};
// A path length of 0 allows leaves below this certificate but no further CA.
constexpr Profile intermediate_profile{"critical,CA:TRUE,pathlen:0", "critical,keyCertSign,cRLSign", "clientAuth"};
constexpr Profile leaf_profile{"critical,CA:FALSE", "critical,digitalSignature", "clientAuth"};
constexpr Profile server_profile{"critical,CA:FALSE", "critical,digitalSignature", "serverAuth"};

// A null value counts as success, which is how a profile leaves an extension out. X509_add_ext
// stores a copy, so the local extension is still freed here; -1 appends it, so extensions appear
// in the order of the calls.
bool add_extension(X509& cert, X509V3_CTX& ctx, int nid, const char* value) {
  if (value == nullptr) return true;
  ossl::x509_extension_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(&cert, ext.get(), -1) == 1;
}

// The pointers are borrowed and must stay valid for the call to make_certificate(). signing_key
// has to be the issuer's key for the result to verify; nothing compares the two, and issue() uses
// that to make a leaf with a signature by another key.
struct CertificateParams {
  std::string_view common_name;
  EVP_PKEY* subject_key = nullptr;
  X509* issuer = nullptr;  // nullptr: self-signed
  EVP_PKEY* signing_key = nullptr;
  ASN1_INTEGER* serial = nullptr;  // nullptr: random
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  Profile profile{};
  GENERAL_NAMES* alt_names = nullptr;
};

// Fills a version 3 certificate from the parameters and signs it, returning null as soon as a step
// fails. The subject is a single common name. The issuer's name is taken from the issuer
// certificate, or is the subject's own name when there is none.
ossl::x509_ptr make_certificate(const CertificateParams& params) {
  ossl::x509_ptr cert(X509_new());
  ossl::x509_name_ptr name(X509_NAME_new());
  if (!cert || !name || X509_set_version(cert.get(), X509_VERSION_3) != 1) return nullptr;
  if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(params.common_name.data()),
                                 static_cast<int>(params.common_name.size()), -1, 0) != 1)
    return nullptr;
  ossl::asn1_integer_ptr serial = params.serial == nullptr ? random_serial() : nullptr;
  // OpenSSL copies the serial into the certificate, so a random one may be freed at the end of
  // this function and a given one stays with the caller.
  if (X509_set_serialNumber(cert.get(), params.serial == nullptr ? serial.get() : params.serial) != 1) return nullptr;
  X509_NAME* issuer_name = params.issuer == nullptr ? name.get() : X509_get_subject_name(params.issuer);
  if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), issuer_name) != 1)
    return nullptr;
  // ASN1_TIME_set picks the encoding by year, UTCTime up to 2049 and GeneralizedTime from 2050, as
  // X.509 profiles require.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<std::time_t>(params.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<std::time_t>(params.not_after)) == nullptr)
    return nullptr;
  if (X509_set_pubkey(cert.get(), params.subject_key) != 1) return nullptr;

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifier extensions are computed from this context: "hash" from the subject's public
  // key, "keyid" from the issuer's subject key identifier. A self-signed certificate is its own
  // issuer here, so its public key must already be set and its subject key identifier must be
  // added before the authority one.
  X509V3_set_ctx(&ctx, params.issuer == nullptr ? cert.get() : params.issuer, cert.get(), nullptr, nullptr, 0);
  const Profile& p = params.profile;
  if (!add_extension(*cert, ctx, NID_basic_constraints, p.basic_constraints) ||
      !add_extension(*cert, ctx, NID_key_usage, p.key_usage) ||
      !add_extension(*cert, ctx, NID_ext_key_usage, p.extended_key_usage) ||
      !add_extension(*cert, ctx, NID_subject_key_identifier, "hash") ||
      !add_extension(*cert, ctx, NID_authority_key_identifier, "keyid:always"))
    return nullptr;
  if (params.alt_names != nullptr &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, params.alt_names, 0, X509V3_ADD_DEFAULT) != 1)
    return nullptr;
  // Signing comes last because the signature covers all the fields and extensions above; a later
  // change would break it. The call returns the signature's length, so zero or less means failure.
  if (X509_sign(cert.get(), params.signing_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool add_name(GENERAL_NAMES& names, int type, std::string_view text) {
  ossl::general_name_ptr name(GENERAL_NAME_new());
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  if (!name || value == nullptr ||
      ASN1_STRING_set(value, text.data(), static_cast<int>(text.size())) != 1) {
    // The value has no owner yet, so it is freed by hand on this path; freeing null does nothing.
    ASN1_IA5STRING_free(value);
    return false;
  }
  // Ownership of the value passes to the name here, and a failed push below frees both through the
  // smart pointer.
  GENERAL_NAME_set0_value(name.get(), type, value);
  if (sk_GENERAL_NAME_push(&names, name.get()) <= 0) return false;
  name.release();  // now owned by the stack
  return true;
}

// Builds the subject alternative name of a leaf: the identity as JSON, encoded as base64url
// without padding, after a fixed prefix. Each defect handled here changes one stage of that path,
// and the caller's identity stays untouched.
std::string identity_uri(const Identity& identity, Defect defect) {
  Identity carried = identity;
  // The certificate then names a user such as "user_devstack-other", while the record issue()
  // returns keeps the identity as given.
  if (defect == Defect::IdentityMismatch) carried.user_id.append("-other");
  std::string json(tarnwheel::json::write(carried).view());
  // Inserts just before the closing brace, so {"a":"1"} becomes {"a":"1","note":"x"}. The leading
  // comma is right because the object already has members.
  if (defect == Defect::IdentityExtraKey) json.insert(json.size() - 1, R"(,"note":"x")");

  std::string payload = base64url(json);
  if (defect == Defect::IdentityNotBase64url) {
    payload = base64(json);
    // Should the standard alphabet happen to agree with base64url here, a
    // stray pad still makes the text invalid.
    if (payload.find_first_of("+/=") == std::string::npos) payload.push_back('=');
  }
  std::string uri(tarnwheel::x509::identity_uri_prefix);
  // Only the last ":v1:" is replaced. The prefix must contain one, as replace() throws when given
  // the position of a failed search.
  if (defect == Defect::LeafWrongUriPrefix) uri.replace(uri.rfind(":v1:"), 4, ":v2:");
  return uri + payload;
}

// Starts from the normal leaf profile and changes a single extension. Defects that concern other
// parts of the chain or the record fall to the default and get the normal profile.
Profile leaf_profile_for(Defect defect) {
  Profile p = leaf_profile;
  switch (defect) {
    case Defect::LeafServerAuth: p.extended_key_usage = "clientAuth,serverAuth"; break;
    case Defect::LeafExtraPurpose: p.extended_key_usage = "clientAuth,1.3.6.1.4.1.55555.1.1"; break;
    case Defect::LeafAnyPurpose: p.extended_key_usage = "clientAuth,anyExtendedKeyUsage"; break;
    case Defect::LeafNoExtendedKeyUsage: p.extended_key_usage = nullptr; break;
    case Defect::LeafWrongKeyUsage: p.key_usage = "critical,digitalSignature,keyEncipherment"; break;
    case Defect::LeafNoKeyUsage: p.key_usage = nullptr; break;
    case Defect::LeafIsCa: p.basic_constraints = "critical,CA:TRUE,pathlen:0"; break;
    case Defect::LeafNoBasicConstraints: p.basic_constraints = nullptr; break;
    default: break;
  }
  return p;
}

// An empty result tells issue() to use the authority's own intermediate; a value tells it to make
// a variant.
std::optional<Profile> intermediate_profile_for(Defect defect) {
  Profile p = intermediate_profile;
  switch (defect) {
    case Defect::IntermediatePathLength1: p.basic_constraints = "critical,CA:TRUE,pathlen:1"; return p;
    case Defect::IntermediateNoPathLength: p.basic_constraints = "critical,CA:TRUE"; return p;
    case Defect::IntermediateWrongKeyUsage: p.key_usage = "critical,keyCertSign"; return p;
    case Defect::IntermediateServerAuth: p.extended_key_usage = "clientAuth,serverAuth"; return p;
    // The extensions stay normal, but a variant is still needed because issue() gives it another
    // end date.
    case Defect::IntermediateExpiresBeforeLeaf: return p;
    default: return std::nullopt;
  }
}

// Lets variants take the name of the certificate they stand beside, which for an imported
// authority need not be the one create() uses. Empty when the subject has no common name.
std::string common_name(const X509& cert) {
  const X509_NAME* name = X509_get_subject_name(&cert);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
          static_cast<std::size_t>(ASN1_STRING_length(value))};
}

std::optional<std::int64_t> unix_time(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // ASN1_TIME_to_tm gives UTC, so timegm() is needed; mktime() would shift the result by the local
  // time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Staged file, fsync, rename, fsync of the directory: a reader sees the old
// file or the new one, never a part.
bool write_file(const std::filesystem::path& dir, const char* name, std::string_view bytes) {
  const std::filesystem::path target = dir / name;
  // The staged file, such as ".root-key.pem.tmp", sits in the target's directory because rename()
  // is atomic only within one filesystem.
  const std::filesystem::path staged = dir / (std::string(".") + name + ".tmp");
  ::unlink(staged.c_str());
  // O_EXCL insists on a new file, so a leftover from an interrupted run has to be unlinked first.
  // Mode 0600 is set at creation, so a key is at no moment readable by other users.
  tarnwheel::unique_fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked, so the loop carries on from where it stopped and
    // simply retries after a signal.
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (done != bytes.size() || ::fsync(fd.get()) != 0 || !fd.close() ||
      ::rename(staged.c_str(), target.c_str()) != 0) {
    ::unlink(staged.c_str());
    return false;
  }
  tarnwheel::unique_fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // False at this point means the new file is already in place but its directory entry may not
  // survive a crash.
  return dir_fd && ::fsync(dir_fd.get()) == 0;
}

constexpr std::size_t max_material_file = 65'536;

// Gives nullopt when the file can't be opened, is a symbolic link, fails to read or is larger than
// the limit. An empty file gives an empty buffer.
std::optional<SecretBuffer> read_file(const std::filesystem::path& path) {
  tarnwheel::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  SecretBuffer out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The chunk may hold part of a private key, so it is wiped on each way out of the loop.
      tarnwheel::wipe(chunk, sizeof chunk);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    // Checked after each append: exactly 65,536 bytes still pass, and the buffer grows to at most
    // 65,536 + 4,096 bytes before a larger file is refused.
    if (out.size() > max_material_file) {
      tarnwheel::wipe(chunk, sizeof chunk);
      return std::nullopt;
    }
  }
  tarnwheel::wipe(chunk, sizeof chunk);
  return out;
}

// Creates the last path component only, so the parent must exist. An existing directory is
// accepted as it is, while a symbolic link to one is refused because lstat() does not follow it.
bool ensure_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view to_string(Error e) noexcept {
  switch (e) {
    case Error::Crypto: return "crypto";
    case Error::InvalidRequest: return "invalid_request";
    case Error::InvalidValidity: return "invalid_validity";
    case Error::InvalidMaterial: return "invalid_material";
    case Error::Io: return "io";
  }
  // Reached only by a value outside the enumerators.
  return "crypto";
}

// Makes both keys, then the root, then the intermediate, which needs the finished root for its
// issuer name and key identifier. An Authority is returned only when every part is present, and
// the other members rely on that.
std::expected<Authority, Error> Authority::create(std::int64_t not_before) {
  Authority ca;
  ca.root_key_ = new_p256_key();
  ca.intermediate_key_ = new_p256_key();
  if (!ca.root_key_ || !ca.intermediate_key_) return std::unexpected(Error::Crypto);

  ca.root_ = make_certificate({.common_name = "Tarnwheel Development Client Root CA",
                               .subject_key = ca.root_key_.get(),
                               .signing_key = ca.root_key_.get(),
                               .not_before = not_before,
                               .not_after = ten_years_after(not_before),
                               .profile = root_profile});
  if (!ca.root_) return std::unexpected(Error::Crypto);
  // 5 * 365 = 1,825 days from the same start as the root, so the intermediate ends well within the
  // root's ten years.
  ca.intermediate_ = make_certificate({.common_name = "Tarnwheel Development Client Issuing CA",
                                       .subject_key = ca.intermediate_key_.get(),
                                       .issuer = ca.root_.get(),
                                       .signing_key = ca.root_key_.get(),
                                       .not_before = not_before,
                                       .not_after = not_before + 5 * 365 * day,
                                       .profile = intermediate_profile});
  if (!ca.intermediate_) return std::unexpected(Error::Crypto);
  ca.root_pem_ = certificate_pem(*ca.root_);
  ca.intermediate_pem_ = certificate_pem(*ca.intermediate_);
  if (ca.root_pem_.empty() || ca.intermediate_pem_.empty()) return std::unexpected(Error::Crypto);
  return ca;
}

// Accepts materials only if they fit together: both keys on P-256, each key belonging to its
// certificate, the root self-signed, and the intermediate signed by the root key and naming the
// root as its issuer. issue() signs with these keys without checking them again.
std::expected<Authority, Error> Authority::import(const Materials& materials) {
  Authority ca;
  ca.root_key_ = tarnwheel::x509::private_key(materials.root_key_pem);
  ca.intermediate_key_ = tarnwheel::x509::private_key(materials.intermediate_key_pem);
  ca.root_ = tarnwheel::x509::certificate(materials.root_certificate_pem);
  ca.intermediate_ = tarnwheel::x509::certificate(materials.intermediate_certificate_pem);
  if (!ca.root_key_ || !ca.intermediate_key_ || !ca.root_ || !ca.intermediate_)
    return std::unexpected(Error::InvalidMaterial);
  if (!is_p256(*ca.root_key_) || !is_p256(*ca.intermediate_key_) ||
      X509_check_private_key(ca.root_.get(), ca.root_key_.get()) != 1 ||
      X509_check_private_key(ca.intermediate_.get(), ca.intermediate_key_.get()) != 1 ||
      X509_verify(ca.root_.get(), ca.root_key_.get()) != 1 ||
      X509_verify(ca.intermediate_.get(), ca.root_key_.get()) != 1 ||
      X509_check_issued(ca.root_.get(), ca.intermediate_.get()) != X509_V_OK)
    return std::unexpected(Error::InvalidMaterial);
  // The texts are encoded anew from the parsed certificates, so anything around the PEM blocks in
  // the input is not carried into issued chains.
  ca.root_pem_ = certificate_pem(*ca.root_);
  ca.intermediate_pem_ = certificate_pem(*ca.intermediate_);
  if (ca.root_pem_.empty() || ca.intermediate_pem_.empty()) return std::unexpected(Error::Crypto);
  return ca;
}

std::expected<Materials, Error> Authority::materials() const {
  auto root_key = private_key_pem(*root_key_);
  auto intermediate_key = private_key_pem(*intermediate_key_);
  if (!root_key || !intermediate_key) return std::unexpected(Error::Crypto);
  return Materials{std::move(*root_key), root_pem_, std::move(*intermediate_key), intermediate_pem_};
}

// Each file is replaced atomically, but the four are separate steps. If a save over older material
// stops after the root key, the old root certificate no longer matches it, and load() reports
// InvalidMaterial.
std::expected<void, Error> Authority::save(const std::filesystem::path& dir) const {
  auto m = materials();
  if (!m) return std::unexpected(m.error());
  if (!ensure_directory(dir)) return std::unexpected(Error::Io);
  // Certificates last: a loader that finds them finds their keys too.
  if (!write_file(dir, "root-key.pem", m->root_key_pem) ||
      !write_file(dir, "intermediate-key.pem", m->intermediate_key_pem) ||
      !write_file(dir, "root-cert.pem", m->root_certificate_pem) ||
      !write_file(dir, "intermediate-cert.pem", m->intermediate_certificate_pem))
    return std::unexpected(Error::Io);
  return {};
}

// An unreadable or oversized file gives Io; files that can be read but do not parse or belong
// together give InvalidMaterial from import().
std::expected<Authority, Error> Authority::load(const std::filesystem::path& dir) {
  auto root_key = read_file(dir / "root-key.pem");
  auto root_cert = read_file(dir / "root-cert.pem");
  auto intermediate_key = read_file(dir / "intermediate-key.pem");
  auto intermediate_cert = read_file(dir / "intermediate-cert.pem");
  if (!root_key || !root_cert || !intermediate_key || !intermediate_cert) return std::unexpected(Error::Io);
  return import(Materials{std::move(*root_key), std::string(root_cert->view()), std::move(*intermediate_key),
                          std::string(intermediate_cert->view())});
}

// Issues a client certificate for the key in a PEM request and returns it with its chain and a
// record describing it. Defects of the certificate or chain are applied before signing; those
// whose names start with Record change the finished record only, so the certificate itself stays
// regular.
std::expected<IssuedCertificate, Error> Authority::issue(std::string_view csr_pem, const Identity& identity,
                                                         std::int64_t not_before, std::int64_t not_after,
                                                         Defect defect) const {
  auto bio = read_bio(csr_pem);
  ossl::x509_req_ptr request(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!request) return std::unexpected(Error::InvalidRequest);
  // Borrowed from the request, which must therefore live until the leaf and the key digest are
  // made.
  EVP_PKEY* device_key = X509_REQ_get0_pubkey(request.get());
  // Verifying the request with its own key shows that the requester holds the private key.
  if (device_key == nullptr || !is_p256(*device_key) || X509_REQ_verify(request.get(), device_key) != 1)
    return std::unexpected(Error::InvalidRequest);

  // Replaces the caller's end date, and does so before the range check so that the final dates are
  // the ones checked.
  if (defect == Defect::ThirtyOneDays) not_after = not_before + 31 * day;
  if (not_after <= not_before) return std::unexpected(Error::InvalidValidity);

  // The chain to send: usually our own intermediate and root; some defects
  // swap one of them for a variant made for this leaf only.
  const auto root_from = unix_time(X509_get0_notBefore(root_.get()));
  const auto root_until = unix_time(X509_get0_notAfter(root_.get()));
  const auto intermediate_from = unix_time(X509_get0_notBefore(intermediate_.get()));
  const auto intermediate_until = unix_time(X509_get0_notAfter(intermediate_.get()));
  if (!root_from || !root_until || !intermediate_from || !intermediate_until) return std::unexpected(Error::Crypto);

  X509* intermediate = intermediate_.get();
  // Declared outside the block because the raw pointer above may refer to it until the chain text
  // has been written.
  ossl::x509_ptr variant_intermediate;
  if (auto profile = intermediate_profile_for(defect)) {
    // The variant keeps the name and key of our intermediate, so a leaf signed with that key still
    // verifies under it and the defect stays the one difference that matters. For
    // IntermediateExpiresBeforeLeaf it ends one second before the leaf.
    variant_intermediate = make_certificate(
        {.common_name = common_name(*intermediate_),
         .subject_key = intermediate_key_.get(),
         .issuer = root_.get(),
         .signing_key = root_key_.get(),
         .not_before = *intermediate_from,
         .not_after = defect == Defect::IntermediateExpiresBeforeLeaf ? not_after - 1 : *intermediate_until,
         .profile = *profile});
    if (!variant_intermediate) return std::unexpected(Error::Crypto);
    intermediate = variant_intermediate.get();
  }

  std::string chain_root = root_pem_;
  // These change only the root sent in the chain; the intermediate remains signed by our own root.
  // ForeignRoot has the same name but a new key. AlteredRoot keeps name, key and dates, yet its
  // new random serial makes it a different certificate. RootExpiresBeforeLeaf ends one second
  // before the leaf.
  if (defect == Defect::RootExpiresBeforeLeaf || defect == Defect::ForeignRoot || defect == Defect::AlteredRoot) {
    ossl::evp_pkey_ptr foreign_key = defect == Defect::ForeignRoot ? new_p256_key() : nullptr;
    if (defect == Defect::ForeignRoot && !foreign_key) return std::unexpected(Error::Crypto);
    EVP_PKEY* key = foreign_key ? foreign_key.get() : root_key_.get();
    auto other_root =
        make_certificate({.common_name = common_name(*root_),
                          .subject_key = key,
                          .signing_key = key,
                          .not_before = *root_from,
                          .not_after = defect == Defect::RootExpiresBeforeLeaf ? not_after - 1 : *root_until,
                          .profile = root_profile});
    if (!other_root) return std::unexpected(Error::Crypto);
    chain_root = certificate_pem(*other_root);
  }

  ossl::evp_pkey_ptr stranger;
  EVP_PKEY* signing_key = intermediate_key_.get();
  // The leaf still names the intermediate as issuer and carries its key identifier, so only
  // checking the signature reveals this defect.
  if (defect == Defect::LeafSignedByOtherKey) {
    stranger = new_p256_key();
    if (!stranger) return std::unexpected(Error::Crypto);
    signing_key = stranger.get();
  }

  ossl::general_names_ptr names(sk_GENERAL_NAME_new_null());
  if (!names) return std::unexpected(Error::Crypto);
  const std::string uri = identity_uri(identity, defect);
  // The conditional covers the whole expression: either a single DNS name, or the URI, which
  // LeafTwoNames adds a second time.
  const bool named = defect == Defect::LeafNameNotUri
                         ? add_name(*names, GEN_DNS, "device.tarnwheel.example")
                         : add_name(*names, GEN_URI, uri) &&
                               (defect != Defect::LeafTwoNames || add_name(*names, GEN_URI, uri));
  if (!named) return std::unexpected(Error::Crypto);

  // OpenSSL keeps an integer's content bytes as given and writes them out
  // unchanged, which is how the padded serial gets into the certificate.
  ossl::asn1_integer_ptr fixed_serial;
  std::string_view serial_bytes;
  switch (defect) {
    // The length is given because the text starts with a NUL. Without it the view would be empty
    // and the leaf would get a random serial.
    case Defect::SerialPaddedZero: serial_bytes = std::string_view("\x00\x0a\x1b", 3); break;
    // The first byte has its top bit set, so DER puts a zero byte in front to keep the number
    // positive: 00 8a 1b.
    case Defect::SerialSignByte: serial_bytes = "\x8a\x1b"; break;
    // No padding is needed, but the first byte is below 0x10, so its two-digit hex form starts
    // with a zero.
    case Defect::SerialZeroNibble: serial_bytes = "\x0a\x1b"; break;
    default: break;
  }
  if (!serial_bytes.empty()) {
    fixed_serial.reset(ASN1_INTEGER_new());
    if (!fixed_serial ||
        ASN1_STRING_set(fixed_serial.get(), serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1)
      return std::unexpected(Error::Crypto);
  }

  auto leaf = make_certificate({.common_name = "Tarnwheel device",
                                .subject_key = device_key,
                                .issuer = intermediate,
                                .signing_key = signing_key,
                                .serial = fixed_serial.get(),
                                .not_before = not_before,
                                .not_after = not_after,
                                .profile = leaf_profile_for(defect),
                                .alt_names = names.get()});
  if (!leaf) return std::unexpected(Error::Crypto);

  IssuedCertificate out;
  // Taken from the intermediate that is in the chain, so a variant is identified by its own
  // digest.
  out.issuer_id.assign(sha256_hex(certificate_der(*intermediate)));
  out.serial.assign(tarnwheel::x509::serial_text(*leaf));
  out.certificate_pem.assign(certificate_pem(*leaf));
  const std::string intermediate_text = certificate_pem(*intermediate);
  // The intermediate comes first and the root after it, following the order of signing upwards
  // from the leaf.
  out.chain_pem.assign(intermediate_text + chain_root);
  out.identity = identity;
  out.not_before = not_before;
  out.not_after = not_after;
  out.spki_digest.assign(sha256_hex(spki_der(*device_key)));
  // The helpers signal failure by an empty text, so this one test covers all the encodings and
  // digests above.
  if (out.issuer_id.empty() || out.serial.empty() || out.certificate_pem.empty() || intermediate_text.empty() ||
      chain_root.empty() || out.spki_digest.empty())
    return std::unexpected(Error::Crypto);

  switch (defect) {
    case Defect::RecordNotBefore: out.not_before -= 1; break;
    case Defect::RecordNotAfter: out.not_after -= 1; break;
    // A well-formed digest, but of the root instead of the intermediate that issued the leaf.
    case Defect::RecordIssuerId: out.issuer_id.assign(sha256_hex(certificate_der(*root_))); break;
    // The same number written with one more leading zero: "a1b" becomes "0a1b".
    case Defect::RecordSerial: out.serial.assign("0" + std::string(out.serial.view())); break;
    case Defect::RecordSpkiDigest: out.spki_digest.assign(sha256_hex(spki_der(*intermediate_key_))); break;
    default: break;
  }
  return out;
}

// Makes a new key and a server certificate signed directly by the root, so the returned chain is
// just the leaf and the root. Clients that trust the root need no intermediate.
std::expected<ServerCertificate, Error> Authority::issue_server(std::span<const std::string_view> hosts,
                                                               std::int64_t not_before, std::int64_t not_after) const {
  if (not_after <= not_before) return std::unexpected(Error::InvalidValidity);
  auto key = new_p256_key();
  ossl::general_names_ptr names(sk_GENERAL_NAME_new_null());
  if (!key || !names) return std::unexpected(Error::Crypto);
  for (const std::string_view host : hosts) {
    const std::string text(host);
    // IPv4 and IPv6 texts become address entries and anything else a DNS name. A host name makes
    // the parser fail and leave an entry in OpenSSL's error queue, which the other branch clears
    // so that later calls do not report it.
    if (ossl::asn1_octet_string_ptr address(a2i_IPADDRESS(text.c_str())); address) {
      ossl::general_name_ptr name(GENERAL_NAME_new());
      if (!name) return std::unexpected(Error::Crypto);
      // Both hand-overs matter: the address now belongs to the name, and the name to the stack
      // once the push succeeds. Releasing the name any earlier would leak it on a failed push.
      GENERAL_NAME_set0_value(name.get(), GEN_IPADD, address.release());
      if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return std::unexpected(Error::Crypto);
      name.release();  // now owned by the stack
    } else if (ERR_clear_error(); !add_name(*names, GEN_DNS, host)) {
      return std::unexpected(Error::Crypto);
    }
  }
  auto leaf = make_certificate({.common_name = "Tarnwheel test server",
                                .subject_key = key.get(),
                                .issuer = root_.get(),
                                .signing_key = root_key_.get(),
                                .not_before = not_before,
                                .not_after = not_after,
                                .profile = server_profile,
                                .alt_names = names.get()});
  auto key_text = private_key_pem(*key);
  if (!leaf || !key_text) return std::unexpected(Error::Crypto);
  return ServerCertificate{certificate_pem(*leaf) + root_pem_, std::move(*key_text)};
}

// Creates a device key and a request signed with it, which is the form issue() accepts: a P-256
// key and a signature that verifies under that same key.
std::expected<DeviceRequest, Error> make_device_request() {
  auto key = new_p256_key();
  ossl::x509_req_ptr request(X509_REQ_new());
  ossl::x509_name_ptr name(X509_NAME_new());
  if (!key || !request || !name) return std::unexpected(Error::Crypto);
  static constexpr unsigned char cn[] = "tarnwheel devstack device";
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), name.get()) != 1 || X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(Error::Crypto);

  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) return std::unexpected(Error::Crypto);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  auto private_key = private_key_pem(*key);
  if (n <= 0 || !private_key) return std::unexpected(Error::Crypto);
  // The request text is copied while the BIO that holds it is still alive.
  return DeviceRequest{std::move(*private_key), std::string(data, static_cast<std::size_t>(n))};
}

std::expected<void, Error> write_seed_corpus(const std::filesystem::path& dir) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The authority starts a day in the past, so a leaf that starts a minute ago lies within its
  // validity.
  auto ca = Authority::create(now - day);
  if (!ca) return std::unexpected(ca.error());
  auto device = make_device_request();
  if (!device) return std::unexpected(device.error());

  Identity identity;
  identity.version = "1";
  identity.organization_id = "org_devstack";
  identity.policy_epoch = 1;
  identity.user_id = "user_devstack";
  identity.device_id = "3f1c1f5e-6a51-4b8e-9d2c-0c5f2b7a9e41";
  // Both ends are moved back by 60 seconds, so the leaf is valid at once even on a clock slightly
  // behind, and its lifetime is still exactly 30 days.
  auto issued = ca->issue(device->csr_pem, identity, now - 60, now + 30 * day - 60);
  if (!issued) return std::unexpected(issued.error());

  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return std::unexpected(Error::Crypto);
  StartAnswer started;
  started.version = "1";
  // The 32 random bytes become 43 characters of base64url, which can go into the query string
  // below without escaping.
  started.transaction.assign(base64url({reinterpret_cast<const char*>(random), sizeof random}));
  tarnwheel::wipe(random, sizeof random);
  started.verification_uri.assign(std::string(tarnwheel::build::enroll_url) + "/enroll/native/verify?transaction=" +
                                  std::string(started.transaction.view()));
  started.short_code = "K7QD-M2XP";
  started.expires_in = 600;
  started.interval = 5;
  // The start answer carries the digest of the same device key that the issued certificate is for,
  // so the files agree with each other.
  started.spki_digest = issued->spki_digest;

  PollAnswer result;
  result.status = "issued";
  result.interval = 5;
  result.certificate = *issued;
  PollAnswer pending;
  pending.status = "pending";
  pending.interval = 5;

  // The directory is touched only after all the answers exist, so a failure in the cryptographic
  // steps leaves no files behind. A failed write can leave the earlier ones in place.
  if (!ensure_directory(dir)) return std::unexpected(Error::Io);
  namespace json = tarnwheel::json;
  if (!write_file(dir, "issued_certificate.json", json::write(*issued)) ||
      !write_file(dir, "native_result_issued.json", json::write(result)) ||
      !write_file(dir, "native_result_pending.json", json::write(pending)) ||
      !write_file(dir, "native_started.json", json::write(started)))
    return std::unexpected(Error::Io);
  return {};
}

}  // namespace devstack::ca
