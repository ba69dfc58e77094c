// IdentityTrust::validate against certificates from the development
// authority: one good chain, and one chain or record per fault it must refuse.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "devstack/ca.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/x509.hpp"

namespace router_identity::crypto {

using tarnwheel::SecretBuffer;

namespace {

using devstack::ca::Authority;
using devstack::ca::Defect;
using wire::Identity;
using wire::IssuedCertificate;

constexpr std::int64_t day = 86'400;
// 30 times 86'400 seconds. The time tests treat this as the most validity a leaf may still have
// ahead of it at the moment of validation.
constexpr std::int64_t thirty_days = 2'592'000;
constexpr std::int64_t ca_start = 1'790'000'000;
// The default leaf starts 10'000'000 seconds, about 115 days, after ca_start, so by default the
// authority's certificates are already valid when the leaf becomes so.
constexpr std::int64_t start = 1'800'000'000;
constexpr std::int64_t end = start + thirty_days;
// One minute into the default leaf, 30 days less 60 seconds remain, which is just inside the
// limit. Tests that use the defaults are therefore not refused on time grounds.
constexpr std::int64_t now = start + 60;

// The identity that issue() puts in a leaf unless told otherwise. Tests copy it and change one
// field, so a refusal can be traced to that field.
Identity sample_identity() {
  Identity id;
  id.version = "1";
  id.organization_id = "org-1";
  id.policy_epoch = 4;
  id.user_id = "user_1";
  id.device_id = "d1c0f9a4-5b7e-4c1a-9f3e-2a6b8c0d4e21";
  return id;
}

// Grows a PEM buffer to an exact size with trailing newlines, which add length without touching
// the encoded certificates. A buffer already longer than size is left as it is, so the limit rows
// need generated PEM shorter than the limit.
void pad_to(SecretBuffer& pem, std::size_t size) {
  while (pem.size() < size) pem.push_back('\n');
}

// Shares one authority, two device keys and one trust between the tests of the suite.
// SetUpTestSuite fills them, issue() makes a certificate record for key_, validate() runs it
// through trust_, and expect_verdict() checks the outcome. As trust_ outlives each test, it may
// already have seen other chains when a test starts, so no test may rely on a fresh one; those
// that need another anchor build their own.
class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = Authority::create(ca_start);
    auto key = DeviceKey::generate();
    auto other = DeviceKey::generate();
    // All three results are checked before any is dereferenced below. A failed assertion returns
    // from here and leaves the optionals empty.
    ASSERT_TRUE(created && key && other);
    ca_.emplace(std::move(*created));
    key_.emplace(std::move(*key));
    other_key_.emplace(std::move(*other));
    // Anchored at the shared authority's own root, so a chain from issue() ends at a root this
    // trust accepts unless the chosen defect changes it.
    auto trust = IdentityTrust::create(ca_->root_pem());
    ASSERT_TRUE(trust);
    trust_.emplace(std::move(*trust));
  }
  // Releases the shared objects in the reverse order of their creation, at the end of the suite
  // instead of during static destruction at exit.
  static void TearDownTestSuite() {
    trust_.reset();
    other_key_.reset();
    key_.reset();
    ca_.reset();
  }

  // Issues a leaf for key_ over the given period and converts it to the wire record that
  // validate() takes. The defect is built in at issue time; changes to the record alone are made
  // by the caller afterwards.
  static IssuedCertificate issue(Defect defect = Defect::None, std::int64_t not_before = start,
                                 std::int64_t not_after = end, const Identity& identity = sample_identity()) {
    auto issued = ca_->issue(key_->csr_pem, router_identity::testing::to_authority(identity), not_before, not_after, defect);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
    // caller gets an empty record and the test goes on, already marked as failed.
    EXPECT_TRUE(issued) << devstack::ca::to_string(issued.error());
    return issued ? router_identity::testing::to_wire(*issued) : IssuedCertificate{};
  }

  // Accepted, or why not.
  static std::expected<void, IdentityError> validate(const IssuedCertificate& certificate, std::int64_t at = now,
                                                     const std::optional<Identity>& expected = std::nullopt) {
    // Always presents key_, the key that issue() certifies. Tests for a foreign or damaged key
    // call trust_->validate directly. With nullopt, no identity is demanded by the caller.
    return trust_->validate(certificate, *key_, expected, at);
  }

  // A refusal must carry CertificateInvalid; any other error fails the test. ASSERT_FALSE leaves
  // only this helper, so a table loop that calls it continues with its next row.
  static void expect_verdict(const std::expected<void, IdentityError>& verdict, bool accepted) {
    if (accepted) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a verdict that holds success.
      EXPECT_TRUE(verdict) << code(verdict.error());
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), IdentityError::CertificateInvalid);
    }
  }

  // Made once: key generation and the authority are the slow part.
  static inline std::optional<Authority> ca_;
  static inline std::optional<DeviceKey> key_;
  // A second sound key with no certificate of its own. Its digests and the key itself stand in
  // wherever a value must be well formed but belong to another device.
  static inline std::optional<DeviceKey> other_key_;
  static inline std::optional<IdentityTrust> trust_;
};

TEST_F(TrustTest, AcceptsAWellFormedCertificate) {
  const IssuedCertificate issued = issue();
  EXPECT_TRUE(validate(issued));
  EXPECT_TRUE(validate(issued, now, sample_identity()));
  // The OpenSSL error queue belongs to the thread and outlives the call that filled it. An entry
  // left behind could be taken for the failure of a later, unrelated OpenSSL call.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A copy of the trust decides the same.
  const IdentityTrust copy = *trust_;
  EXPECT_TRUE(copy.validate(issued, *key_, std::nullopt, now));
}

// A deferred root is parsed by the first validation: a good one then decides
// as create()'s trust does, and one that create() refuses fails that
// validation, and every later one, with the error create() gives.
TEST_F(TrustTest, DeferredRootIsParsedByTheFirstValidation) {
  const IssuedCertificate issued = issue();
  const IdentityTrust good = IdentityTrust::deferred(ca_->root_pem());
  EXPECT_EQ(good.root_pem(), ca_->root_pem());
  EXPECT_TRUE(good.validate(issued, *key_, std::nullopt, now));
  // The refusal matters as much as the acceptance above: a deferred root must still lead to the
  // full check against the device key.
  expect_verdict(good.validate(issued, *other_key_, std::nullopt, now), false);

  const std::string root = ca_->root_pem();
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"no certificate", ""},
      {"garbage", "not a certificate at all"},
      {"two certificates", root + root},
      {"section that is no certificate", "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // create() supplies the reference error for each bad text, so the test pins that both routes
    // agree without fixing which error it is.
    const auto created = IdentityTrust::create(c.text);
    ASSERT_FALSE(created);
    // deferred() returns a trust even for a bad root, so the error can first show in validate().
    const IdentityTrust deferred = IdentityTrust::deferred(c.text);
    // The second pass proves that the failure persists: once parsing has failed, the trust must
    // not fall into another state or another error.
    for (const char* attempt : {"first validation", "second validation"}) {
      SCOPED_TRACE(attempt);
      const auto verdict = deferred.validate(issued, *key_, std::nullopt, now);
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), created.error());
    }
  }
}

TEST_F(TrustTest, CopiesKeepWorkingAfterTheOriginalGoes) {
  const IssuedCertificate issued = issue(Defect::SerialSignByte, now - day, now + 29 * day);
  auto created = IdentityTrust::create(ca_->root_pem());
  ASSERT_TRUE(created);
  // Held in an optional so that reset() below can destroy the original at a chosen point while the
  // copies live on.
  std::optional<IdentityTrust> original(std::move(*created));
  EXPECT_TRUE(original->validate(issued, *key_, std::nullopt, now));
  // Copies share the parsed root; both keep working after the original goes.
  const IdentityTrust copy = *original;
  // Starts out holding a different source's root, so the assignment has to replace existing state.
  // If the old root stayed, the chain from ca_ would not validate below.
  IdentityTrust assigned = *IdentityTrust::create(tarnwheel::build::client_root_ca_pem);
  assigned = copy;
  original.reset();
  EXPECT_TRUE(copy.validate(issued, *key_, std::nullopt, now));
  EXPECT_TRUE(assigned.validate(issued, *key_, std::nullopt, now));
}

TEST_F(TrustTest, RejectsWhatDoesNotMatchTheRecordOrTheKey) {
  // This defect still gives an acceptable certificate. It is chosen for its fixed serial, whose
  // DER form needs a leading sign byte. The leaf runs from a day before now to 29 days after,
  // clear of both time limits.
  const IssuedCertificate issued = issue(Defect::SerialSignByte, now - day, now + 29 * day);
  // The serial rows below are spelled as variants of 8a1b, so they mean something only while the
  // authority issues exactly this serial.
  ASSERT_EQ(issued.serial.view(), "8a1b");
  // Accepted first, so that every variant below must be told apart from a
  // chain the trust already knows.
  ASSERT_TRUE(validate(issued));
  ASSERT_TRUE(validate(issued, now, sample_identity()));
  const auto root_der = tarnwheel::x509::certificate_ders(ca_->root_pem());
  // Exactly one certificate is required because front() is used below as the root for the wrong
  // issuer_id.
  ASSERT_TRUE(root_der && root_der->size() == 1);
  struct Case {
    std::string name;
    IssuedCertificate certificate;
    std::int64_t at;
  };
  // Returns a copy of the accepted record with one change applied, so each row differs from it in
  // a single respect and the rows cannot affect one another.
  const auto with = [&](auto change) {
    IssuedCertificate c = issued;
    change(c);
    return c;
  };
  const Case cases[] = {
      // The sign byte of 00 8a 1b is dropped with the other leading zeros.
      {"serial with its sign byte", with([](auto& c) { c.serial.assign("008a1b"); }), now},
      {"serial with one leading zero", with([](auto& c) { c.serial.assign("08a1b"); }), now},
      {"serial upper case", with([](auto& c) { c.serial.assign("8A1B"); }), now},
      {"issuer_id of the root", with([&](auto& c) { c.issuer_id.assign(digest(root_der->front())); }), now},
      {"spki_digest of another key", with([&](auto& c) { c.spki_digest.assign(other_key_->spki_digest); }), now},
      {"not_before off by one", with([](auto& c) { c.not_before -= 1; }), now},
      {"identity differs from the one in the leaf", with([](auto& c) { c.identity.policy_epoch = 3; }), now},
      {"chain in the wrong order",
       with([&](auto& c) { c.chain_pem.assign(ca_->root_pem() + ca_->intermediate_pem()); }), now},
      {"negative now", issued, -1},
      {"at not_after", issued, issued.not_after},
      {"before not_before", issued, issued.not_before - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate(c.certificate, c.at);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), IdentityError::CertificateInvalid);
    // Refusals must leave the error queue empty too, including those that come after OpenSSL has
    // already reported something.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }

  // Here the record, leaf and key all agree; only the identity the caller demands differs, and
  // that alone must cause a refusal.
  Identity expected = sample_identity();
  expected.device_id = "other";
  expect_verdict(validate(issued, now, expected), false);

  // A leaf for this key presented with another device key.
  expect_verdict(trust_->validate(issued, *other_key_, std::nullopt, now), false);

  // The key is checked first: its damage is reported as such.
  DeviceKey damaged = *key_;
  // The digest is well formed but belongs to the other key's request, so the parts of this key no
  // longer fit together. That is reported as StateInvalid, unlike the intact foreign key above,
  // which gives CertificateInvalid.
  damaged.csr_digest.assign(other_key_->csr_digest);
  const auto bad_key = trust_->validate(issued, damaged, std::nullopt, now);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error(), IdentityError::StateInvalid);
}

TEST_F(TrustTest, ThirtyDaysLeftIsTheMost) {
  const IssuedCertificate exactly = issue(Defect::None, now - day, now + thirty_days);
  EXPECT_TRUE(validate(exactly, now));
  // One second earlier 2'592'001 seconds remain, one too many, though the leaf is already valid.
  // The limit counts what is left, not the period issued, which is 31 days here.
  EXPECT_FALSE(validate(exactly, now - 1));
  const IssuedCertificate longer = issue(Defect::None, now - day, now + 31 * day);
  EXPECT_FALSE(validate(longer, now));
  // A leaf that could also act as a server is refused.
  const IssuedCertificate server_too = issue(Defect::LeafServerAuth, now - day, now + 29 * day);
  EXPECT_FALSE(validate(server_too, now));
}

TEST_F(TrustTest, PathValidationUsesTheGivenTime) {
  // Everything in the record agrees, but the authority's certificates start
  // a second after now: only the path validation sees it.
  auto late = Authority::create(now + 1);
  ASSERT_TRUE(late);
  auto trust = IdentityTrust::create(late->root_pem());
  ASSERT_TRUE(trust);
  auto made = late->issue(key_->csr_pem, router_identity::testing::to_authority(sample_identity()), now - day,
                          now + 29 * day);
  ASSERT_TRUE(made);
  const IssuedCertificate issued = router_identity::testing::to_wire(*made);
  const auto early = trust->validate(issued, *key_, std::nullopt, now);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), IdentityError::CertificateInvalid);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The same record passes one second later, when the authority's certificates become valid. This
  // shows that the refusal above came from time alone.
  EXPECT_TRUE(trust->validate(issued, *key_, std::nullopt, now + 1));
  // Once accepted, the same chain is still refused before the authority's start.
  EXPECT_FALSE(trust->validate(issued, *key_, std::nullopt, now));
  // The refusal in between must not spoil the chain either: each call is decided for the time it
  // is given.
  EXPECT_TRUE(trust->validate(issued, *key_, std::nullopt, now + 2));
}

// Everything the validator must decide about a chain, its certificates and
// the record that came with them.
TEST_F(TrustTest, ValidatorTable) {
  // Selects what the record is validated against, for rows whose fault lies outside the
  // certificate and the record.
  enum class Twist {
    None,
    OtherDeviceKey,  // the certificate is fine, but for another key
    TrustChainRoot,  // anchor at the chain's own root, so only its expiry is at fault
  };
  // A row is issued with its defect, then edited, then validated as its twist says. The defaults
  // let a plain row give just a label, a defect and the verdict.
  struct Case {
    std::string_view label;
    Defect defect;
    bool accepted;
    Twist twist = Twist::None;
    // A plain function pointer is enough because the edits capture nothing, and it lets the table
    // be constexpr. Null means the record is used as issued.
    void (*edit)(IssuedCertificate&) = nullptr;
  };
  static constexpr Case cases[] = {
      {"well formed", Defect::None, true},
      // Leaf extensions.
      {"leaf for server auth too", Defect::LeafServerAuth, false},
      {"leaf with a private purpose", Defect::LeafExtraPurpose, false},
      {"leaf with the any purpose", Defect::LeafAnyPurpose, false},
      {"leaf without extended key usage", Defect::LeafNoExtendedKeyUsage, false},
      {"leaf with key encipherment", Defect::LeafWrongKeyUsage, false},
      {"leaf without key usage", Defect::LeafNoKeyUsage, false},
      {"leaf is a CA", Defect::LeafIsCa, false},
      {"leaf without basic constraints", Defect::LeafNoBasicConstraints, false},
      // Subject alternative name and the identity it carries.
      {"two names", Defect::LeafTwoNames, false},
      {"DNS name instead of URI", Defect::LeafNameNotUri, false},
      {"URI with v2 prefix", Defect::LeafWrongUriPrefix, false},
      {"identity JSON with an extra key", Defect::IdentityExtraKey, false},
      {"identity in padded standard base64", Defect::IdentityNotBase64url, false},
      {"identity of another user in the leaf", Defect::IdentityMismatch, false},
      {"record names another device than the leaf", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) { c.identity.device_id.append("0"); }},
      // Validity and serial.
      {"31 days of validity", Defect::ThirtyOneDays, false},
      {"serial with sign byte, text 8a1b", Defect::SerialSignByte, true},
      {"serial 0a1b, text a1b", Defect::SerialZeroNibble, true},
      {"serial 0a1b, text 0a1b", Defect::SerialZeroNibble, false, Twist::None,
       [](IssuedCertificate& c) { c.serial = "0a1b"; }},
      {"serial 0a1b, text 000a1b", Defect::SerialZeroNibble, false, Twist::None,
       [](IssuedCertificate& c) { c.serial = "000a1b"; }},
      {"serial 0a1b, text A1B", Defect::SerialZeroNibble, false, Twist::None,
       [](IssuedCertificate& c) { c.serial = "A1B"; }},
      {"serial with sign byte, text 008a1b", Defect::SerialSignByte, false, Twist::None,
       [](IssuedCertificate& c) { c.serial = "008a1b"; }},
      // 00 0a 1b is not DER; OpenSSL refuses to parse the leaf at all, and a
      // certificate the TLS stack cannot load must not be installed.
      {"serial DER 00 0a 1b", Defect::SerialPaddedZero, false},
      // Signatures and chain.
      {"leaf signed by another key", Defect::LeafSignedByOtherKey, false},
      {"intermediate path length 1", Defect::IntermediatePathLength1, false},
      {"intermediate without path length", Defect::IntermediateNoPathLength, false},
      {"intermediate without CRL signing", Defect::IntermediateWrongKeyUsage, false},
      {"intermediate for server auth too", Defect::IntermediateServerAuth, false},
      {"intermediate expires before the leaf", Defect::IntermediateExpiresBeforeLeaf, false},
      {"root expires before the leaf", Defect::RootExpiresBeforeLeaf, false, Twist::TrustChainRoot},
      {"chain ends in a root with another key", Defect::ForeignRoot, false},
      {"chain ends in a root with the same key, another serial", Defect::AlteredRoot, false},
      {"chain in reverse order", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) {
         // Copied into a string first, since view() refers to the buffer that assign() is about to
         // overwrite.
         const std::string chain(c.chain_pem.view());
         // The end marker has 25 characters and its newline makes 26, so split is where the second
         // certificate begins. The chain holds the intermediate first and the root after it.
         const std::size_t split = chain.find("-----END CERTIFICATE-----") + 26;
         c.chain_pem.assign(chain.substr(split) + chain.substr(0, split));
       }},
      {"chain without its root", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) {
         const std::string chain(c.chain_pem.view());
         // Keeps everything up to the end of the first certificate, which leaves the intermediate
         // alone.
         c.chain_pem.assign(chain.substr(0, chain.find("-----END CERTIFICATE-----") + 26));
       }},
      {"chain with the root twice", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) {
         const std::string chain(c.chain_pem.view());
         // Appends what follows the first certificate, the root, giving intermediate, root, root.
         c.chain_pem.append(chain.substr(chain.find("-----END CERTIFICATE-----") + 26));
       }},
      {"two leaves", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) { c.certificate_pem.append(std::string(c.certificate_pem.view())); }},
      {"no leaf", Defect::None, false, Twist::None, [](IssuedCertificate& c) { c.certificate_pem = ""; }},
      {"leaf PEM that does not decode", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) {
         // The PEM markers are right but @ is not in the base64 alphabet, so the fault lies in
         // decoding the body and not in finding the section.
         c.certificate_pem = "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
       }},
      // Size limits, with the bound itself allowed.
      {"leaf PEM of 16384 bytes", Defect::None, true, Twist::None,
       [](IssuedCertificate& c) { pad_to(c.certificate_pem, 16384); }},
      {"leaf PEM of 16385 bytes", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) { pad_to(c.certificate_pem, 16385); }},
      {"chain PEM of 32768 bytes", Defect::None, true, Twist::None,
       [](IssuedCertificate& c) { pad_to(c.chain_pem, 32768); }},
      {"chain PEM of 32769 bytes", Defect::None, false, Twist::None,
       [](IssuedCertificate& c) { pad_to(c.chain_pem, 32769); }},
      // The record disagrees with the certificate or the key.
      {"record not_before", Defect::RecordNotBefore, false},
      {"record not_after", Defect::RecordNotAfter, false},
      {"record issuer_id", Defect::RecordIssuerId, false},
      {"record serial with a leading zero", Defect::RecordSerial, false},
      {"record spki_digest", Defect::RecordSpkiDigest, false},
      {"another device key", Defect::None, false, Twist::OtherDeviceKey},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IssuedCertificate issued = issue(c.defect);
    // Runs after issuing, so the edit changes only the record and the certificates keep their
    // valid signatures.
    if (c.edit != nullptr) c.edit(issued);
    switch (c.twist) {
      case Twist::None: expect_verdict(validate(issued), c.accepted); break;
      case Twist::OtherDeviceKey:
        expect_verdict(trust_->validate(issued, *other_key_, std::nullopt, now), c.accepted);
        break;
      case Twist::TrustChainRoot: {
        // Skips the intermediate at the front of the chain and takes the rest, the root, as the
        // anchor. The offset holds only while the chain's first certificate is as long in PEM as
        // the authority's own intermediate.
        auto anchor = IdentityTrust::create(issued.chain_pem.view().substr(ca_->intermediate_pem().size()));
        // Unlike the assertion inside expect_verdict(), this one ends the whole test, so the
        // remaining rows are not run.
        ASSERT_TRUE(anchor);
        expect_verdict(anchor->validate(issued, *key_, std::nullopt, now), c.accepted);
        break;
      }
    }
  }
}

TEST_F(TrustTest, TimeTable) {
  struct Case {
    std::string_view label;
    std::int64_t not_before;
    std::int64_t not_after;
    std::int64_t at;
    bool accepted;
  };
  // The validity is half open: not_before itself is accepted and not_after is not. The limit
  // applies to not_after minus the given time: 31 days issued is refused at start, but accepted a
  // day later, when exactly 30 days remain.
  static constexpr Case cases[] = {
      {"exactly 30 days left", start, start + thirty_days, start, true},
      {"30 days and one second left", start, start + thirty_days + 1, start, false},
      {"31 days left", start, start + 31 * day, start, false},
      {"31 days issued, 30 left", start, start + 31 * day, start + day, true},
      {"last second", start, end, end - 1, true},
      {"now = not_after", start, end, end, false},
      {"after not_after", start, end, end + day, false},
      {"now = not_before", start, end, start, true},
      {"before not_before", start, end, start - 1, false},
      {"negative now", start, end, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new certificate is issued for each row, as the dates are part of what the leaf carries and
    // cannot be varied in the record alone.
    expect_verdict(validate(issue(Defect::None, c.not_before, c.not_after), c.at), c.accepted);
  }
}

// A negative now must be refused on its own, not only because the
// certificate is not yet valid: here the chain is valid across the epoch.
TEST_F(TrustTest, NegativeNowIsRefusedEvenInsideValidity) {
  // The authority starts 30 days before the epoch and the leaf 10 days before it, so at -1 each of
  // them is within its dates.
  auto early = Authority::create(-30 * day);
  ASSERT_TRUE(early);
  auto trust = IdentityTrust::create(early->root_pem());
  ASSERT_TRUE(trust);
  auto made = early->issue(key_->csr_pem, router_identity::testing::to_authority(sample_identity()), -10 * day,
                           10 * day);
  ASSERT_TRUE(made);
  const auto issued = router_identity::testing::to_wire(*made);
  // Zero is the lowest time accepted. Together with the refusal at -1 this places the bound
  // exactly, with about 10 days left on the leaf in both calls.
  EXPECT_TRUE(trust->validate(issued, *key_, std::nullopt, 0));
  expect_verdict(trust->validate(issued, *key_, std::nullopt, -1), false);
}

TEST_F(TrustTest, ExpectedIdentityMustMatchInEveryField) {
  struct Case {
    std::string_view label;
    void (*edit)(Identity&);
  };
  static constexpr Case cases[] = {
      {"version", [](Identity& i) { i.version = "2"; }},
      {"organization_id", [](Identity& i) { i.organization_id = "org-2"; }},
      {"policy_epoch", [](Identity& i) { i.policy_epoch += 1; }},
      {"user_id", [](Identity& i) { i.user_id = "user_2"; }},
      {"device_id", [](Identity& i) { i.device_id = "0a7e1f2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b"; }},
  };
  // One good certificate serves all rows. Only the identity the caller expects is edited, so a
  // refusal shows that the changed field was compared.
  const IssuedCertificate issued = issue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Identity expected = sample_identity();
    c.edit(expected);
    expect_verdict(validate(issued, now, expected), false);
  }
}

// The identity record itself must be well formed, even when the leaf carries
// exactly the same one.
TEST_F(TrustTest, IdentityRecordRules) {
  struct Case {
    std::string_view label;
    void (*edit)(Identity&);
    bool accepted;
  };
  // Both sides of the lower bound of policy_epoch are covered: 0 is refused and 1 accepted. The
  // row of 128 bytes shows that a user of that length is still allowed.
  static constexpr Case cases[] = {
      {"version 2", [](Identity& i) { i.version = "2"; }, false},
      {"organization starting with a hyphen", [](Identity& i) { i.organization_id = "-org"; }, false},
      {"user with a slash", [](Identity& i) { i.user_id = "a/b"; }, false},
      {"empty user", [](Identity& i) { i.user_id = ""; }, false},
      {"policy epoch 0", [](Identity& i) { i.policy_epoch = 0; }, false},
      {"policy epoch 1", [](Identity& i) { i.policy_epoch = 1; }, true},
      {"user of 128 bytes", [](Identity& i) { i.user_id.assign(std::string(128, 'u')); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Identity identity = sample_identity();
    c.edit(identity);
    // The edited identity goes into issue(), so leaf and record carry the same values and a
    // mismatch cannot explain a refusal. No expected identity is passed either, which leaves the
    // rules on the fields themselves.
    expect_verdict(validate(issue(Defect::None, start, end, identity)), c.accepted);
  }
}

TEST_F(TrustTest, DamagedKeyIsAStateErrorBeforeAnyCertificateCheck) {
  DeviceKey damaged = *key_;
  std::string upper(damaged.spki_digest.view());
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  damaged.spki_digest.assign(upper);
  // Both the key and the certificate are at fault here. ValidatorTable shows that a leaf marked as
  // a CA gives CertificateInvalid with a good key, so StateInvalid proves that the key was judged
  // first.
  const auto verdict = trust_->validate(issue(Defect::LeafIsCa), damaged, std::nullopt, now);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), IdentityError::StateInvalid);
}

}  // namespace
}  // namespace router_identity::crypto
