// The certificate and key readers against texts made by OpenSSL here, and
// against those texts damaged in the ways files get damaged.
#include "tarnwheel/x509.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarnwheel::x509 {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string bio_text(BIO& bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(&bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

template <class Write>
std::string pem_of(Write write) {
  openssl::bio_ptr bio(BIO_new(BIO_s_mem()));
  require(bio && write(bio.get()) == 1, "pem");
  return bio_text(*bio);
}

template <class T, class I2d>
std::string der_of(T* object, I2d i2d) {
  unsigned char* out = nullptr;
  const int n = i2d(object, &out);
  require(n > 0, "der");
  openssl::bytes_ptr owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// PEM of DER under label, the way OpenSSL writes any section.
std::string section(const char* label, std::string_view der) {
  return pem_of([&](BIO* b) {
    return PEM_write_bio(b, label, "", reinterpret_cast<const unsigned char*>(der.data()),
                         static_cast<long>(der.size())) > 0
               ? 1
               : 0;
  });
}

// Replaces the first occurrence of from.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Self-signed when issuer is null; serial_hex is the serial's value in hex.
openssl::x509_ptr make_certificate(const char* name, EVP_PKEY& key, X509* issuer, EVP_PKEY& signer,
                                   const char* serial_hex = "1") {
  openssl::x509_ptr cert(X509_new());
  BIGNUM* serial = nullptr;
  require(cert && BN_hex2bn(&serial, serial_hex) > 0, "allocate");
  const openssl::bignum_ptr owned_serial(serial);
  require(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  X509_set_version(cert.get(), X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer != nullptr ? issuer : cert.get()));
  X509_set_pubkey(cert.get(), &key);
  require(X509_sign(cert.get(), &signer, EVP_sha256()) > 0, "sign");
  return cert;
}

class X509Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ec_key_.reset(EVP_EC_gen("P-256"));
    rsa_key_.reset(EVP_RSA_gen(2048));
    require(ec_key_ && rsa_key_, "keys");
    root_ = make_certificate("root", *ec_key_, nullptr, *ec_key_);
    intermediate_ = make_certificate("intermediate", *rsa_key_, root_.get(), *ec_key_, "2");
    leaf_ = make_certificate("leaf", *ec_key_, intermediate_.get(), *rsa_key_, "3");
    root_pem_ = pem_of([](BIO* b) { return PEM_write_bio_X509(b, root_.get()); });
    intermediate_pem_ = pem_of([](BIO* b) { return PEM_write_bio_X509(b, intermediate_.get()); });
    leaf_pem_ = pem_of([](BIO* b) { return PEM_write_bio_X509(b, leaf_.get()); });
    openssl::x509_req_ptr request(X509_REQ_new());
    require(request && X509_REQ_set_pubkey(request.get(), ec_key_.get()) == 1 &&
                X509_REQ_sign(request.get(), ec_key_.get(), EVP_sha256()) > 0,
            "request");
    csr_pem_ = pem_of([&](BIO* b) { return PEM_write_bio_X509_REQ(b, request.get()); });
  }
  static void TearDownTestSuite() {
    leaf_.reset();
    intermediate_.reset();
    root_.reset();
    rsa_key_.reset();
    ec_key_.reset();
  }

  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0UL) << "no OpenSSL error may outlive a call"; }

  // PKCS#8 ("PRIVATE KEY") and the traditional form ("EC PRIVATE KEY",
  // "RSA PRIVATE KEY") of a key.
  static std::string pkcs8_pem(EVP_PKEY* key) {
    return pem_of([&](BIO* b) { return PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  static std::string traditional_pem(EVP_PKEY* key) {
    return pem_of(
        [&](BIO* b) { return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  static std::string der(X509* cert) { return der_of(cert, i2d_X509); }

  static inline openssl::evp_pkey_ptr ec_key_;
  static inline openssl::evp_pkey_ptr rsa_key_;
  static inline openssl::x509_ptr root_;
  static inline openssl::x509_ptr intermediate_;
  static inline openssl::x509_ptr leaf_;
  static inline std::string root_pem_;
  static inline std::string intermediate_pem_;
  static inline std::string leaf_pem_;
  static inline std::string csr_pem_;
};

TEST_F(X509Test, CertificatesInOrderAmongOtherSectionsAndText) {
  const std::string text = "Leaf and chain, as a service hands them out:\n" + traditional_pem(ec_key_.get()) +
                           leaf_pem_ + "\nsubject=...\n" + csr_pem_ + intermediate_pem_ + root_pem_ +
                           "trailing words\n";
  const auto ders = certificate_ders(text);
  ASSERT_TRUE(ders);
  const std::vector<std::string> expected = {der(leaf_.get()), der(intermediate_.get()), der(root_.get())};
  EXPECT_EQ(*ders, expected);
  const auto parsed = certificates(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ(X509_cmp((*parsed)[0].get(), leaf_.get()), 0);
  EXPECT_EQ(X509_cmp((*parsed)[1].get(), intermediate_.get()), 0);
  EXPECT_EQ(X509_cmp((*parsed)[2].get(), root_.get()), 0);

  // Windows line ends are still PEM.
  std::string crlf;
  for (const char c : root_pem_) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  const auto from_crlf = certificate_ders(crlf);
  ASSERT_TRUE(from_crlf);
  EXPECT_EQ(*from_crlf, std::vector<std::string>{der(root_.get())});

  // The same certificate twice is listed twice.
  const std::string other_label = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  const auto twice = certificate_ders("leading words\n" + root_pem_ + other_label + root_pem_);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (std::vector<std::string>{der(root_.get()), der(root_.get())}));
}

TEST_F(X509Test, TextsWithoutACertificateListNone) {
  const openssl::x509_ptr& root = root_;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain text", "no certificate here\n"},
      {"only other sections", csr_pem_ + traditional_pem(ec_key_.get())},
      {"a public key section that does not decode", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"trusted-certificate form", pem_of([&](BIO* b) { return PEM_write_bio_X509_AUX(b, root.get()); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ders = certificate_ders(c.text);
    ASSERT_TRUE(ders);
    EXPECT_TRUE(ders->empty());
    const auto parsed = certificates(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
  }
}

TEST_F(X509Test, CertificatesRefuseMalformedTexts) {
  const std::string body_line = root_pem_.substr(root_pem_.find('\n') + 1, 64);
  const std::string body = root_pem_.substr(root_pem_.find('\n') + 1);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"bad base64", edited(root_pem_, body_line.substr(10, 2), "!!")},
      {"not base64 at all", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
      {"no end line", edited(root_pem_, "-----END CERTIFICATE-----", "")},
      {"mismatched end line", edited(root_pem_, "END CERTIFICATE", "END PRIVATE KEY")},
      {"mismatched end label", "-----BEGIN CERTIFICATE-----\n" + body.substr(0, body.find("-----END")) +
                                   "-----END CERTIFICATE REQUEST-----\n"},
      {"empty section", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
      {"cut short", root_pem_.substr(0, root_pem_.size() / 2)},
      {"good then broken", leaf_pem_ + edited(root_pem_, "-----END CERTIFICATE-----", "")},
      {"broken then good", edited(root_pem_, body_line.substr(0, 4), "*") + leaf_pem_},
      {"headers", edited(root_pem_, "-----\n", "-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n")},
      {"a NUL inside", edited(root_pem_, body_line.substr(0, 1), std::string_view("\0", 1))},
      {"a NUL between sections", root_pem_ + std::string(1, '\0') + "\n" + leaf_pem_},
      {"over max_pem_bytes", root_pem_ + std::string(max_pem_bytes + 1 - root_pem_.size(), '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(certificate_ders(c.text), std::nullopt);
    EXPECT_FALSE(certificates(c.text));
  }
  // Exactly at the limit is still read.
  const auto at_limit = certificate_ders(root_pem_ + std::string(max_pem_bytes - root_pem_.size(), '\n'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 1u);
}

// A certificate section whose DER carries one byte more than the certificate
// lists fine as DER, but is not a certificate: two texts would stand for it.
TEST_F(X509Test, ParsingRefusesBytesAfterTheCertificate) {
  const std::string exact = der(root_.get());
  ASSERT_TRUE(parse_certificate(exact));
  EXPECT_EQ(X509_cmp(parse_certificate(exact).get(), root_.get()), 0);

  struct Case {
    const char* name;
    std::string der;
  };
  const Case cases[] = {
      {"a zero byte after it", exact + std::string(1, '\0')},
      {"a second certificate after it", exact + der(leaf_.get())},
      {"cut short", exact.substr(0, exact.size() - 1)},
      {"empty", ""},
      {"not DER", "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_certificate(c.der));
  }
  // A section that decodes, but not to a certificate.
  const std::string three_bytes = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(certificate_ders(three_bytes));
  EXPECT_FALSE(certificates(three_bytes));

  // In a text: the last certificate with a trailing byte spoils the list.
  const std::string trailing = leaf_pem_ + section("CERTIFICATE", exact + std::string(1, '\0'));
  const auto ders = certificate_ders(trailing);
  ASSERT_TRUE(ders);
  EXPECT_EQ(ders->size(), 2u);
  EXPECT_FALSE(certificates(trailing));
  EXPECT_FALSE(certificates(section("CERTIFICATE", exact + der(leaf_.get()))));
}

TEST_F(X509Test, PrivateKeyInEachForm) {
  struct Case {
    const char* name;
    std::string text;
    EVP_PKEY* key;
  };
  const Case cases[] = {
      {"EC PKCS#8", pkcs8_pem(ec_key_.get()), ec_key_.get()},
      {"EC SEC1", traditional_pem(ec_key_.get()), ec_key_.get()},
      {"RSA PKCS#8", pkcs8_pem(rsa_key_.get()), rsa_key_.get()},
      {"RSA PKCS#1", traditional_pem(rsa_key_.get()), rsa_key_.get()},
      {"after certificates and text", leaf_pem_ + "key:\n" + traditional_pem(ec_key_.get()), ec_key_.get()},
      {"first of two", traditional_pem(rsa_key_.get()) + pkcs8_pem(ec_key_.get()), rsa_key_.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = private_key(c.text);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), c.key), 1);
  }
  // Each text is in the form its case names.
  EXPECT_NE(cases[0].text.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(cases[1].text.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(cases[3].text.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
}

TEST_F(X509Test, PrivateKeyRefusesMalformedTextsAndTextsWithoutOne) {
  const std::string ec = traditional_pem(ec_key_.get());
  const std::string body_line = ec.substr(ec.find('\n') + 1, 64);
  const std::string pkcs8_der = [] {
    const openssl::pkcs8_ptr info(EVP_PKEY2PKCS8(ec_key_.get()));
    require(info != nullptr, "pkcs8");
    return der_of(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
  }();
  static char passphrase[] = "secret";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "garbage"},
      {"only certificates", leaf_pem_ + root_pem_},
      {"public key", pem_of([&](BIO* b) { return PEM_write_bio_PUBKEY(b, ec_key_.get()); })},
      {"encrypted PKCS#8",
       pem_of([&](BIO* b) {
         return PEM_write_bio_PKCS8PrivateKey(b, ec_key_.get(), EVP_aes_128_cbc(), passphrase, 6, nullptr, nullptr);
       })},
      {"encrypted, written the generic way",
       pem_of([&](BIO* b) {
         return PEM_write_bio_PrivateKey(b, ec_key_.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase);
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
      {"not a key inside", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"a byte after the key", section("PRIVATE KEY", pkcs8_der + std::string(1, '\0'))},
      {"SEC1 under the PKCS#8 label", section("PRIVATE KEY", der_of(ec_key_.get(), i2d_PrivateKey))},
      {"over max_pem_bytes", ec + std::string(max_pem_bytes + 1 - ec.size(), '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(private_key(c.text));
  }
  // The section builder writes what the library reads: the exact DER is a key.
  EXPECT_TRUE(private_key(section("PRIVATE KEY", pkcs8_der)));
}

TEST_F(X509Test, SerialTextIsLowerCaseHexWithoutLeadingZeros) {
  struct Case {
    const char* serial_hex;  // the value; DER adds a zero byte before a high bit
    std::string_view text;
  };
  static constexpr Case cases[] = {
      {"8A1B", "8a1b"},  // DER content 00 8a 1b: the sign byte goes with the zeros
      {"0A1B", "a1b"},   // DER content 0a 1b: so does the zero nibble
      {"1", "1"},
      {"10", "10"},
      {"100", "100"},
      {"7F", "7f"},
      {"80", "80"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "ffffffffffffffffffffffffffffffff"},
      {"0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial_hex);
    const auto cert = make_certificate("serial", *ec_key_, nullptr, *ec_key_, c.serial_hex);
    EXPECT_EQ(serial_text(*cert), c.text);
  }
}

}  // namespace
}  // namespace tarnwheel::x509
