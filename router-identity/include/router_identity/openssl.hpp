// Owning handles for OpenSSL objects. Every handle is a std::unique_ptr with a
// stateless deleter that calls the library's own free function, so a handle
// costs one pointer and is released on every path.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace router_identity::openssl {

template <auto F>
struct fn_deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};

using bio_ptr = std::unique_ptr<BIO, fn_deleter<BIO_free_all>>;
using bignum_ptr = std::unique_ptr<BIGNUM, fn_deleter<BN_free>>;
using asn1_integer_ptr = std::unique_ptr<ASN1_INTEGER, fn_deleter<ASN1_INTEGER_free>>;
using asn1_time_ptr = std::unique_ptr<ASN1_TIME, fn_deleter<ASN1_TIME_free>>;
using asn1_object_ptr = std::unique_ptr<ASN1_OBJECT, fn_deleter<ASN1_OBJECT_free>>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, fn_deleter<EVP_PKEY_free>>;
using evp_pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, fn_deleter<EVP_PKEY_CTX_free>>;
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, fn_deleter<EVP_MD_CTX_free>>;
using x509_ptr = std::unique_ptr<X509, fn_deleter<X509_free>>;
using x509_req_ptr = std::unique_ptr<X509_REQ, fn_deleter<X509_REQ_free>>;
using x509_name_ptr = std::unique_ptr<X509_NAME, fn_deleter<X509_NAME_free>>;
using x509_extension_ptr = std::unique_ptr<X509_EXTENSION, fn_deleter<X509_EXTENSION_free>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, fn_deleter<X509_STORE_free>>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, fn_deleter<X509_STORE_CTX_free>>;
// sk_X509_free is a macro, hence the lambdas. The first frees only the stack,
// the second also every certificate in it.
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), fn_deleter<[](STACK_OF(X509)* s) { sk_X509_free(s); }>>;
using x509_owning_stack_ptr =
    std::unique_ptr<STACK_OF(X509), fn_deleter<[](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }>>;
using basic_constraints_ptr = std::unique_ptr<BASIC_CONSTRAINTS, fn_deleter<BASIC_CONSTRAINTS_free>>;
using extended_key_usage_ptr = std::unique_ptr<EXTENDED_KEY_USAGE, fn_deleter<EXTENDED_KEY_USAGE_free>>;
using general_name_ptr = std::unique_ptr<GENERAL_NAME, fn_deleter<GENERAL_NAME_free>>;
using general_names_ptr = std::unique_ptr<GENERAL_NAMES, fn_deleter<GENERAL_NAMES_free>>;

}  // namespace router_identity::openssl
