#include "router_core/stack.hpp"

#include <climits>
#include <utility>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "tarnwheel/openssl.hpp"

namespace router_core::stack {
namespace {

// One block as PEM_read_bio_ex hands it over. The buffers come from the
// secure allocator and are wiped when released, since a block may be a key.
class PemBlock {
 public:
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_secure_clear_free(name_, name_ == nullptr ? 0 : std::char_traits<char>::length(name_));
    OPENSSL_secure_clear_free(header_, header_ == nullptr ? 0 : std::char_traits<char>::length(header_));
    OPENSSL_secure_clear_free(data_, static_cast<std::size_t>(len_));
  }

  [[nodiscard]] std::string_view name() const noexcept { return name_; }
  [[nodiscard]] bool has_headers() const noexcept { return header_ != nullptr && header_[0] != '\0'; }
  [[nodiscard]] std::string_view data() const noexcept {
    return {reinterpret_cast<const char*>(data_), static_cast<std::size_t>(len_)};
  }

  char** name_out() noexcept { return &name_; }
  char** header_out() noexcept { return &header_; }
  unsigned char** data_out() noexcept { return &data_; }
  long* len_out() noexcept { return &len_; }

 private:
  char* name_ = nullptr;
  char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  long len_ = 0;
};

enum class Read : std::uint8_t { Block, End, Malformed };

[[nodiscard]] Read read_block(BIO& bio, PemBlock& block) {
  if (PEM_read_bio_ex(&bio, block.name_out(), block.header_out(), block.data_out(), block.len_out(),
                      PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1)
    return Read::Block;
  // Running out of input looks like a missing start line; anything else is a
  // block that began and could not be read.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE ? Read::End : Read::Malformed;
}

// Calls on_block for each block in order until it returns false or the text
// ends; false when the text is malformed.
template <class OnBlock>
[[nodiscard]] bool for_each_block(std::string_view pem, OnBlock on_block) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // OpenSSL reads lines as C strings: a NUL would end a line early and the
  // rest would decode into a different certificate or key.
  if (pem.find('\0') != std::string_view::npos) return false;
  ERR_clear_error();
  tarnwheel::openssl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  for (;;) {
    PemBlock block;
    switch (read_block(*bio, block)) {
      case Read::Block:
        if (!on_block(block)) return false;
        break;
      case Read::End:
        return true;
      case Read::Malformed:
        return false;
    }
  }
}

[[nodiscard]] bool is_private_key_block(std::string_view name) noexcept {
  return name == PEM_STRING_PKCS8INF || name == PEM_STRING_ECPRIVATEKEY || name == PEM_STRING_RSA;
}

}  // namespace

std::optional<std::vector<std::string>> parse_pem_certificates(std::string_view pem) {
  std::vector<std::string> certificates;
  const bool well_formed = for_each_block(pem, [&](const PemBlock& block) {
    if (block.name() != PEM_STRING_X509) return true;
    if (block.has_headers()) return false;
    certificates.emplace_back(block.data());
    return true;
  });
  if (!well_formed || certificates.empty()) return std::nullopt;
  return certificates;
}

std::optional<tarnwheel::SecretBuffer> parse_pem_private_key(std::string_view pem) {
  std::optional<tarnwheel::SecretBuffer> key;
  const bool well_formed = for_each_block(pem, [&](const PemBlock& block) {
    if (key || !is_private_key_block(block.name())) return true;
    if (block.has_headers()) return false;
    key.emplace(block.data());
    return true;
  });
  if (!well_formed) return std::nullopt;
  return key;
}

}  // namespace router_core::stack
