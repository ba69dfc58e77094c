/*
 * Overwrites secret memory through OPENSSL_cleanse, which the compiler cannot optimise away.
 */
#include "router_identity/secret.hpp"

#include <openssl/crypto.h>

namespace router_identity {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace router_identity
