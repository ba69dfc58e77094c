#include "tarnwheel/openssl_init.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tarnwheel::openssl {

namespace {

constexpr std::uint64_t quiet = OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT;

std::atomic<bool> tls_deferred{false};

}  // namespace

bool init() noexcept {
  const bool done = OPENSSL_init_crypto(quiet | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  tls_deferred.store(done, std::memory_order_release);
  return done;
}

bool prepare_tls() noexcept {
  if (!tls_deferred.load(std::memory_order_acquire)) return true;
  static std::once_flag once;
  static bool prepared = false;
  std::call_once(once, [] {
    // The configuration is read as OpenSSL reads it when it configures
    // itself: the file OPENSSL_CONF names, else its own; none is fine.
    constexpr unsigned long flags =
        CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_IGNORE_RETURN_CODES;
    constexpr std::uint64_t ssl = quiet | OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG;
    prepared = OPENSSL_init_ssl(ssl, nullptr) == 1 && CONF_modules_load_file(nullptr, nullptr, flags) > 0;
    ERR_clear_error();
  });
  return prepared;
}

}  // namespace tarnwheel::openssl
