// The PEM readers against texts made by OpenSSL and the development
// authority, and against those texts damaged in the ways files get damaged.
#include "router_core/stack.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "devstack/ca.hpp"
#include "tarnwheel/openssl.hpp"

namespace router_core::stack {
namespace {

namespace ossl = tarnwheel::openssl;

std::string bio_text(BIO& bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(&bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

template <class Write>
std::string pem_of(Write write) {
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(write(bio.get()), 1);
  return bio_text(*bio);
}

template <class T, class I2d>
std::string der_of(T* object, I2d i2d) {
  unsigned char* out = nullptr;
  const int n = i2d(object, &out);
  EXPECT_GT(n, 0);
  ossl::bytes_ptr owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string certificate_der(std::string_view pem) {
  ossl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(cert);
  return der_of(cert.get(), i2d_X509);
}

// Replaces the first occurrence of from.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class PemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::int64_t now = std::time(nullptr);
    auto authority = devstack::ca::Authority::create(now - 3600);
    auto request = devstack::ca::make_device_request();
    ASSERT_TRUE(authority && request);
    devstack::ca::Identity identity{"1", "org-1", 1, "user-1", "d1c0f9a4-5b7e-4c1a-9f3e-2a6b8c0d4e21"};
    auto issued = authority->issue(request->csr_pem, identity, now - 60, now + 86'400);
    ASSERT_TRUE(issued);
    leaf_pem_ = std::string(issued->certificate_pem.view());
    intermediate_pem_ = authority->intermediate_pem();
    root_pem_ = authority->root_pem();
    csr_pem_ = request->csr_pem;

    ec_key_.reset(EVP_EC_gen("P-256"));
    rsa_key_.reset(EVP_RSA_gen(2048));
    ASSERT_TRUE(ec_key_ && rsa_key_);
  }
  static void TearDownTestSuite() {
    ec_key_.reset();
    rsa_key_.reset();
  }

  // PKCS#8 ("PRIVATE KEY") and the traditional form ("EC PRIVATE KEY",
  // "RSA PRIVATE KEY") of a key, with the DER each one must give.
  static std::string pkcs8_pem(EVP_PKEY* key) {
    return pem_of([&](BIO* b) { return PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  static std::string pkcs8_der(EVP_PKEY* key) {
    ossl::pkcs8_ptr info(EVP_PKEY2PKCS8(key));
    EXPECT_TRUE(info);
    return der_of(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
  }
  static std::string traditional_pem(EVP_PKEY* key) {
    return pem_of(
        [&](BIO* b) { return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  static std::string traditional_der(EVP_PKEY* key) { return der_of(key, i2d_PrivateKey); }

  static inline std::string leaf_pem_;
  static inline std::string intermediate_pem_;
  static inline std::string root_pem_;
  static inline std::string csr_pem_;
  static inline ossl::evp_pkey_ptr ec_key_;
  static inline ossl::evp_pkey_ptr rsa_key_;
};

TEST_F(PemTest, CertificatesInOrderAmongOtherBlocksAndText) {
  const std::string text = "Leaf and chain, as a service hands them out:\n" + traditional_pem(ec_key_.get()) +
                           leaf_pem_ + "\nsubject=...\n" + csr_pem_ + intermediate_pem_ + root_pem_ + "trailing words\n";
  const auto certificates = parse_pem_certificates(text);
  ASSERT_TRUE(certificates);
  const std::vector<std::string> expected = {certificate_der(leaf_pem_), certificate_der(intermediate_pem_),
                                             certificate_der(root_pem_)};
  EXPECT_EQ(*certificates, expected);

  // Windows line ends are still PEM.
  std::string crlf;
  for (const char c : root_pem_) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  const auto from_crlf = parse_pem_certificates(crlf);
  ASSERT_TRUE(from_crlf);
  EXPECT_EQ(*from_crlf, std::vector<std::string>{certificate_der(root_pem_)});
}

TEST_F(PemTest, CertificatesRefuseMalformedTextsAndTextsWithoutOne) {
  ossl::x509_ptr root;
  {
    ossl::bio_ptr bio(BIO_new_mem_buf(root_pem_.data(), static_cast<int>(root_pem_.size())));
    root.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(root);
  }
  const std::string body_line = root_pem_.substr(root_pem_.find('\n') + 1, 64);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain text", "no certificate here\n"},
      {"only other blocks", csr_pem_ + traditional_pem(ec_key_.get())},
      {"trusted-certificate form", pem_of([&](BIO* b) { return PEM_write_bio_X509_AUX(b, root.get()); })},
      {"bad base64", edited(root_pem_, body_line.substr(10, 2), "!!")},
      {"no end line", edited(root_pem_, "-----END CERTIFICATE-----", "")},
      {"mismatched end line", edited(root_pem_, "END CERTIFICATE", "END PRIVATE KEY")},
      {"cut short", root_pem_.substr(0, root_pem_.size() / 2)},
      {"good then broken", leaf_pem_ + edited(root_pem_, "-----END CERTIFICATE-----", "")},
      {"broken then good", edited(root_pem_, body_line.substr(0, 4), "*") + leaf_pem_},
      {"headers", edited(root_pem_, "-----\n", "-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n")},
      {"a NUL inside", edited(root_pem_, body_line.substr(0, 1), std::string_view("\0", 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pem_certificates(c.text), std::nullopt);
  }
}

TEST_F(PemTest, PrivateKeyInEachForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string der;
  };
  const Case cases[] = {
      {"EC PKCS#8", pkcs8_pem(ec_key_.get()), pkcs8_der(ec_key_.get())},
      {"EC SEC1", traditional_pem(ec_key_.get()), traditional_der(ec_key_.get())},
      {"RSA PKCS#8", pkcs8_pem(rsa_key_.get()), pkcs8_der(rsa_key_.get())},
      {"RSA PKCS#1", traditional_pem(rsa_key_.get()), traditional_der(rsa_key_.get())},
      {"after certificates and text", leaf_pem_ + "key:\n" + traditional_pem(ec_key_.get()),
       traditional_der(ec_key_.get())},
      {"first of two", traditional_pem(rsa_key_.get()) + pkcs8_pem(ec_key_.get()), traditional_der(rsa_key_.get())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = parse_pem_private_key(c.text);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->view() == c.der);
  }
  // Each text is in the form its case names.
  EXPECT_NE(cases[0].text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(cases[1].text.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(cases[3].text.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
}

TEST_F(PemTest, PrivateKeyRefusesMalformedTextsAndTextsWithoutOne) {
  const std::string ec = traditional_pem(ec_key_.get());
  const std::string body_line = ec.substr(ec.find('\n') + 1, 64);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"only certificates", leaf_pem_ + root_pem_},
      {"public key", pem_of([&](BIO* b) { return PEM_write_bio_PUBKEY(b, ec_key_.get()); })},
      {"encrypted PKCS#8",
       pem_of([&](BIO* b) {
         return PEM_write_bio_PKCS8PrivateKey(b, ec_key_.get(), EVP_aes_128_cbc(), "secret", 6, nullptr, nullptr);
       })},
      {"legacy encrypted", pem_of([&](BIO* b) {
         return PEM_write_bio_PrivateKey_traditional(b, ec_key_.get(), EVP_aes_128_cbc(),
                                                     reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                                                     nullptr);
       })},
      {"bad base64", edited(ec, body_line.substr(8, 2), "@@")},
      {"no end line", edited(ec, "-----END EC PRIVATE KEY-----", "")},
      {"key then broken certificate", ec + edited(root_pem_, "-----END CERTIFICATE-----", "")},
      {"a NUL inside", edited(ec, body_line.substr(0, 1), std::string_view("\0", 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pem_private_key(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace router_core::stack
