/*
 * Pins the JSON form of the wire records by passing literal texts to json::read and comparing what
 * json::write returns byte for byte. The response tests start from shared sample texts, check the
 * fields of a good record, then feed altered texts that must be refused. The request tests go the
 * other way: they fill a struct and compare its written text. The last test joins both sides by
 * having the development authority write seed files, reading them with this namespace's types, and
 * letting OpenSSL validate the certificate chain found in them.
 */
#include "router_identity/wire.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "devstack/ca.hpp"
#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace router_identity::wire {

namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

namespace {

// Compact and in written order, because issued_json embeds this text and the round-trip test
// compares the result byte for byte. Other tests rely on its values too, such as policy_epoch 3.
constexpr std::string_view identity_json =
    R"({"version":"1","organization_id":"org-1","policy_epoch":3,"user_id":"user.7","device_id":"d"})";

// The argument is spliced in without quotes, so a caller can place any JSON token there: "null"
// gives "not_after":null, and a text with its own quotes gives a string. The default lies 86400
// seconds after not_before. The PEM members are mere placeholders, which reading accepts because
// it does not parse certificates.
std::string issued_json(std::string_view not_after = "1700086400") {
  return std::string(R"({"issuer_id":"ab","serial":"a1b","certificate_pem":"L","chain_pem":"C","identity":)") +
         std::string(identity_json) + R"(,"not_before":1700000000,"not_after":)" + std::string(not_after) +
         R"(,"spki_digest":"cd"})";
}

constexpr std::string_view started_json =
    R"({"version":"1","transaction":"t","verification_uri":"https://e/enroll/native/verify?transaction=t",)"
    R"("short_code":"ABCD-EFGH","expires_in":600,"interval":5,"spki_digest":"s"})";

TEST(WireResponses, NativeStartedReadsEveryField) {
  const auto started = json::read<NativeStarted>(started_json);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->version.view(), "1");
  EXPECT_EQ(started->transaction.view(), "t");
  EXPECT_EQ(started->verification_uri.view(), "https://e/enroll/native/verify?transaction=t");
  EXPECT_EQ(started->short_code.view(), "ABCD-EFGH");
  EXPECT_EQ(started->expires_in, 600);
  EXPECT_EQ(started->interval, 5);
  EXPECT_EQ(started->spki_digest.view(), "s");
  // Stored in the state document, so it must come back unchanged.
  const SecretBuffer written = json::write(*started);
  // Comparing text rather than fields also catches a change in key order, spacing or escaping, for
  // example writing the slashes of the URI as "\/".
  EXPECT_EQ(written.view(), started_json);
}

TEST(WireResponses, NativeStartedRejectsAnyDeviation) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // Apart from the array, each case makes one change to a complete record, so a refusal points to
  // one rule. The form of a number counts, not its value: 600.0 equals 600 and is still refused.
  static constexpr Case cases[] = {
      {"extra message member",
       R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"c","expires_in":600,)"
       R"("interval":5,"spki_digest":"s","message":"hi"})"},
      {"missing spki_digest",
       R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"c","expires_in":600,"interval":5})"},
      {"duplicate key",
       R"({"version":"1","version":"1","transaction":"t","verification_uri":"u","short_code":"c",)"
       R"("expires_in":600,"interval":5,"spki_digest":"s"})"},
      {"integer as string",
       R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"c","expires_in":"600",)"
       R"("interval":5,"spki_digest":"s"})"},
      {"fraction",
       R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"c","expires_in":600.0,)"
       R"("interval":5,"spki_digest":"s"})"},
      {"null for required string",
       R"({"version":null,"transaction":"t","verification_uri":"u","short_code":"c","expires_in":600,)"
       R"("interval":5,"spki_digest":"s"})"},
      {"trailing text",
       R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"c","expires_in":600,)"
       R"("interval":5,"spki_digest":"s"} x)"},
      {"not an object", R"(["version"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(json::read<NativeStarted>(c.text).has_value());
  }
}

TEST(WireResponses, NativeResultOptionalFields) {
  {
    SCOPED_TRACE("status only");
    const auto result = json::read<NativeResult>(R"({"status":"pending"})");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status.view(), "pending");
    // A missing interval is not an error and reads as 0, whereas a missing status is refused
    // below.
    EXPECT_EQ(result->interval, 0);
    EXPECT_FALSE(result->certificate.has_value());
  }
  {
    SCOPED_TRACE("certificate null");
    // For the certificate, null means the same as leaving the member out. The interval has no such
    // allowance, as the first bad case shows.
    const auto result = json::read<NativeResult>(R"({"status":"pending","interval":5,"certificate":null})");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->interval, 5);
    EXPECT_FALSE(result->certificate.has_value());
  }
  {
    SCOPED_TRACE("issued");
    const auto result =
        json::read<NativeResult>(R"({"status":"issued","interval":5,"certificate":)" + issued_json() + "}");
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->certificate.has_value());
    EXPECT_EQ(result->certificate->serial.view(), "a1b");
    EXPECT_EQ(result->certificate->identity.policy_epoch, 3);
  }
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // Strictness reaches into the nested record: a certificate object that lacks members makes the
  // whole result unreadable instead of leaving the certificate empty.
  static constexpr Case bad[] = {
      {"interval null", R"({"status":"pending","interval":null})"},
      {"interval as string", R"({"status":"pending","interval":"5"})"},
      {"missing status", R"({"interval":5})"},
      {"unknown key", R"({"status":"pending","code":"X"})"},
      {"certificate not an object", R"({"status":"issued","certificate":"pem"})"},
      {"certificate with a missing key", R"({"status":"issued","certificate":{"issuer_id":"ab"}})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(json::read<NativeResult>(c.text).has_value());
  }
}

TEST(WireResponses, IssuedCertificateIntegersAreStrict) {
  // The unaltered text must read first; otherwise the refusals below could have some cause other
  // than not_after.
  ASSERT_TRUE(json::read<IssuedCertificate>(issued_json()).has_value());
  struct Case {
    std::string_view name;
    std::string_view not_after;
  };
  // 1.7e9 is a whole number but is refused for its exponent. 9223372036854775808 is one more than
  // the largest int64, so it must fail rather than wrap or saturate.
  static constexpr Case bad[] = {
      {"string", R"("1700086400")"},
      {"fraction", "1700086400.5"},
      {"exponent", "1.7e9"},
      {"above int64", "9223372036854775808"},
      {"null", "null"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(json::read<IssuedCertificate>(issued_json(c.not_after)).has_value());
  }
  // Reading checks the type and range of the integer, not its meaning: -1 is accepted although it
  // lies before not_before. Code that needs an ordered validity period has to check that itself.
  const auto negative = json::read<IssuedCertificate>(issued_json("-1"));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->not_after, -1);
}

TEST(WireResponses, IssuedCertificateRoundTripsInDeclaredOrder) {
  const auto issued = json::read<IssuedCertificate>(issued_json());
  ASSERT_TRUE(issued.has_value());
  const SecretBuffer written = json::write(*issued);
  EXPECT_EQ(written.view(), issued_json());
  const auto again = json::read<IssuedCertificate>(written.view());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *issued);
}

TEST(WireResponses, IdentityRejectsExtraKeyAndNestedDuplicates) {
  EXPECT_TRUE(json::read<Identity>(identity_json).has_value());
  EXPECT_FALSE(json::read<Identity>(
                   R"({"version":"1","organization_id":"o","policy_epoch":1,"user_id":"u","device_id":"d","x":1})")
                   .has_value());
  // The two user_id values differ, so accepting the text would mean silently choosing "u" or "v".
  // The duplicate sits inside identity, which shows that the check is not limited to the outermost
  // object.
  const std::string nested_duplicate =
      R"({"issuer_id":"ab","serial":"a1b","certificate_pem":"L","chain_pem":"C","identity":)"
      R"({"version":"1","organization_id":"o","policy_epoch":1,"user_id":"u","user_id":"v","device_id":"d"},)"
      R"("not_before":1,"not_after":2,"spki_digest":"cd"})";
  EXPECT_FALSE(json::read<IssuedCertificate>(nested_duplicate).has_value());
}

TEST(WireResponses, DeviceRevokeResult) {
  const auto result = json::read<DeviceRevokeResult>(R"({"status":"revoked"})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status.view(), "revoked");
  EXPECT_FALSE(json::read<DeviceRevokeResult>(R"({"status":"revoked","at":1})").has_value());
  EXPECT_FALSE(json::read<DeviceRevokeResult>(R"({})").has_value());
}

TEST(WireIdentity, EqualityCoversAllFiveFields) {
  const auto base = json::read<Identity>(identity_json);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, *base);
  struct Case {
    std::string_view name;
    // Lambdas without captures convert to plain function pointers, which lets the table below be
    // constexpr.
    void (*change)(Identity&);
  };
  static constexpr Case cases[] = {
      {"version", [](Identity& i) { i.version = "2"; }},
      {"organization_id", [](Identity& i) { i.organization_id = "org-2"; }},
      {"policy_epoch", [](Identity& i) { i.policy_epoch = 4; }},
      {"user_id", [](Identity& i) { i.user_id = "user.8"; }},
      {"device_id", [](Identity& i) { i.device_id = "e"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy. If changes piled up, the first one would keep the values
    // unequal and hide a later field that the comparison ignores.
    Identity other = *base;
    c.change(other);
    EXPECT_FALSE(other == *base);
  }
}

TEST(WireRequests, WrittenCompactInDeclaredOrder) {
  // The version is not set here, so the "1" in the expected text comes from the struct's own
  // default. The newline in csr_pem is a real one, while the raw string below holds a backslash
  // and an "n", its JSON escape.
  RenewalRequest renewal;
  renewal.issuer_id = "ab";
  renewal.serial = "a1b";
  renewal.operation_id = "op";
  renewal.csr_pem = "-----BEGIN\n";
  renewal.timestamp = 1700000000;
  renewal.signature = "sig";
  EXPECT_EQ(json::write(renewal).view(),
            R"({"version":"1","issuer_id":"ab","serial":"a1b","operation_id":"op","csr_pem":"-----BEGIN\n",)"
            R"("timestamp":1700000000,"signature":"sig"})");

  // Both version and challenge_method are left at their defaults, so this also pins "1" and
  // "S256".
  NativeStart start;
  start.csr_pem = "c";
  start.device_id = "d";
  start.device_kind = "linux_cli";
  start.device_label = "laptop";
  start.challenge = "ch";
  EXPECT_EQ(json::write(start).view(),
            R"({"version":"1","csr_pem":"c","device_id":"d","device_kind":"linux_cli","device_label":"laptop",)"
            R"("challenge":"ch","challenge_method":"S256"})");

  NativeProof proof;
  proof.transaction = "t";
  proof.verifier = "v";
  EXPECT_EQ(json::write(proof).view(), R"({"transaction":"t","verifier":"v"})");

  DeviceRevokeRequest revoke;
  revoke.issuer_id = "ab";
  revoke.serial = "a1b";
  revoke.timestamp = -5;
  revoke.signature = "sig";
  EXPECT_EQ(json::write(revoke).view(),
            R"({"version":"1","issuer_id":"ab","serial":"a1b","timestamp":-5,"signature":"sig"})");
}

// ---- The development authority's seed records --------------------------------

std::vector<tarnwheel::openssl::x509_ptr> read_certificates(std::string_view pem) {
  // Reading stops at the first block that yields no certificate, so the end of the text and a
  // malformed block look alike. Callers must check the count. Each parsed certificate is owned by
  // the returned vector.
  std::vector<tarnwheel::openssl::x509_ptr> out;
  // The BIO reads the caller's memory without copying it, so pem must stay alive during the loop.
  // The length is passed because a string_view need not end in a null character.
  tarnwheel::openssl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  return out;
}

// OpenSSL's own path validation of the issued chain as a TLS client
// certificate, anchored at the chain's last certificate.
bool openssl_accepts(const IssuedCertificate& issued, std::int64_t at) {
  auto leaf = read_certificates(issued.certificate_pem);
  auto chain = read_certificates(issued.chain_pem);
  // The chain must hold exactly the intermediate and then the root, which the indexing below
  // depends on.
  if (leaf.size() != 1 || chain.size() != 2) return false;
  tarnwheel::openssl::x509_store_ptr store(X509_STORE_new());
  tarnwheel::openssl::x509_stack_ptr untrusted(sk_X509_new_null());
  // Declared last so that it is destroyed first, since the context refers to the store and the
  // stack without owning them.
  tarnwheel::openssl::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
  // Only the root becomes a trust anchor; the intermediate is merely offered for path building and
  // must itself verify. The push returns the new element count, so zero or less means failure.
  if (X509_STORE_add_cert(store.get(), chain[1].get()) != 1 || sk_X509_push(untrusted.get(), chain[0].get()) <= 0 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.front().get(), untrusted.get()) != 1)
    return false;
  // Must follow the init call, which sets up the verification parameters. Without a fixed time
  // OpenSSL would use the current clock, and the outcome would depend on the day the test runs.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at));
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  // The call can also return a negative value on an internal error, which would count as true
  // without the comparison to 1.
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(SeedCorpus, WritesRecordsThatReadStrictly) {
  tarnwheel::testing::TempDir tmp("devstack-ca");
  const auto dir = tmp.path() / "seeds";
  ASSERT_TRUE(devstack::ca::write_seed_corpus(dir));
  // A file that cannot be opened yields an empty text, which is not valid JSON, so the assertion
  // after the read fails.
  auto text = [&](const char* name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  auto issued = json::read<IssuedCertificate>(text("issued_certificate.json"));
  ASSERT_TRUE(issued);
  // Validated at the first second of the leaf's validity, so the intermediate and root must
  // already be valid then too.
  EXPECT_TRUE(openssl_accepts(*issued, issued->not_before));
  auto result = json::read<NativeResult>(text("native_result_issued.json"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.view(), "issued");
  ASSERT_TRUE(result->certificate);
  // The result must embed the very certificate of the first file, not a second one issued for the
  // same identity.
  EXPECT_EQ(*result->certificate, *issued);
  auto pending = json::read<NativeResult>(text("native_result_pending.json"));
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->certificate);
  auto started = json::read<NativeStarted>(text("native_started.json"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->transaction.size(), 43u);
  // Built from the configured enrollment URL and the record's own transaction, so the seed has to
  // follow the build settings and agree with itself.
  EXPECT_EQ(started->verification_uri.view(), std::string(tarnwheel::build::enroll_url) +
                                                  "/enroll/native/verify?transaction=" +
                                                  std::string(started->transaction.view()));
  // Ties the start of the enrollment to its outcome: both records must name the same public key.
  EXPECT_EQ(started->spki_digest, issued->spki_digest);
}

}  // namespace
}  // namespace router_identity::wire
