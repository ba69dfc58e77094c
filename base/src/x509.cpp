#include "tarnwheel/x509.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tarnwheel::x509 {
namespace {

[[nodiscard]] const unsigned char* bytes_of(std::string_view s) noexcept {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One section as PEM_read_bio_ex hands it over. The buffers come from the
// secure allocator and are wiped when released, since a section may be a key.
class Section {
 public:
  Section() = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  ~Section() {
    OPENSSL_secure_clear_free(name_, name_ == nullptr ? 0 : std::char_traits<char>::length(name_));
    OPENSSL_secure_clear_free(header_, header_ == nullptr ? 0 : std::char_traits<char>::length(header_));
    OPENSSL_secure_clear_free(data_, static_cast<std::size_t>(len_));
  }

  [[nodiscard]] std::string_view name() const noexcept { return name_ == nullptr ? "" : name_; }
  [[nodiscard]] bool has_headers() const noexcept { return header_ != nullptr && header_[0] != '\0'; }
  [[nodiscard]] std::string_view der() const noexcept {
    return {reinterpret_cast<const char*>(data_), static_cast<std::size_t>(len_)};
  }

  enum class Read : std::uint8_t { Section, End, Malformed };

  [[nodiscard]] Read read(BIO& bio) noexcept {
    if (PEM_read_bio_ex(&bio, &name_, &header_, &data_, &len_, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1 &&
        len_ >= 0)
      return Read::Section;
    // Running out of input looks like a missing start line; anything else is
    // a section that began and could not be read.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE ? Read::End : Read::Malformed;
  }

 private:
  char* name_ = nullptr;
  char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  long len_ = 0;
};

// Calls on_section for each section in order until it returns false or the
// text ends; false when the text is refused or on_section returned false.
template <class OnSection>
[[nodiscard]] bool for_each_section(std::string_view pem, OnSection on_section) {
  if (pem.size() > max_pem_bytes || pem.find('\0') != std::string_view::npos) return false;
  if (pem.empty()) return true;
  const openssl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  for (;;) {
    Section section;
    switch (section.read(*bio)) {
      case Section::Read::Section:
        if (!on_section(section)) return false;
        break;
      case Section::Read::End:
        return true;
      case Section::Read::Malformed:
        return false;
    }
  }
}

[[nodiscard]] bool is_private_key_section(std::string_view name) noexcept {
  return name == PEM_STRING_PKCS8INF || name == PEM_STRING_ECPRIVATEKEY || name == PEM_STRING_RSA;
}

// Setting up a decoder costs far more than decoding one key, and the device
// key is read again on every full validation of its certificate; so each
// thread keeps its decoders and reuses them. A decoder told the structure and
// the key type is also set up several times faster than one that must try
// every form, which is what a one-shot command pays.
class KeyDecoder {
 public:
  KeyDecoder(const char* structure, const std::string& keytype)
      : structure_(structure),
        keytype_(keytype),
        ctx_(OSSL_DECODER_CTX_new_for_pkey(&out_, "DER", structure, keytype.c_str(), OSSL_KEYMGMT_SELECT_PRIVATE_KEY,
                                           nullptr, nullptr)) {
    // Encrypted DER under a plain label must fail, not prompt.
    if (ctx_ && OSSL_DECODER_CTX_set_passphrase_cb(ctx_.get(), refuse_passphrase, nullptr) != 1) ctx_.reset();
    ERR_clear_error();
  }
  KeyDecoder(const KeyDecoder&) = delete;
  KeyDecoder& operator=(const KeyDecoder&) = delete;

  [[nodiscard]] bool is_for(const char* structure, std::string_view keytype) const noexcept {
    return std::string_view(structure_) == structure && keytype_ == keytype;
  }

  [[nodiscard]] openssl::evp_pkey_ptr decode(std::string_view der) {
    if (!ctx_ || der.empty()) return nullptr;
    const unsigned char* p = bytes_of(der);
    std::size_t left = der.size();
    const int ok = OSSL_DECODER_from_data(ctx_.get(), &p, &left);
    openssl::evp_pkey_ptr key(std::exchange(out_, nullptr));
    if (ok != 1 || left != 0) return nullptr;
    return key;
  }

 private:
  static int refuse_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM*, void*) { return 0; }

  const char* structure_;
  std::string keytype_;
  EVP_PKEY* out_ = nullptr;  // where the decoder puts each key; declared before ctx_, which points here
  openssl::decoder_ctx_ptr ctx_;
};

// The structure a section's label promises, and its key type: named by the
// label, or for PKCS#8 by the algorithm inside (as a dotted OID, which every
// key manager lists among its names).
struct KeyForm {
  const char* structure;
  std::string keytype;
};

[[nodiscard]] std::optional<KeyForm> key_form(const Section& section) {
  if (section.name() == PEM_STRING_ECPRIVATEKEY) return KeyForm{"type-specific", "EC"};
  if (section.name() == PEM_STRING_RSA) return KeyForm{"type-specific", "RSA"};
  const std::string_view der = section.der();
  if (section.name() != PEM_STRING_PKCS8INF || der.size() > LONG_MAX) return std::nullopt;
  const unsigned char* p = bytes_of(der);
  const openssl::pkcs8_ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  const ASN1_OBJECT* algorithm = nullptr;
  std::array<char, 128> oid{};
  if (!info || PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1 ||
      OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), algorithm, 1) <= 0) {
    return std::nullopt;
  }
  return KeyForm{"PrivateKeyInfo", oid.data()};
}

[[nodiscard]] openssl::evp_pkey_ptr decode_key(const Section& section) {
  const auto form = key_form(section);
  if (!form) return nullptr;
  // A handful of key types at most; an unusual one is decoded without being kept.
  constexpr std::size_t max_kept = 4;
  thread_local std::vector<std::unique_ptr<KeyDecoder>> kept;
  for (const auto& decoder : kept) {
    if (decoder->is_for(form->structure, form->keytype)) return decoder->decode(section.der());
  }
  auto decoder = std::make_unique<KeyDecoder>(form->structure, form->keytype);
  auto key = decoder->decode(section.der());
  if (kept.size() < max_kept) kept.push_back(std::move(decoder));
  return key;
}

}  // namespace

std::optional<std::vector<std::string>> certificate_ders(std::string_view pem) {
  std::vector<std::string> out;
  const bool read = for_each_section(pem, [&](const Section& section) {
    if (section.name() != PEM_STRING_X509) return true;
    // Encryption headers have no business on a certificate.
    if (section.has_headers() || section.der().empty()) return false;
    out.emplace_back(section.der());
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

std::optional<std::vector<openssl::x509_ptr>> certificates(std::string_view pem) {
  auto ders = certificate_ders(pem);
  if (!ders) return std::nullopt;
  std::vector<openssl::x509_ptr> out;
  out.reserve(ders->size());
  for (const std::string& der : *ders) {
    auto certificate = parse_certificate(der);
    if (!certificate) return std::nullopt;
    out.push_back(std::move(certificate));
  }
  return out;
}

openssl::x509_ptr certificate(std::string_view pem) {
  auto list = certificates(pem);
  if (!list || list->size() != 1) return nullptr;
  return std::move(list->front());
}

openssl::x509_ptr parse_certificate(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const unsigned char* p = bytes_of(der);
  openssl::x509_ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!certificate || p != bytes_of(der) + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return certificate;
}

openssl::evp_pkey_ptr private_key(std::string_view pem) {
  openssl::evp_pkey_ptr key;
  bool found = false;
  const bool read = for_each_section(pem, [&](const Section& section) {
    // Later sections are still read: a damaged text is refused as a whole.
    if (found || !is_private_key_section(section.name())) return true;
    found = true;
    if (section.has_headers()) return false;
    key = decode_key(section);
    return true;
  });
  ERR_clear_error();
  if (!read) return nullptr;
  return key;
}

std::string serial_text(const X509& certificate) {
  unsigned char* encoded = nullptr;
  const int size = i2d_ASN1_INTEGER(X509_get0_serialNumber(&certificate), &encoded);
  const openssl::bytes_ptr owned(encoded);
  const unsigned char* p = encoded;
  long length = 0;
  int tag = 0;
  int cls = 0;
  if (size <= 0 || (ASN1_get_object(&p, &length, &tag, &cls, size) & 0x80) != 0) {
    ERR_clear_error();
    return {};
  }
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * static_cast<std::size_t>(length));
  for (long i = 0; i < length; ++i) {
    out.push_back(hex[p[i] >> 4]);
    out.push_back(hex[p[i] & 0x0f]);
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace tarnwheel::x509
