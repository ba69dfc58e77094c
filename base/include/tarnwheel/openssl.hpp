// Owning handles for OpenSSL objects. Every handle is a std::unique_ptr with a
// stateless deleter that calls the library's own free function, so a handle
// costs one pointer and is released on every path.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace tarnwheel::openssl {

// Turns a free function, given as a template argument, into the deleter type of a handle. Since F
// is part of the type, handles with different free functions do not convert into each other even
// when they hold the same pointer type: x509_stack_ptr cannot be moved into x509_owning_stack_ptr,
// so who owns the certificates cannot change by accident.
template <auto F>
struct fn_deleter {
  // T is deduced from the handle's pointer, so whether F accepts it is checked when the handle's
  // deleter is compiled: fn_deleter<BN_free> on a BIO does not build. std::unique_ptr skips the
  // call for an empty handle.
  template <class T>
  void operator()(T* p) const noexcept {
    // For reference-counted objects such as X509, EVP_PKEY or SSL_CTX this gives up one reference,
    // and the object lives on while another holder remains. BIO_free_all walks the whole chain, so
    // a BIO pushed onto an owned one must not have a handle too.
    F(p);
  }
};

namespace detail {
// The library spells these as macros, which cannot be template arguments.
inline void free_x509_stack(STACK_OF(X509) * s) noexcept { sk_X509_free(s); }
// Calls X509_free on each element and then frees the stack: three certificates mean three
// references given up. The stack must therefore own a reference to each; with borrowed
// certificates this would release what another holder still counts on.
inline void free_x509_stack_and_items(STACK_OF(X509) * s) noexcept { sk_X509_pop_free(s, X509_free); }
// The block must come from OpenSSL's own allocator, not new or malloc. Only the pointer is kept,
// so the caller holds on to the length separately.
inline void free_bytes(unsigned char* p) noexcept { OPENSSL_free(p); }
// Separate from free_bytes because char* does not convert to unsigned char*; the same allocator
// rule applies.
inline void free_text(char* p) noexcept { OPENSSL_free(p); }
}  // namespace detail

using bio_ptr = std::unique_ptr<BIO, fn_deleter<BIO_free_all>>;
using bignum_ptr = std::unique_ptr<BIGNUM, fn_deleter<BN_free>>;
using asn1_integer_ptr = std::unique_ptr<ASN1_INTEGER, fn_deleter<ASN1_INTEGER_free>>;
using asn1_time_ptr = std::unique_ptr<ASN1_TIME, fn_deleter<ASN1_TIME_free>>;
using asn1_object_ptr = std::unique_ptr<ASN1_OBJECT, fn_deleter<ASN1_OBJECT_free>>;
using asn1_bit_string_ptr = std::unique_ptr<ASN1_BIT_STRING, fn_deleter<ASN1_BIT_STRING_free>>;
using asn1_octet_string_ptr = std::unique_ptr<ASN1_OCTET_STRING, fn_deleter<ASN1_OCTET_STRING_free>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, fn_deleter<EVP_PKEY_free>>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, fn_deleter<EVP_PKEY_CTX_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, fn_deleter<EVP_MD_CTX_free>>;
using evp_md_ptr = std::unique_ptr<EVP_MD, fn_deleter<EVP_MD_free>>;
using ec_group_ptr = std::unique_ptr<EC_GROUP, fn_deleter<EC_GROUP_free>>;
using ecdsa_sig_ptr = std::unique_ptr<ECDSA_SIG, fn_deleter<ECDSA_SIG_free>>;
using decoder_ctx_ptr = std::unique_ptr<OSSL_DECODER_CTX, fn_deleter<OSSL_DECODER_CTX_free>>;
using encoder_ctx_ptr = std::unique_ptr<OSSL_ENCODER_CTX, fn_deleter<OSSL_ENCODER_CTX_free>>;
using pkcs8_ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, fn_deleter<PKCS8_PRIV_KEY_INFO_free>>;
using x509_ptr = std::unique_ptr<X509, fn_deleter<X509_free>>;
using x509_req_ptr = std::unique_ptr<X509_REQ, fn_deleter<X509_REQ_free>>;
using x509_name_ptr = std::unique_ptr<X509_NAME, fn_deleter<X509_NAME_free>>;
using x509_pubkey_ptr = std::unique_ptr<X509_PUBKEY, fn_deleter<X509_PUBKEY_free>>;
using x509_extension_ptr = std::unique_ptr<X509_EXTENSION, fn_deleter<X509_EXTENSION_free>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, fn_deleter<X509_STORE_free>>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, fn_deleter<X509_STORE_CTX_free>>;
using x509_verify_param_ptr = std::unique_ptr<X509_VERIFY_PARAM, fn_deleter<X509_VERIFY_PARAM_free>>;
// The first frees only the stack, the second also every certificate in it.
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), fn_deleter<detail::free_x509_stack>>;
using x509_owning_stack_ptr = std::unique_ptr<STACK_OF(X509), fn_deleter<detail::free_x509_stack_and_items>>;
using basic_constraints_ptr = std::unique_ptr<BASIC_CONSTRAINTS, fn_deleter<BASIC_CONSTRAINTS_free>>;
using extended_key_usage_ptr = std::unique_ptr<EXTENDED_KEY_USAGE, fn_deleter<EXTENDED_KEY_USAGE_free>>;
using general_name_ptr = std::unique_ptr<GENERAL_NAME, fn_deleter<GENERAL_NAME_free>>;
using general_names_ptr = std::unique_ptr<GENERAL_NAMES, fn_deleter<GENERAL_NAMES_free>>;
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, fn_deleter<SSL_CTX_free>>;
using ssl_ptr = std::unique_ptr<SSL, fn_deleter<SSL_free>>;
using ssl_session_ptr = std::unique_ptr<SSL_SESSION, fn_deleter<SSL_SESSION_free>>;
// Memory the library allocated and hands over (i2d output, PEM names and headers).
using bytes_ptr = std::unique_ptr<unsigned char, fn_deleter<detail::free_bytes>>;
using text_ptr = std::unique_ptr<char, fn_deleter<detail::free_text>>;

}  // namespace tarnwheel::openssl
