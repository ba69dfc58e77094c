// The least OpenSSL work that reading an enrolled identity needs, as a
// program of its own: the root, the certificate and its intermediate parsed,
// the private key decoded, the key matched to the certificate and the path
// verified. OpenSSL is set up as tarnwheel-router sets it up. scripts/bench-startup
// times it beside `identity status` and `openssl version`, so the ratios
// show how much of a command's start is the library's and how much ours.
//
// Usage: startup-floor ROOT.pem CERT.pem CHAIN.pem KEY.pem   (exit 0: valid)
#include <cstdint>
#include <cstdio>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
// The stack only borrows its certificate.
void free_stack(STACK_OF(X509) * stack) noexcept { sk_X509_free(stack); }

X509Ptr read_certificate(const char* path) {
  const BioPtr bio(BIO_new_file(path, "r"));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr read_key(const char* path) {
  EVP_PKEY* key = nullptr;
  const BioPtr bio(BIO_new_file(path, "r"));
  const std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "PrivateKeyInfo", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!bio || !decoder || OSSL_DECODER_from_bio(decoder.get(), bio.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PkeyPtr(key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: startup-floor ROOT.pem CERT.pem CHAIN.pem KEY.pem\n", stderr);
    return 2;
  }
  constexpr std::uint64_t quiet =
      OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG;
  if (OPENSSL_init_crypto(quiet, nullptr) != 1) return 2;

  const X509Ptr root = read_certificate(argv[1]);
  const X509Ptr leaf = read_certificate(argv[2]);
  const X509Ptr intermediate = read_certificate(argv[3]);
  const PkeyPtr key = read_key(argv[4]);
  if (!root || !leaf || !intermediate || !key) return 1;

  const std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> store(X509_STORE_new());
  const std::unique_ptr<STACK_OF(X509), Deleter<free_stack>> untrusted(sk_X509_new_null());
  const std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
      sk_X509_push(untrusted.get(), intermediate.get()) <= 0 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return 2;
  }
  const bool valid = X509_check_private_key(leaf.get(), key.get()) == 1 && X509_verify_cert(ctx.get()) == 1;
  return valid ? 0 : 1;
}
