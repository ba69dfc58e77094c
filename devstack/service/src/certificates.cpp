/*
 * Turns certificate material received as text or as parsed X509 into plain values: digests, an
 * Identity, or a yes or no. Malformed input and failing OpenSSL calls end the same way, in an
 * empty result or false, so a caller learns that the input was refused but not why. Digests are
 * taken over DER, so line breaks or text around a PEM block do not change them. The functions
 * share no state of their own, yet failed OpenSSL calls leave entries in the thread's error queue.
 */
#include "certificates.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "router_identity/crypto.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/x509.hpp"

namespace devstack::service::detail {
namespace {

namespace ossl = tarnwheel::openssl;
namespace crypto = router_identity::crypto;

// Called with a null output pointer, an i2d function allocates the buffer itself and returns its
// length, or zero or less on failure.
template <class T, auto Encode>
[[nodiscard]] std::optional<std::string> der_of(T* object) {
  unsigned char* raw = nullptr;
  const int n = Encode(object, &raw);
  if (n <= 0) return std::nullopt;
  ossl::bytes_ptr owned(raw);
  return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
}

// The key type comes first because only EC keys have a group name. OpenSSL reports P-256 as
// "prime256v1"; a name too long for the buffer fails the call and counts as another curve.
[[nodiscard]] bool is_p256(EVP_PKEY& key) {
  if (EVP_PKEY_is_a(&key, "EC") != 1) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(&key, "group", group, sizeof group, &length) != 1) return false;
  return std::string_view(group, length) == "prime256v1";
}

}  // namespace

std::optional<CsrFacts> inspect_csr(std::string_view pem) {
  // The limit also keeps the cast to int below lossless.
  if (pem.size() > max_csr_bytes) return std::nullopt;
  ossl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  ossl::x509_req_ptr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  EVP_PKEY* key = request ? X509_REQ_get0_pubkey(request.get()) : nullptr;
  // Verifying the request with its own public key proves that the sender holds the private key.
  // The queue is cleared on refusal because leftover errors could be taken for failures of later
  // TLS calls on this thread.
  if (key == nullptr || !is_p256(*key) || X509_REQ_verify(request.get(), key) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto request_der = der_of<X509_REQ, i2d_X509_REQ>(request.get());
  auto spki_der = der_of<X509_PUBKEY, i2d_X509_PUBKEY>(X509_REQ_get_X509_PUBKEY(request.get()));
  if (!request_der || !spki_der) return std::nullopt;
  return CsrFacts{crypto::digest(*request_der), crypto::digest(*spki_der)};
}

std::string der_digest(const X509& cert) {
  auto der = der_of<X509, i2d_X509>(const_cast<X509*>(&cert));
  return der ? crypto::digest(*der) : std::string();
}

std::optional<ca::Identity> identity_of(const X509& leaf) {
  // Null also when the extension appears twice. The string view taken below points into names,
  // which has to stay alive until decoding is done.
  ossl::general_names_ptr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&leaf, NID_subject_alt_name, nullptr, nullptr)));
  if (!names || sk_GENERAL_NAME_num(names.get()) != 1) return std::nullopt;
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  if (name->type != GEN_URI) return std::nullopt;
  const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              static_cast<std::size_t>(ASN1_STRING_length(uri)));
  if (!text.starts_with(tarnwheel::x509::identity_uri_prefix)) return std::nullopt;
  auto decoded = crypto::base64url_decode(text.substr(tarnwheel::x509::identity_uri_prefix.size()));
  if (!decoded) return std::nullopt;
  auto identity = tarnwheel::json::read<ca::Identity>(decoded->view());
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

bool verify_signature(EVP_PKEY& key, std::string_view message, std::string_view signature) {
  auto der = crypto::base64url_decode(signature);
  if (!der) return false;
  ossl::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a wrong signature and may give a negative value for a malformed
  // one, so only exactly 1 counts.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, &key) == 1 &&
                  EVP_DigestVerify(ctx.get(), der->bytes(), der->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace devstack::service::detail
