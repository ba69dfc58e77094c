#include "tarnwheel/secret.hpp"

#include <openssl/crypto.h>

namespace tarnwheel {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace tarnwheel
