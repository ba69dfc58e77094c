#include "tarnwheel/secret.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace tarnwheel {

// explicit_bzero is memset that the compiler may not drop: several times
// faster than OPENSSL_cleanse, which matters since every free of OpenSSL's
// goes through here.
void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

namespace {

void* openssl_malloc(std::size_t size, const char* /*file*/, int /*line*/) { return std::malloc(size); }

void openssl_free(void* block, const char* /*file*/, int /*line*/) {
  if (block == nullptr) return;
  wipe(block, ::malloc_usable_size(block));
  std::free(block);
}

// Always a new block: realloc may move the bytes and leave the old block as it was.
void* openssl_realloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return openssl_malloc(size, file, line);
  if (size == 0) {
    openssl_free(block, file, line);
    return nullptr;
  }
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, ::malloc_usable_size(block)));
  openssl_free(block, file, line);
  return moved;
}

}  // namespace

bool wipe_openssl_frees() noexcept {
  return CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;
}

}  // namespace tarnwheel
