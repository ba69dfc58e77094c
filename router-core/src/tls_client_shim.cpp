/*
 * Builds client-side TLS contexts and ties a connection to the peer it must reach. make_context
 * fixes the protocol range, trust anchors and optional client identity, and the context's owning
 * pointer frees it on an early return. expect_peer must run on an SSL before its handshake,
 * because chain verification alone accepts a certificate for any host an anchor vouches for.
 */
#include "tls_client_shim.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace router_core::detail::tls_client {

namespace {
[[nodiscard]] std::unexpected<Error> fail(Error e) noexcept {
  // OpenSSL's error queue is per thread, so entries left here could be blamed on a later,
  // unrelated call.
  ERR_clear_error();
  return std::unexpected(e);
}
}  // namespace

std::expected<tarnwheel::openssl::ssl_ctx_ptr, Error> make_context(const ContextOptions& options) {
  tarnwheel::openssl::ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(Error::Library);
  const int min_version = options.min_version == MinVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(Error::Library);
  }
  if (options.system_anchors && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail(Error::Library);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& anchor : options.anchors) {
    if (!anchor) return fail(Error::InvalidMaterial);
    if (X509_STORE_add_cert(store, anchor.get()) != 1) return fail(Error::Library);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (const ClientIdentity* identity = options.identity) {
    if (identity->chain.empty() || !identity->chain.front() || !identity->key) return fail(Error::InvalidMaterial);
    if (SSL_CTX_use_certificate(ctx.get(), identity->chain.front().get()) != 1) return fail(Error::InvalidMaterial);
    // Element 0 is the leaf set above; the rest go out as its chain. The add1 call takes its own
    // reference, so identity keeps ownership.
    for (std::size_t i = 1; i < identity->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), identity->chain[i].get()) != 1) return fail(Error::Library);
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      return fail(Error::InvalidMaterial);
    }
  }
  return ctx;
}

bool expect_peer(SSL& ssl, const Target& target) {
  // Addresses are matched against the certificate's IP entries and send no server name, since SNI
  // carries only DNS names.
  if (target.is_address) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(&ssl), target.host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(&ssl, target.host.c_str()) == 1 && SSL_set1_host(&ssl, target.host.c_str()) == 1;
}

}  // namespace router_core::detail::tls_client
