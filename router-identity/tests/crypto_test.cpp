#include "router_identity/crypto.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/x509.hpp"

namespace router_identity::crypto {

namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

namespace {

namespace ossl = tarnwheel::openssl;

std::string_view as_text(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// ---------------------------------------------------------------------------
// Encoders and small helpers

TEST(Digest, KnownVectors) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64url, EncodesWithoutPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  static constexpr Case cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
  }
  // Longer than one internal encoding block, so the chunk seams are exercised.
  std::string big(40000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const SecretBuffer encoded = base64url_encode(big);
  EXPECT_EQ(encoded.size(), (big.size() * 4 + 2) / 3);
  const auto decoded = base64url_decode(encoded.view());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, big);
}

TEST(Base64url, DecodesOnlyTheCanonicalForm) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  static constexpr Case cases[] = {
      {"unused bits set", "Zh"},
      {"unused bits set, two bytes", "Zm9"},
      {"padding", "Zg=="},
      {"length one modulo four", "Zm9vY"},
      {"standard alphabet plus", "+_8"},
      {"standard alphabet slash", "-/8"},
      {"white space", "Zm9 v"},
      {"line feed", "Zm9v\n"},
      {"nul byte", std::string_view("Zm\0v", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base64url_decode(c.text).has_value());
  }
}

TEST(Verifier, FortyThreeUrlSafeCharactersOfThirtyTwoBytes) {
  const auto first = verifier();
  const auto second = verifier();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  for (const auto* v : {&*first, &*second}) {
    EXPECT_EQ(v->size(), 43u);
    EXPECT_TRUE(std::all_of(v->view().begin(), v->view().end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    }));
    const auto raw = base64url_decode(v->view());
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
  }
}

TEST(Challenge, S256OfTheVerifierText) {
  // The published PKCE example pair.
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(StableId, Syntax) {
  const std::string max(128, 'a');
  const std::string over(129, 'a');
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},         {"7", true},          {"Org-1.user_2", true}, {max, true},
      {"", false},         {"-org", false},      {"_org", false},        {".org", false},
      {over, false},       {"org/1", false},     {"org 1", false},       {"org\n", false},
      {"\xc3\xa9t", false}, {"org:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stable_id(c.text), c.ok);
  }
}

TEST(ClientOnly, OnlyClientAuthentication) {
  struct Case {
    std::string_view name;
    std::initializer_list<const char*> oids;
    bool ok;
  };
  const Case cases[] = {
      {"client", {"1.3.6.1.5.5.7.3.2"}, true},
      {"client and server", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}, false},
      {"server", {"1.3.6.1.5.5.7.3.1"}, false},
      {"any", {"2.5.29.37.0"}, false},
      {"client and any", {"1.3.6.1.5.5.7.3.2", "2.5.29.37.0"}, false},
      {"client and code signing", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.3"}, false},
      {"client and OCSP signing", {"1.3.6.1.5.5.7.3.9"}, false},
      {"client and a private purpose", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.99999.1"}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ossl::extended_key_usage_ptr usage(EXTENDED_KEY_USAGE_new());
    ASSERT_TRUE(usage);
    for (const char* oid : c.oids) {
      ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
      ASSERT_NE(object, nullptr);
      ASSERT_GT(sk_ASN1_OBJECT_push(usage.get(), object), 0);
    }
    EXPECT_EQ(client_only(*usage), c.ok);
  }
}

TEST(Uuid, NewIsVersionFourLowerCase) {
  const auto a = new_uuid();
  const auto b = new_uuid();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(is_uuid_v4(*a));
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');
}

TEST(Uuid, AcceptsOnlyLowerCaseHyphenatedVersionFour) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  static constexpr Case cases[] = {
      {"3b241101-e2bb-4255-8caf-4136c566a962", true},
      {"3B241101-E2BB-4255-8CAF-4136C566A962", false},
      {"3b241101-e2bb-1255-8caf-4136c566a962", false},  // version 1
      {"{3b241101-e2bb-4255-8caf-4136c566a962}", false},
      {"3b241101e2bb42558caf4136c566a962", false},
      {"3b241101-e2bb-4255-8caf-4136c566a96", false},
      {"3b241101-e2bb-4255-8caf-4136c566a96g", false},
      {"3b241101-e2bb-4255-8caf-4136c566a962 ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid_v4(c.text), c.ok);
  }
}

// ---------------------------------------------------------------------------
// The trust's root

TEST(IdentityTrustCreate, AcceptsExactlyOneCertificate) {
  const std::string root(tarnwheel::build::client_root_ca_pem);
  const auto trust = IdentityTrust::create(root);
  ASSERT_TRUE(trust.has_value());
  EXPECT_EQ(trust->root_pem(), root);

  const std::string not_x509 = "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"zero certificates", ""},
      {"garbage", "not a certificate at all"},
      {"two certificates", root + root},
      {"oversize", root + std::string(32769 - root.size(), ' ')},
      {"section that is no certificate", not_x509},
      {"section without its end line", root.substr(0, root.find("-----END"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = IdentityTrust::create(c.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), IdentityError::CertificateInvalid);
  }
}

// ---------------------------------------------------------------------------
// Device key

class DeviceKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = DeviceKey::generate();
    auto b = DeviceKey::generate();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    key_ = new DeviceKey(std::move(*a));  // NOLINT: suite-lifetime fixture
    other_ = new DeviceKey(std::move(*b));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static const DeviceKey& key() { return *key_; }
  static const DeviceKey& other() { return *other_; }

 private:
  static inline DeviceKey* key_ = nullptr;
  static inline DeviceKey* other_ = nullptr;
};

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// A key of another curve with a matching request and digests: consistent in
// every way except the algorithm.
DeviceKey p384_key() {
  ossl::evp_pkey_ptr pkey(EVP_EC_gen("P-384"));
  ossl::x509_req_ptr req(X509_REQ_new());
  X509_REQ_set_pubkey(req.get(), pkey.get());
  X509_REQ_sign(req.get(), pkey.get(), EVP_sha256());
  ossl::bio_ptr key_bio(BIO_new(BIO_s_mem()));
  ossl::bio_ptr req_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(key_bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509_REQ(req_bio.get(), req.get());
  char* data = nullptr;
  DeviceKey key;
  const long key_size = BIO_get_mem_data(key_bio.get(), &data);
  key.private_key_pem.assign(std::string_view(data, static_cast<std::size_t>(key_size)));
  const long req_size = BIO_get_mem_data(req_bio.get(), &data);
  key.csr_pem.assign(std::string_view(data, static_cast<std::size_t>(req_size)));
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  key.csr_digest.assign(digest(as_text(der, static_cast<std::size_t>(n))));
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_PUBKEY(pkey.get(), &der);
  key.spki_digest.assign(digest(as_text(der, static_cast<std::size_t>(n))));
  OPENSSL_free(der);
  return key;
}

TEST_F(DeviceKeyTest, GeneratedKeyIsConsistent) {
  EXPECT_TRUE(DeviceKey::validate(key()).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_NE(key().spki_digest, other().spki_digest);
  EXPECT_TRUE(key().private_key_pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(key().csr_pem.view().starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(key().csr_digest.size(), 64u);

  // The request carries the key, no extensions, and one common name.
  const auto csr = tarnwheel::x509::certificate_ders(key().csr_pem);  // not a certificate: listed as nothing
  ASSERT_TRUE(csr.has_value());
  EXPECT_TRUE(csr->empty());
  ossl::bio_ptr bio(BIO_new_mem_buf(key().csr_pem.data(), static_cast<int>(key().csr_pem.size())));
  ossl::x509_req_ptr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), X509_REQ_VERSION_1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 1);
  EXPECT_EQ(X509_NAME_get_index_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, -1), 0);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req.get());
  EXPECT_EQ(sk_X509_EXTENSION_num(extensions), 0);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

  // Kept in the state document: it must read back strictly as written.
  const auto again = json::read<DeviceKey>(json::write(key()).view());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, key());
}

TEST_F(DeviceKeyTest, ValidateRejectsDamage) {
  const std::string public_pem = [] {
    ossl::bio_ptr in(BIO_new_mem_buf(key().private_key_pem.data(), static_cast<int>(key().private_key_pem.size())));
    ossl::evp_pkey_ptr pkey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ossl::bio_ptr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(out.get(), pkey.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }();
  const std::string encrypted_pem = [] {
    ossl::bio_ptr in(BIO_new_mem_buf(key().private_key_pem.data(), static_cast<int>(key().private_key_pem.size())));
    ossl::evp_pkey_ptr pkey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ossl::bio_ptr out(BIO_new(BIO_s_mem()));
    char pass[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(out.get(), pkey.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }();
  // Same DER under another label.
  const std::string relabelled = [] {
    std::string s(key().csr_pem.view());
    s.replace(s.find("BEGIN CERTIFICATE REQUEST"), 25, "BEGIN NEW CERTIFICATE REQUEST");
    s.replace(s.find("END CERTIFICATE REQUEST"), 23, "END NEW CERTIFICATE REQUEST");
    return s;
  }();

  struct Case {
    std::string name;
    DeviceKey key;
  };
  const auto with = [](auto change) {
    DeviceKey k = key();
    change(k);
    return k;
  };
  const std::string csr(key().csr_pem.view());
  const Case cases[] = {
      {"csr trailing text", with([&](DeviceKey& k) { k.csr_pem.assign(csr + "x"); })},
      {"csr second section", with([&](DeviceKey& k) { k.csr_pem.assign(csr + csr); })},
      {"csr leading text", with([&](DeviceKey& k) { k.csr_pem.assign("x" + csr); })},
      {"csr of another key", with([&](DeviceKey& k) { k.csr_pem.assign(other().csr_pem); })},
      {"csr relabelled", with([&](DeviceKey& k) { k.csr_pem.assign(relabelled); })},
      {"csr truncated", with([&](DeviceKey& k) { k.csr_pem.assign(csr.substr(0, csr.size() / 2)); })},
      {"csr empty", with([&](DeviceKey& k) { k.csr_pem.assign(""); })},
      {"upper-case spki_digest", with([&](DeviceKey& k) { k.spki_digest.assign(upper(k.spki_digest)); })},
      {"upper-case csr_digest", with([&](DeviceKey& k) { k.csr_digest.assign(upper(k.csr_digest)); })},
      {"spki_digest of another key", with([&](DeviceKey& k) { k.spki_digest.assign(other().spki_digest); })},
      {"csr_digest of another request", with([&](DeviceKey& k) { k.csr_digest.assign(other().csr_digest); })},
      {"private key of another key", with([&](DeviceKey& k) { k.private_key_pem.assign(other().private_key_pem); })},
      {"private key is a public key", with([&](DeviceKey& k) { k.private_key_pem.assign(public_pem); })},
      {"private key encrypted", with([&](DeviceKey& k) { k.private_key_pem.assign(encrypted_pem); })},
      {"private key garbage", with([&](DeviceKey& k) { k.private_key_pem.assign("garbage"); })},
      {"private key over 8192 bytes",
       with([&](DeviceKey& k) { k.private_key_pem.append(std::string(8193 - k.private_key_pem.size(), '\n')); })},
      {"csr over 8192 bytes", with([&](DeviceKey& k) { k.csr_pem.append(std::string(8193 - csr.size(), ' ')); })},
      {"P-384 key", p384_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = DeviceKey::validate(c.key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), IdentityError::StateInvalid);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(DeviceKeyTest, ValidateAllowsSurroundingWhiteSpaceUpToTheLimit) {
  DeviceKey padded = key();
  padded.csr_pem.assign(" \t\r\n" + std::string(key().csr_pem.view()));
  padded.csr_pem.append(std::string(8192 - padded.csr_pem.size(), '\n'));
  EXPECT_TRUE(DeviceKey::validate(padded).has_value());
}

TEST_F(DeviceKeyTest, ValidateRejectsARequestWithABrokenSignature) {
  ossl::bio_ptr bio(BIO_new_mem_buf(key().csr_pem.data(), static_cast<int>(key().csr_pem.size())));
  ossl::x509_req_ptr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  // Change the subject after signing: the DER stays well-formed, the signature no longer fits.
  ASSERT_EQ(X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("x"), -1, -1, 0),
            1);
  // The library keeps the signed encoding; make it encode the changed subject.
  unsigned char* der = nullptr;
  const int n = i2d_re_X509_REQ_tbs(req.get(), &der);
  ASSERT_GT(n, 0);
  OPENSSL_free(der);
  der = nullptr;
  const int total = i2d_X509_REQ(req.get(), &der);
  ASSERT_GT(total, 0);
  ossl::bytes_ptr owned(der);
  ossl::bio_ptr out(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_X509_REQ(out.get(), req.get()), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);

  DeviceKey damaged = key();
  damaged.csr_pem.assign(std::string_view(data, static_cast<std::size_t>(size)));
  damaged.csr_digest.assign(digest(as_text(der, static_cast<std::size_t>(total))));
  const auto result = DeviceKey::validate(damaged);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IdentityError::StateInvalid);
}

TEST_F(DeviceKeyTest, SignatureVerifiesUnderTheRequestKey) {
  constexpr std::string_view message = "renew\n1\nab\na1b\n";
  const auto signature = DeviceKey::sign(key(), message);
  ASSERT_TRUE(signature.has_value());
  const auto der = base64url_decode(signature->view());
  ASSERT_TRUE(der.has_value());

  ossl::bio_ptr bio(BIO_new_mem_buf(key().csr_pem.data(), static_cast<int>(key().csr_pem.size())));
  ossl::x509_req_ptr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  const auto verify = [&](std::string_view signed_text, std::string_view sig) {
    ossl::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_REQ_get0_pubkey(req.get())), 1);
    const int r = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
    ERR_clear_error();
    return r == 1;
  };
  EXPECT_TRUE(verify(message, der->view()));
  EXPECT_FALSE(verify("renew\n1\nab\na1c\n", der->view()));

  // DER SEQUENCE of r and s, and fresh randomness each time.
  EXPECT_EQ(static_cast<unsigned char>(der->view()[0]), 0x30);
  const auto again = DeviceKey::sign(key(), message);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *signature);
}

TEST_F(DeviceKeyTest, SignRefusesAnUnusableKey) {
  struct Case {
    std::string name;
    DeviceKey key;
  };
  DeviceKey garbage = key();
  garbage.private_key_pem.assign("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const Case cases[] = {{"garbage", garbage}, {"P-384", p384_key()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = DeviceKey::sign(c.key, "m");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), IdentityError::StateInvalid);
  }
}

}  // namespace
}  // namespace router_identity::crypto
