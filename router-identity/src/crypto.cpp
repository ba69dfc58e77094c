/*
 * Creates, checks and uses the P-256 device key and its certificate request, and supplies the
 * digests, base64url text, random values and identifier checks around them. Generation stores the
 * key and request as PEM together with SHA-256 digests of the request and the public key.
 * Validation parses those texts again and recomputes the digests, so both sides must hash the same
 * DER forms. Signing parses the stored PEM on each call, and no parsed key is kept between calls.
 * Failures come back as error values, except that a SHA-256 that cannot be run aborts the process.
 */
#include "router_identity/crypto.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <exception>
#include <span>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "openssl_util.hpp"
#include "tarnwheel/x509.hpp"

namespace router_identity::crypto {

namespace openssl = tarnwheel::openssl;
using tarnwheel::SecretBuffer;

namespace {

using detail::bytes_of;
using detail::fail;

// Applied by validate to the key text and the request text separately, before either is parsed.
constexpr std::size_t max_key_pem = 8192;
constexpr std::string_view request_label = "CERTIFICATE REQUEST";
constexpr std::string_view request_begin = "-----BEGIN CERTIFICATE REQUEST-----";
// Nothing reads the request's subject back; the service names the device itself.
constexpr const char* request_subject = "tarnwheel-router device";

constexpr bool is_pem_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Sizes here are bounded by the callers' limits, far below INT_MAX.
[[nodiscard]] openssl::bio_ptr read_bio(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return nullptr;
  // The BIO reads the text in place without copying it, so the text must outlive the BIO.
  return openssl::bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The contents of a memory BIO, copied into wiping storage.
[[nodiscard]] std::optional<SecretBuffer> drain(BIO& bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(&bio, &data);
  // An empty BIO counts as a failure. The data pointer refers to the BIO's own memory, which is
  // why the bytes are copied out before the BIO is freed.
  if (n <= 0 || data == nullptr) return std::nullopt;
  return SecretBuffer(std::string_view(data, static_cast<std::size_t>(n)));
}

// Owns the three buffers that PEM_read_bio allocates; the views from label and der are valid only
// while the section keeps them.
struct PemSection {
  openssl::text_ptr name;
  openssl::text_ptr header;
  openssl::bytes_ptr data;
  std::size_t size = 0;
  // The fallback keeps a string_view from being built on a null pointer before a section has been
  // read.
  [[nodiscard]] std::string_view label() const noexcept { return name ? name.get() : ""; }
  [[nodiscard]] bool has_header() const noexcept { return header && header.get()[0] != '\0'; }
  [[nodiscard]] std::string_view der() const noexcept {
    return {reinterpret_cast<const char*>(data.get()), size};
  }
};

enum class PemRead : std::uint8_t { Section, End, Malformed };

// One section from bio; End when only text without a begin line remains.
[[nodiscard]] PemRead read_section(BIO& bio, PemSection& out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  const int ok = PEM_read_bio(&bio, &name, &header, &data, &size);
  // Ownership is taken before the result is looked at, so no path leaks; on failure the pointers
  // are normally still null.
  out.name.reset(name);
  out.header.reset(header);
  out.data.reset(data);
  if (ok == 1 && size >= 0) {
    out.size = static_cast<std::size_t>(size);
    return PemRead::Section;
  }
  // The error must be read before the queue is cleared, since it alone tells a plain end of input
  // from a damaged section. Clearing keeps the entry from being mistaken for the failure of a
  // later OpenSSL call.
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) return PemRead::End;
  return PemRead::Malformed;
}

[[nodiscard]] bool is_p256(const EVP_PKEY& key) {
  if (EVP_PKEY_is_a(&key, "EC") != 1) return false;
  std::array<char, 80> group{};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(&key, group.data(), group.size(), &length) != 1) return false;
  // The group may be reported by its short name, prime256v1, or its NIST name, P-256; each lookup
  // knows only one of the two.
  return OBJ_sn2nid(group.data()) == NID_X9_62_prime256v1 || EC_curve_nist2nid(group.data()) == NID_X9_62_prime256v1;
}

// SubjectPublicKeyInfo DER of a P-256 key. Built from the key's encoded
// point because the generic encoder (i2d_PUBKEY) costs a fresh encoder set-up
// on every call; the result is the same named-curve, uncompressed form.
[[nodiscard]] std::string p256_spki_der(EVP_PKEY& key) {
  unsigned char* point = nullptr;
  const std::size_t length = EVP_PKEY_get1_encoded_public_key(&key, &point);
  // Frees the point on the failure return below, because X509_PUBKEY_set0_param takes ownership
  // only when it succeeds. Releasing it earlier would leak, and not releasing it after success
  // would free it twice.
  openssl::bytes_ptr owned_point(point);
  const openssl::x509_pubkey_ptr spki(X509_PUBKEY_new());
  if (length == 0 || length > INT_MAX || !spki ||
      X509_PUBKEY_set0_param(spki.get(), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                             OBJ_nid2obj(NID_X9_62_prime256v1), point, static_cast<int>(length)) != 1) {
    // The empty result needs no separate test in validate, because is_hex_digest_of refuses empty
    // bytes.
    return {};
  }
  owned_point.release();  // now owned by spki
  return detail::to_der(spki.get(), i2d_X509_PUBKEY);
}

[[nodiscard]] bool is_hex_digest_of(std::string_view expected, std::string_view bytes) {
  // Empty bytes stand for a failed encoding. Without this test they would match a stored digest of
  // the empty string.
  return !bytes.empty() && expected == digest(bytes);
}

void sha256(std::string_view bytes, std::array<unsigned char, 32>& out) {
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, detail::sha256_md(), nullptr) != 1 ||
      length != 32) {
    std::abort();  // only on allocation failure: the digest itself cannot fail
  }
}

}  // namespace

const EVP_MD* detail::sha256_md() noexcept {
  // Fetched once and kept for the life of the process, so each digest avoids a provider lookup;
  // initialising a local static is thread-safe.
  static const openssl::evp_md_ptr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  // Built into the default provider; without it the installation is broken.
  if (!md) std::abort();
  return md.get();
}

std::string digest(std::string_view bytes) {
  std::array<unsigned char, 32> hash{};
  sha256(bytes, hash);
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    // The high half of each byte comes first: 0xa5 gives index 10, 'a', and then index 5, '5'.
    out[2 * i] = hex[hash[i] >> 4];
    out[2 * i + 1] = hex[hash[i] & 0x0f];
  }
  return out;
}

SecretBuffer base64url_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length, so encode in whole groups of three.
  constexpr std::size_t chunk = 3 * 4096;
  SecretBuffer out;
  // Reserves the padded length up front, so appending the blocks does not have to grow the buffer:
  // 32 bytes need 34 / 3 * 4 = 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  SecretBuffer block;
  // One full chunk encodes to 16384 characters, and the extra byte holds the terminating NUL that
  // EVP_EncodeBlock writes.
  block.resize(chunk / 3 * 4 + 1);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // Only the last piece can have a length that is not a multiple of three, so padding can appear
    // only at the very end of out, where it is stripped below. For 32 bytes the 44 characters end
    // in one '=', leaving 43.
    const std::size_t n = std::min(chunk, bytes.size() - at);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()), bytes_of(bytes) + at,
                                        static_cast<int>(n));
    out.append(block.view().substr(0, static_cast<std::size_t>(written)));
  }
  std::size_t size = out.size();
  while (size > 0 && out.data()[size - 1] == '=') --size;
  out.resize(size);
  for (char& c : std::span(out.data(), out.size())) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<SecretBuffer> base64url_decode(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte, so no encoding has such a length.
  // The upper limit keeps the padded size within the int that EVP_DecodeBlock takes.
  if (text.size() % 4 == 1 || text.size() > INT_MAX / 2) return std::nullopt;
  SecretBuffer standard;
  standard.reserve(text.size() + 3);
  // Checking each character here also refuses white space, which EVP_DecodeBlock would skip at the
  // ends of the text.
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      standard.push_back(c);
    } else if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else {
      return std::nullopt;  // includes '=': padding is not part of this encoding
    }
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  SecretBuffer out;
  // EVP_DecodeBlock writes three bytes for every group and counts padding as zero bytes, so the
  // buffer must hold whole groups before it is trimmed.
  out.resize(standard.size() / 4 * 3);
  if (!standard.empty() &&
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), standard.bytes(),
                      static_cast<int>(standard.size())) < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  const std::size_t tail = text.size() % 4;
  // Drops the bytes that came from padding. For 43 characters the decoder writes 33 bytes, and 43
  // / 4 * 3 + (3 - 1) keeps 32; a tail of 2 characters keeps one byte.
  out.resize(text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  // A text whose unused low bits are set decodes to the same bytes as the
  // canonical one; only the canonical text is accepted.
  if (base64url_encode(out.view()) != text) return std::nullopt;
  return out;
}

std::expected<SecretBuffer, IdentityError> verifier() {
  SecretBuffer random;
  // 32 random bytes become a verifier of 43 characters.
  random.resize(32);
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(random.data()), 32) != 1)
    return fail(IdentityError::ServiceUnavailable);
  return base64url_encode(random.view());
}

std::string challenge(std::string_view verifier_text) {
  std::array<unsigned char, 32> hash{};
  // The hash covers the verifier's characters as they are sent, not the 32 bytes they encode;
  // hashing the decoded bytes would give a different challenge.
  sha256(verifier_text, hash);
  const SecretBuffer encoded = base64url_encode(std::string_view(reinterpret_cast<const char*>(hash.data()), 32));
  return std::string(encoded.view());
}

// Accepts 1 to 128 ASCII characters starting with a letter or digit, so "a.b-1" passes while "..",
// "-x" and "_a" fail. The explicit ranges keep the result independent of the locale.
bool stable_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool client_only(const EXTENDED_KEY_USAGE& extended_key_usage) noexcept {
  const int n = sk_ASN1_OBJECT_num(&extended_key_usage);
  // An empty list must be refused here, since the loop would not run and the function would return
  // true.
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    // Unknown purposes have no NID and fail here too.
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(&extended_key_usage, i)) != NID_client_auth) return false;
  }
  return true;
}

std::expected<DeviceKey, IdentityError> DeviceKey::generate() {
  const openssl::evp_pkey_ptr pkey(EVP_EC_gen("P-256"));
  if (!pkey) return fail(IdentityError::ServiceUnavailable);

  const openssl::x509_req_ptr req(X509_REQ_new());
  // The subject and public key have to be in place before X509_REQ_sign, because the signature
  // covers them. That call returns the signature's length, so success is any positive value rather
  // than 1.
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(request_subject), -1, -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), pkey.get()) != 1 || X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()) <= 0) {
    return fail(IdentityError::ServiceUnavailable);
  }

  // The private key is written unencrypted, through a BIO that uses OpenSSL's secure heap where
  // one is set up. The request is public, so an ordinary memory BIO will do for it.
  const openssl::bio_ptr key_bio(BIO_new(BIO_s_secmem()));
  const openssl::bio_ptr req_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !req_bio ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509_REQ(req_bio.get(), req.get()) != 1) {
    return fail(IdentityError::ServiceUnavailable);
  }
  auto key_pem = drain(*key_bio);
  auto req_pem = drain(*req_bio);
  // Both digests are taken over DER rather than the PEM text, matching the decoded bytes that
  // validate hashes.
  const std::string req_der = detail::to_der(req.get(), i2d_X509_REQ);
  const std::string spki_der = detail::to_der(pkey.get(), i2d_PUBKEY);
  if (!key_pem || !req_pem || req_der.empty() || spki_der.empty()) return fail(IdentityError::ServiceUnavailable);

  // The result is filled in only after every step has succeeded, so a caller never receives a
  // partly built key.
  DeviceKey key;
  key.private_key_pem = std::move(*key_pem);
  key.csr_pem = std::move(*req_pem);
  key.csr_digest.assign(digest(req_der));
  key.spki_digest.assign(digest(spki_der));
  return key;
}

// Proves that the four stored fields belong together: the private key, the request, and the
// digests of the request and the public key. Each failed check gives the same StateInvalid.
std::expected<void, IdentityError> DeviceKey::validate(const DeviceKey& key) {
  constexpr auto invalid = IdentityError::StateInvalid;
  if (key.private_key_pem.size() > max_key_pem || key.csr_pem.size() > max_key_pem) return fail(invalid);

  // The parsed key is dropped as soon as its public half is taken.
  std::string key_spki;
  {
    const openssl::evp_pkey_ptr pkey = tarnwheel::x509::private_key(key.private_key_pem);
    if (!pkey || EVP_PKEY_can_sign(pkey.get()) != 1 || !is_p256(*pkey)) return fail(invalid);
    key_spki = p256_spki_der(*pkey);
  }

  // Exactly one request section, nothing after it but white space.
  const std::string_view csr = key.csr_pem.view();
  // PEM_read_bio skips any text ahead of the begin line, so leading content has to be ruled out by
  // hand.
  const auto start = std::find_if_not(csr.begin(), csr.end(), is_pem_space);
  if (!std::string_view(start, csr.end()).starts_with(request_begin)) return fail(invalid);
  const openssl::bio_ptr bio = read_bio(csr);
  if (!bio) return fail(invalid);
  PemSection section;
  if (read_section(*bio, section) != PemRead::Section || section.has_header()) return fail(invalid);
  std::array<char, 256> rest{};
  // Reading the section leaves the BIO just past its end line. Whatever remains is checked in
  // pieces of up to 256 bytes, so a second section or stray text fails; the loop stops when
  // BIO_read returns zero or less.
  for (int n = 0; (n = BIO_read(bio.get(), rest.data(), static_cast<int>(rest.size()))) > 0;) {
    if (!std::all_of(rest.begin(), rest.begin() + n, is_pem_space)) return fail(invalid);
  }

  const openssl::x509_req_ptr req = detail::parse_x509_req(section.der());
  if (!req) return fail(invalid);
  EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());
  // The request is signed with its own key, so verifying it against the key inside shows that its
  // contents are unchanged since signing.
  if (req_key == nullptr || X509_REQ_verify(req.get(), req_key) != 1) return fail(invalid);

  if (X509_REQ_get_signature_nid(req.get()) != NID_ecdsa_with_SHA256 || section.label() != request_label) {
    return fail(invalid);
  }

  // Hashes the decoded bytes as stored, not a fresh encoding of the parsed request, so any byte
  // that differs is noticed.
  if (!is_hex_digest_of(key.csr_digest, section.der())) return fail(invalid);

  const std::string req_spki = detail::to_der(X509_REQ_get_X509_PUBKEY(req.get()), i2d_X509_PUBKEY);
  // One stored digest is compared with the request's public key and with the one derived from the
  // private key. Both must match, which ties the request to this private key.
  if (!is_hex_digest_of(key.spki_digest, req_spki) || !is_hex_digest_of(key.spki_digest, key_spki))
    return fail(invalid);
  return {};
}

std::expected<SecretBuffer, IdentityError> DeviceKey::sign(const DeviceKey& key, std::string_view message) {
  // The stored key is used as it is: a P-256 key that can sign. Anything else
  // is a damaged state, not a signing failure.
  const openssl::evp_pkey_ptr pkey = tarnwheel::x509::private_key(key.private_key_pem);
  if (!pkey || !is_p256(*pkey) || EVP_PKEY_can_sign(pkey.get()) != 1) return fail(IdentityError::StateInvalid);

  const openssl::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can have;
  // the signing itself happens in the second call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes_of(message), message.size()) != 1) {
    return fail(IdentityError::ServiceUnavailable);
  }
  SecretBuffer signature;
  signature.resize(length);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes_of(message),
                     message.size()) != 1) {
    return fail(IdentityError::ServiceUnavailable);
  }
  // An ECDSA signature is DER, and its length varies with the two numbers in it. For P-256 the
  // bound is 72 bytes and 70 or 71 are common, so the unused tail must be cut before encoding.
  signature.resize(length);
  return base64url_encode(signature.view());
}

std::expected<std::string, IdentityError> new_uuid() {
  try {
    boost::uuids::random_generator generate;
    // to_string writes the lower-case hyphenated form, the only one is_uuid_v4 accepts.
    return boost::uuids::to_string(generate());
  } catch (const std::exception&) {
    // The generator throws when the system's entropy source fails.
    return std::unexpected(IdentityError::ServiceUnavailable);
  }
}

bool is_uuid_v4(std::string_view text) noexcept {
  // Only the form this system writes: 8-4-4-4-12 lower-case hexadecimal digits.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    // This test runs before the Boost parser because that parser also takes upper-case digits,
    // braces and text without hyphens.
    if (hyphen_position ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The function is noexcept, so an exception leaving the parser would end the process; it is
  // turned into a plain refusal.
  try {
    const boost::uuids::uuid id = boost::uuids::string_generator{}(text.begin(), text.end());
    // The version is the digit at index 14, just after the second hyphen, and has to be 4.
    return id.version() == boost::uuids::uuid::version_random_number_based;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace router_identity::crypto
