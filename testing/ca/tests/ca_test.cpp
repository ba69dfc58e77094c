/*
 * Exercises the development certificate authority by reading what it issues back with plain
 * OpenSSL calls and comparing the result with the record the authority returns. The helpers turn
 * PEM text into certificates and pull out one property apiece. The fixture makes a fresh authority
 * and a device request for each of its tests, and issue() signs that request with fixed times and
 * a fixed identity. Validity is checked at chosen moments rather than at the present time, so the
 * results don't depend on the day the tests run. Deliberately defective chains go through the same
 * path as sound ones.
 */
#include "devstack/ca.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace devstack::ca {
namespace {

namespace ossl = tarnwheel::openssl;
using tarnwheel::testing::TempDir;

constexpr std::int64_t day = 86'400;
// The authority starts 10,000,000 seconds, about 115 days, before the leaf, so a leaf's validity
// begins well inside that of its issuers.
constexpr std::int64_t ca_start = 1'790'000'000;
constexpr std::int64_t leaf_start = 1'800'000'000;
// 30 * 86,400 = 2,592,000 seconds after the start, which gives 1,802,592,000.
constexpr std::int64_t leaf_end = leaf_start + 30 * day;

// Serves both as the input to issue() and as the expected value afterwards, so it must return the
// same fields on every call.
Identity sample_identity() {
  Identity id;
  id.version = "1";
  id.organization_id = "org_7";
  id.policy_epoch = 3;
  id.user_id = "user.42";
  id.device_id = "0b6f3c44-2d0e-4a9a-8f3e-5b1d2c7e9a10";
  return id;
}

// Reading stops at the first block that can't be read, and a damaged certificate looks the same as
// the end of the text. Callers therefore check how many came back.
std::vector<ossl::x509_ptr> read_certificates(std::string_view pem) {
  std::vector<ossl::x509_ptr> out;
  // The BIO reads straight from the caller's bytes without copying them, so pem must stay alive
  // until the loop is done. The explicit length means no terminating zero is needed.
  ossl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  return out;
}

// Null for no certificate and also for several, so a test that expects a single one can't pass on
// a bundle.
ossl::x509_ptr read_certificate(std::string_view pem) {
  auto all = read_certificates(pem);
  return all.size() == 1 ? std::move(all.front()) : nullptr;
}

// Goes through broken-down UTC time, and timegm, unlike mktime, ignores the local time zone. A
// time that can't be converted fails the test but doesn't stop it.
std::int64_t unix_time(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// An empty string stands for a missing key or one without a named group, so a comparison with an
// expected name simply fails.
std::string group_of(const X509& cert) {
  char name[64] = {};
  std::size_t n = 0;
  EVP_PKEY* key = X509_get0_pubkey(&cert);
  if (key == nullptr || EVP_PKEY_get_group_name(key, name, sizeof name, &n) != 1) return {};
  return {name, n};
}

// The defaults describe a certificate without the extension, which is what basic_constraints
// returns when it finds none.
struct Constraints {
  bool present = false;
  bool critical = false;
  bool ca = false;
  long path_length = -1;  // -1: absent
};

Constraints basic_constraints(const X509& cert) {
  // OpenSSL sets this to 1 or 0 for an extension it finds and to a negative value otherwise, hence
  // the comparison with exactly 1 below.
  int critical = -1;
  ossl::basic_constraints_ptr bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(&cert, NID_basic_constraints, &critical, nullptr)));
  if (!bc) return {};
  // The path length is optional inside the extension. An absent one becomes -1, which keeps it
  // apart from a real limit of 0.
  return {true, critical == 1, bc->ca != 0, bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1};
}

// False for a missing extension as well as for one that isn't critical.
bool key_usage_critical(const X509& cert) {
  int critical = -1;
  ossl::asn1_bit_string_ptr ku(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(&cert, NID_key_usage, &critical, nullptr)));
  return ku && critical == 1;
}

// The purposes listed, or nullopt without the extension.
std::optional<std::vector<int>> purposes(const X509& cert) {
  ossl::extended_key_usage_ptr eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(&cert, NID_ext_key_usage, nullptr, nullptr)));
  // Without a place to report criticality, OpenSSL also returns null for a repeated or undecodable
  // extension, so those count as absent here. An absent list compares unequal to any expected
  // vector.
  if (!eku) return std::nullopt;
  std::vector<int> out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i)
    out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)));
  return out;
}

// Takes the text by value because it is rewritten in place into the ordinary base64 alphabet that
// OpenSSL decodes.
std::string base64url_decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Restores the padding that base64url leaves off: 43 characters need 4 - 3 = 1 sign, and 44 need
  // none, which is what the outer remainder is for.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YWI" becomes "YWI=", decodes to a count
  // of 3, and loses 1 to leave the two bytes "ab".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", md[i]);
    out += two;
  }
  return out;
}

std::string der(const X509& cert) {
  // A null pointer makes OpenSSL allocate the output buffer, which then belongs to the caller. The
  // owner below frees it after the returned string has copied the bytes.
  unsigned char* raw = nullptr;
  const int n = i2d_X509(&cert, &raw);
  ossl::bytes_ptr owned(raw);
  return n > 0 ? std::string(reinterpret_cast<char*>(raw), static_cast<std::size_t>(n)) : std::string{};
}

// Derives the public key from the private one and hashes its DER form, so the expected digest
// comes from neither the request nor the certificate. An unreadable key gives an empty string.
std::string spki_digest_of_private_key(std::string_view pem) {
  ossl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::evp_pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  unsigned char* raw = nullptr;
  const int n = key ? i2d_PUBKEY(key.get(), &raw) : -1;
  ossl::bytes_ptr owned(raw);
  return n > 0 ? sha256_hex({reinterpret_cast<char*>(raw), static_cast<std::size_t>(n)}) : std::string{};
}

// OpenSSL's own path validation of the issued chain as a TLS client
// certificate, anchored at the chain's last certificate.
bool openssl_accepts(const IssuedCertificate& issued, std::int64_t at) {
  auto leaf = read_certificate(issued.certificate_pem);
  auto chain = read_certificates(issued.chain_pem);
  // A leaf that OpenSSL can't parse counts as refused. The chain must hold the intermediate first
  // and the root second, since the indexes below rely on that order.
  if (!leaf || chain.size() != 2) return false;
  ossl::x509_store_ptr store(X509_STORE_new());
  ossl::x509_stack_ptr untrusted(sk_X509_new_null());
  // Declared last so that it is destroyed first: the context refers to the store, the leaf and the
  // untrusted stack without owning them.
  ossl::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
  // The anchor is taken from the issued chain itself, so acceptance shows that the chain holds
  // together, not that it ends in this authority's root.
  if (X509_STORE_add_cert(store.get(), chain[1].get()) != 1 || sk_X509_push(untrusted.get(), chain[0].get()) <= 0 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
    return false;
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at));
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  return X509_verify_cert(ctx.get()) == 1;
}

class AuthorityTest : public ::testing::Test {
 protected:
  // The setup lives here and not in a constructor because ASSERT_TRUE returns from the function on
  // failure. GoogleTest then skips the test body, so tests may use ca_ and device_ without
  // checking them.
  void SetUp() override {
    auto created = Authority::create(ca_start);
    ASSERT_TRUE(created);
    ca_.emplace(std::move(*created));
    auto device = make_device_request();
    ASSERT_TRUE(device);
    device_ = std::move(*device);
  }

  // The request, identity and times stay the same for each defect, so a differing result comes
  // from the defect. Tests that vary the other inputs call the authority directly.
  std::expected<IssuedCertificate, Error> issue(Defect defect = Defect::None) const {
    return ca_->issue(device_.csr_pem, sample_identity(), leaf_start, leaf_end, defect);
  }

  std::optional<Authority> ca_;
  DeviceRequest device_;
};

// The development root must pass every check the production root passes.
TEST(RootShape, DevelopmentRootLooksLikeProductionRoot) {
  auto ca = Authority::create(ca_start);
  ASSERT_TRUE(ca);
  const std::array<std::pair<const char*, std::string_view>, 2> roots{
      {{"development", ca->root_pem()}, {"production", tarnwheel::build::client_root_ca_pem}}};
  for (const auto& [label, pem] : roots) {
    SCOPED_TRACE(label);
    auto root = read_certificate(pem);
    ASSERT_TRUE(root);
    // The second argument asks for the signature to be verified too, not just for matching issuer
    // and subject names.
    EXPECT_EQ(X509_self_signed(root.get(), 1), 1);
    EXPECT_EQ(group_of(*root), "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(root.get()), NID_ecdsa_with_SHA256);
    const std::int64_t lifetime =
        unix_time(X509_get0_notAfter(root.get())) - unix_time(X509_get0_notBefore(root.get()));
    // Ten calendar years contain two or three leap days, 3652 or 3653 days in all, while a plain
    // 10 * 365 gives 3650. The range admits each of these.
    EXPECT_GE(lifetime, 3650 * day);
    EXPECT_LE(lifetime, 3653 * day);

    const Constraints bc = basic_constraints(*root);
    EXPECT_TRUE(bc.present && bc.critical && bc.ca);
    // One CA certificate may stand between this root and a leaf. The intermediate's own limit of 0
    // then allows leaves only.
    EXPECT_EQ(bc.path_length, 1);
    EXPECT_TRUE(key_usage_critical(*root));
    // OpenSSL reports a missing key usage extension as all bits set, so absence fails this
    // comparison as well.
    EXPECT_EQ(X509_get_key_usage(root.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));

    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(root.get());
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(root.get());
    ASSERT_TRUE(ski != nullptr && aki != nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);

    const X509_NAME* subject = X509_get_subject_name(root.get());
    // Fatal on purpose, because the next check reads entry 0.
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  }
}

TEST_F(AuthorityTest, IntermediateIsAClientOnlyCaBelowTheRoot) {
  auto root = read_certificate(ca_->root_pem());
  auto intermediate = read_certificate(ca_->intermediate_pem());
  ASSERT_TRUE(root && intermediate);
  // This compares names and key identifiers but not the signature, which the next line verifies
  // with the root's key.
  EXPECT_EQ(X509_check_issued(root.get(), intermediate.get()), X509_V_OK);
  EXPECT_EQ(X509_verify(intermediate.get(), X509_get0_pubkey(root.get())), 1);
  const Constraints bc = basic_constraints(*intermediate);
  EXPECT_TRUE(bc.present && bc.ca);
  EXPECT_EQ(bc.path_length, 0);
  EXPECT_EQ(X509_get_key_usage(intermediate.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(purposes(*intermediate), std::vector<int>{NID_client_auth});
  EXPECT_EQ(group_of(*intermediate), "prime256v1");
}

TEST_F(AuthorityTest, IssuedLeafAndRecordAgree) {
  auto issued = issue();
  ASSERT_TRUE(issued);
  auto leaf = read_certificate(issued->certificate_pem);
  auto chain = read_certificates(issued->chain_pem);
  ASSERT_TRUE(leaf);
  ASSERT_EQ(chain.size(), 2u);
  // Fixes the order and the exact bytes: the intermediate comes first and the root follows, with
  // nothing between them.
  EXPECT_EQ(issued->chain_pem.view(), ca_->intermediate_pem() + ca_->root_pem());

  const Constraints bc = basic_constraints(*leaf);
  EXPECT_TRUE(bc.present);
  EXPECT_FALSE(bc.ca);
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(purposes(*leaf), std::vector<int>{NID_client_auth});
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_ecdsa_with_SHA256);

  // The leaf must carry exactly one alternative name, a URI, whose text holds the identity. The
  // count and type are asserted before the matching union member is read.
  ossl::general_names_ptr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  ASSERT_EQ(name->type, GEN_URI);
  const std::string uri(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier)),
                        static_cast<std::size_t>(ASN1_STRING_length(name->d.uniformResourceIdentifier)));
  constexpr std::string_view prefix = "urn:tarnwheel:router:identity:v1:";
  ASSERT_TRUE(uri.starts_with(prefix));
  // The encoded identity has to come without padding, so base64url_decode adds it back.
  EXPECT_EQ(uri.find('='), std::string::npos);
  const std::string carried = base64url_decode(uri.substr(prefix.size()));
  // Compares the bytes of the JSON, not its meaning, so a change in key order or spacing fails
  // here.
  EXPECT_EQ(carried, tarnwheel::json::write(sample_identity()).view());

  EXPECT_EQ(issued->identity, sample_identity());
  // The issuer is identified by the SHA-256 of the intermediate's DER form, not of its PEM text or
  // of the root.
  EXPECT_EQ(issued->issuer_id.view(), sha256_hex(der(*chain[0])));
  EXPECT_EQ(issued->spki_digest.view(), spki_digest_of_private_key(device_.private_key_pem));
  EXPECT_EQ(issued->not_before, leaf_start);
  EXPECT_EQ(issued->not_after, leaf_end);
  EXPECT_EQ(unix_time(X509_get0_notBefore(leaf.get())), leaf_start);
  EXPECT_EQ(unix_time(X509_get0_notAfter(leaf.get())), leaf_end);

  ossl::bignum_ptr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr));
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()) || BN_is_zero(serial.get()));
  // BN_bn2hex writes upper-case digits in whole bytes, so a serial of 0xa1b comes out as "0A1B".
  // Lowering the case and dropping leading zeros gives "a1b", the form the record uses.
  ossl::text_ptr hex(BN_bn2hex(serial.get()));
  std::string expected(hex.get());
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  expected.erase(0, expected.find_first_not_of('0'));
  EXPECT_EQ(issued->serial.view(), expected);

  EXPECT_TRUE(openssl_accepts(*issued, leaf_start));
  // OpenSSL treats a certificate as expired at the very second of its end, while the second of its
  // start is already valid.
  EXPECT_FALSE(openssl_accepts(*issued, leaf_end));
}

TEST_F(AuthorityTest, SerialTextDropsEveryLeadingZero) {
  struct Case {
    Defect defect;
    std::string_view serial;
    bool parses;
  };
  // OpenSSL refuses to read the padded serial back: it is not DER.
  constexpr std::array cases{Case{Defect::SerialSignByte, "8a1b", true}, Case{Defect::SerialZeroNibble, "a1b", true},
                             Case{Defect::SerialPaddedZero, "a1b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.defect));
    auto issued = issue(c.defect);
    ASSERT_TRUE(issued);
    // 8a has its top bit set, so DER stores 00 8a 1b to keep the number positive, while a1b is
    // stored as 0a 1b. Neither the extra byte nor the zero digit may reach the text.
    EXPECT_EQ(issued->serial.view(), c.serial);
    EXPECT_EQ(read_certificate(issued->certificate_pem) != nullptr, c.parses);
    // Follows from the check above, since openssl_accepts refuses a leaf that it can't read.
    EXPECT_EQ(openssl_accepts(*issued, leaf_start), c.parses);
  }
}

// Apart from their one fault, defective chains are well-formed: only these
// defects break OpenSSL's own path validation; every other one must be
// caught by the device's own checks.
TEST_F(AuthorityTest, DefectsKeepTheRestOfTheChainSound) {
  struct Case {
    Defect defect;
    bool openssl_accepts;
  };
  // openssl_accepts looks at the two PEM fields alone, so a defect confined to the record's other
  // fields leaves its answer unchanged.
  constexpr std::array cases{
      Case{Defect::LeafServerAuth, true},
      Case{Defect::LeafExtraPurpose, true},
      Case{Defect::LeafAnyPurpose, true},
      Case{Defect::LeafNoExtendedKeyUsage, true},
      Case{Defect::LeafWrongKeyUsage, true},
      Case{Defect::LeafNoKeyUsage, true},
      Case{Defect::LeafIsCa, true},
      Case{Defect::LeafNoBasicConstraints, true},
      Case{Defect::LeafTwoNames, true},
      Case{Defect::LeafNameNotUri, true},
      Case{Defect::LeafWrongUriPrefix, true},
      Case{Defect::IdentityExtraKey, true},
      Case{Defect::IdentityNotBase64url, true},
      Case{Defect::IdentityMismatch, true},
      Case{Defect::ThirtyOneDays, true},
      Case{Defect::IntermediatePathLength1, true},
      Case{Defect::IntermediateNoPathLength, true},
      Case{Defect::IntermediateWrongKeyUsage, true},
      Case{Defect::IntermediateServerAuth, true},
      Case{Defect::IntermediateExpiresBeforeLeaf, true},
      Case{Defect::RootExpiresBeforeLeaf, true},
      Case{Defect::AlteredRoot, true},
      Case{Defect::RecordNotBefore, true},
      Case{Defect::RecordNotAfter, true},
      Case{Defect::RecordIssuerId, true},
      Case{Defect::RecordSerial, true},
      Case{Defect::RecordSpkiDigest, true},
      Case{Defect::ForeignRoot, false},
      Case{Defect::LeafSignedByOtherKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.defect));
    auto issued = issue(c.defect);
    ASSERT_TRUE(issued);
    // One minute into the leaf's validity, away from the boundary second itself.
    EXPECT_EQ(openssl_accepts(*issued, leaf_start + 60), c.openssl_accepts);
  }
}

TEST_F(AuthorityTest, RefusesBadRequestsAndValidity) {
  // A request made by another P-384 key, and one whose signature is broken.
  ossl::evp_pkey_ptr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  ossl::x509_req_ptr request(X509_REQ_new());
  ASSERT_TRUE(p384 && request);
  ASSERT_EQ(X509_REQ_set_pubkey(request.get(), p384.get()), 1);
  // The request is properly signed by its own key, so a broken signature can't be the reason it is
  // refused.
  ASSERT_GT(X509_REQ_sign(request.get(), p384.get(), EVP_sha256()), 0);
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_X509_REQ(bio.get(), request.get()), 1);
  char* data = nullptr;
  const std::string p384_pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data)));

  // The signature closes the request, so its last base64 line carries signature bytes.
  std::string tampered = device_.csr_pem;
  // The search starts two characters before the end marker to step over the line feed just in
  // front of it. It finds the line feed that closes the line before, and one further is the start
  // of the last base64 line.
  const std::size_t last_line = tampered.rfind('\n', tampered.find("-----END") - 2) + 1;
  // Swaps one base64 digit for a different valid one, so the text still decodes and only the bits
  // change.
  tampered[last_line + 4] = tampered[last_line + 4] == 'A' ? 'B' : 'A';

  struct Case {
    const char* label;
    std::string csr;
    std::int64_t not_after;
    Error error;
  };
  // The validity cases keep the good request and move just the end: equal to the start, then one
  // second before it.
  const std::array cases{
      Case{"garbage", "not a request", leaf_end, Error::InvalidRequest},
      Case{"P-384 key", p384_pem, leaf_end, Error::InvalidRequest},
      Case{"broken signature", tampered, leaf_end, Error::InvalidRequest},
      Case{"empty validity", device_.csr_pem, leaf_start, Error::InvalidValidity},
      Case{"reversed validity", device_.csr_pem, leaf_start - 1, Error::InvalidValidity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto issued = ca_->issue(c.csr, sample_identity(), leaf_start, c.not_after);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error(), c.error);
  }
}

// lstat reports on a symbolic link itself instead of its target. The mask keeps the set-id and
// sticky bits, so a stray one fails the comparison too.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(AuthorityTest, SavedAuthorityLoadsBackAndKeepsIssuing) {
  TempDir tmp("devstack-ca");
  // A path that doesn't exist yet, so save has to create the directory with the right mode itself.
  const auto dir = tmp.path() / "ca";
  ASSERT_TRUE(ca_->save(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"root-key.pem", "root-cert.pem", "intermediate-key.pem", "intermediate-cert.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir / name), 0600u);
  }
  ASSERT_TRUE(ca_->save(dir));  // replacing existing files works too

  auto loaded = Authority::load(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->root_pem(), ca_->root_pem());
  EXPECT_EQ(loaded->intermediate_pem(), ca_->intermediate_pem());
  // Matching certificates alone don't show that the keys came back, so the loaded authority also
  // has to sign something.
  auto issued = loaded->issue(device_.csr_pem, sample_identity(), leaf_start, leaf_end);
  ASSERT_TRUE(issued);
  EXPECT_TRUE(openssl_accepts(*issued, leaf_start));
}

TEST_F(AuthorityTest, RefusesMaterialsThatDoNotBelongTogether) {
  auto other = Authority::create(ca_start);
  ASSERT_TRUE(other);
  auto mine = ca_->materials();
  auto theirs = other->materials();
  ASSERT_TRUE(mine && theirs);

  struct Case {
    const char* label;
    Materials materials;
  };
  // Each case starts as a full copy of good materials and then has one thing spoiled, so the
  // refusal can be traced to that change.
  std::vector<Case> cases;
  cases.push_back({"foreign root key", *mine});
  cases.back().materials.root_key_pem = theirs->root_key_pem;
  cases.push_back({"foreign intermediate key", *mine});
  cases.back().materials.intermediate_key_pem = theirs->intermediate_key_pem;
  cases.push_back({"intermediate of another root", *mine});
  // Certificate and key are swapped together so that they still match each other. What is wrong is
  // the link to the root.
  cases.back().materials.intermediate_certificate_pem = theirs->intermediate_certificate_pem;
  cases.back().materials.intermediate_key_pem = theirs->intermediate_key_pem;
  cases.push_back({"two certificates in one file", *mine});
  cases.back().materials.root_certificate_pem += mine->intermediate_certificate_pem;
  cases.push_back({"empty key", *mine});
  cases.back().materials.root_key_pem = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto imported = Authority::import(c.materials);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), Error::InvalidMaterial);
  }
  // The control: the unspoiled materials are accepted, so the refusals above come from the
  // changes.
  EXPECT_TRUE(Authority::import(*mine));

  TempDir tmp("devstack-ca");
  auto missing = Authority::load(tmp.path() / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::Io);
}

}  // namespace
}  // namespace devstack::ca
