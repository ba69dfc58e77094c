// SecretBuffer: the one type that holds key material, verifiers, request
// bodies and the state document's bytes. Every byte it ever owned, including
// buffers left behind by growth and the inline small-string storage, is
// overwritten with zeros before the memory is released.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwheel {

void wipe(void* data, std::size_t size) noexcept;

// Makes OpenSSL wipe every block it frees or moves: its encoders, decoders
// and TLS code pass keys through buffers of their own that it releases
// without clearing. Call before anything else uses OpenSSL; false when the
// library has allocated already and keeps its own functions.
[[nodiscard]] bool wipe_openssl_frees() noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretBuffer {
 public:
  using string_type = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretBuffer() = default;
  SecretBuffer(std::string_view text) : bytes_(text.data(), text.size()) {}  // NOLINT: implicit on purpose
  SecretBuffer(const char* text) : SecretBuffer(std::string_view{text}) {}   // NOLINT
  SecretBuffer(const SecretBuffer&) = default;
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
  SecretBuffer& operator=(const SecretBuffer& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_.swap(other.bytes_);
      other.clear();
    }
    return *this;
  }
  ~SecretBuffer() { clear(); }

  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  [[nodiscard]] const char* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] char* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const unsigned char* bytes() const noexcept {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

  void assign(std::string_view text) {
    clear();
    bytes_.append(text.data(), text.size());
  }
  void append(std::string_view text) { bytes_.append(text.data(), text.size()); }
  void push_back(char c) { bytes_.push_back(c); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  // Grows or shrinks; new bytes are zero. Shrinking wipes the bytes cut off.
  void resize(std::size_t n) {
    if (n < bytes_.size()) wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
  }
  // Wipes the whole capacity (the inline buffer too) and empties the buffer.
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const SecretBuffer& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  string_type bytes_;
};

}  // namespace tarnwheel
