// What OpenSSL releases is wiped: a key that passes through the library's
// encoders and decoders leaves no copy of its private scalar behind in freed
// memory. The check reads this process's own memory.
#include "tarnwheel/secret.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "tarnwheel/openssl.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace tarnwheel {
namespace {

// Before anything uses OpenSSL: the library refuses new allocation functions
// once it has allocated.
const bool wiping_installed = wipe_openssl_frees();

using bignum_clear_ptr = std::unique_ptr<BIGNUM, openssl::fn_deleter<BN_clear_free>>;

// Scratch memory of its own mapping, so that scanning never counts the
// copies it makes while reading.
class Scratch {
 public:
  static constexpr std::size_t size = 1 << 20;
  Scratch() : data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (data_ != MAP_FAILED) ::munmap(data_, size);
  }
  [[nodiscard]] bool ok() const noexcept { return data_ != MAP_FAILED; }
  [[nodiscard]] char* data() const noexcept { return static_cast<char*>(data_); }
  [[nodiscard]] std::uintptr_t begin() const noexcept { return reinterpret_cast<std::uintptr_t>(data_); }

 private:
  void* data_;
};

// How often needle occurs in this process's readable memory. Mappings far
// larger than anything this test allocates (sanitizer shadow) are skipped.
std::size_t occurrences(std::string_view needle) {
  constexpr std::uintptr_t largest_mapping = std::uintptr_t{1} << 30;
  Scratch scratch;
  EXPECT_TRUE(scratch.ok());
  const unique_fd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(mem);
  if (!scratch.ok() || !mem) return 0;

  std::ifstream maps("/proc/self/maps");
  std::size_t found = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    const auto dash = range.find('-');
    const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (permissions.empty() || permissions[0] != 'r' || begin == scratch.begin() || end - begin > largest_mapping ||
        line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    // Consecutive reads overlap by one byte less than a needle: a match
    // across their border is whole in exactly one of them.
    const std::size_t step = Scratch::size - (needle.size() - 1);
    for (std::uintptr_t at = begin; at < end; at += step) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(Scratch::size, end - at));
      const ssize_t got = ::pread(mem.get(), scratch.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::string_view chunk(scratch.data(), static_cast<std::size_t>(got));
      for (auto hit = chunk.find(needle); hit != std::string_view::npos; hit = chunk.find(needle, hit + 1)) ++found;
      if (static_cast<std::size_t>(got) < want) break;
    }
  }
  return found;
}

TEST(WipedOpenSslMemory, KeyEncodedAndDecodedLeavesOnlyItsHoldersCopy) {
  ASSERT_TRUE(wiping_installed);
  SecretBuffer scalar;
  SecretBuffer pem;
  {
    const openssl::evp_pkey_ptr key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    const bignum_clear_ptr owned(d);
    scalar.resize(32);
    ASSERT_EQ(BN_bn2binpad(d, reinterpret_cast<unsigned char*>(scalar.data()), 32), 32);

    const openssl::bio_ptr out(BIO_new(BIO_s_secmem()));
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    ASSERT_GT(length, 0);
    pem.assign(std::string_view(text, static_cast<std::size_t>(length)));
  }
  // Reading a stored key back goes through the library's decoders, whose
  // buffers hold the key's DER encoding.
  for (int i = 0; i < 3; ++i) {
    const openssl::bio_ptr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ASSERT_TRUE(in);
    const openssl::evp_pkey_ptr back(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(back);
  }
  EXPECT_EQ(occurrences(scalar.view()), 1u) << "copies of the private scalar besides the test's own";
}

TEST(WipedOpenSslMemory, ReallocatedBlocksKeepTheirContents) {
  ASSERT_TRUE(wiping_installed);
  constexpr std::string_view text = "grown and shrunk through the library's allocator";
  auto* block = static_cast<char*>(OPENSSL_malloc(text.size()));
  ASSERT_NE(block, nullptr);
  text.copy(block, text.size());
  block = static_cast<char*>(OPENSSL_realloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string_view(block, text.size()), text);
  block = static_cast<char*>(OPENSSL_realloc(block, 5));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string_view(block, 5), text.substr(0, 5));
  OPENSSL_free(block);
}

}  // namespace
}  // namespace tarnwheel
