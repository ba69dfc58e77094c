/*
 * Checks the stored identity document on two levels: the bytes that decode and encode exchange,
 * and the rules that validate applies to the decoded records. The StateDocument suite builds one
 * full state up front; the table tests copy it or its text, change it in one small way and compare
 * the outcome with ok, invalid or rejected. A few cases plant two faults at once, to pin which
 * check comes first. The last two tests need no records and cover the time arithmetic, including
 * both ends of the 64-bit range.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "router_identity/store.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace router_identity::store {

namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

namespace {

using namespace router_identity::testing;
using tarnwheel::testing::TempDir;
using std::nullopt;
using Expect = std::optional<IdentityError>;

// An empty Expect means that validation must succeed, so a table's last column reads as an
// outcome.
constexpr auto ok = nullopt;
// Goes with a record that is malformed or breaks a rule of the document, such as a bad label, a
// damaged digest or a queue that is too long.
constexpr auto invalid = IdentityError::StateInvalid;
// Goes with parts that do not belong together, such as a key beside another key's certificate, and
// with a start answer that is not the expected one.
constexpr auto rejected = IdentityError::CertificateInvalid;

// Every record kind at once, with real keys and certificates. The document
// tests do not care that active and pending never coexist in practice.
class StateDocument : public ::testing::Test {
 protected:
  // Runs once for the suite, so its tests share the same keys and certificates. They must copy
  // *full_ before changing anything, or a later test would start from a damaged state.
  static void SetUpTestSuite() {
    const std::int64_t now = real_now();
    auto* s = new State;
    s->generation = 7;
    // Six days are 518400 seconds, less than the 604800 of renewal_window_seconds, so a renewal
    // beside this identity is plausible.
    s->active = new_active(now - 60, now + 6 * day);
    s->pending = new_pending(now, true);
    s->renewal = PendingRenewal{new_uuid(), new_key(), now};
    // The entry carries a renewal of its own, because one invariant case damages the key of a
    // revoked identity's renewal.
    s->revocations.push_back(RevokeTodo{new_active(now - 2 * day, now + 20 * day), PendingRenewal{new_uuid(), new_key(), now}});
    s->cancellations.push_back(new_pending(now - 100, true));
    s->last_error = SecretBuffer("CERT_SERVICE_UNAVAILABLE");
    full_ = s;
    // Valid from ten days ago until yesterday. A state holding it must still validate, since
    // expiry does not make a stored record wrong.
    expired_ = new ActiveIdentity(new_active(now - 10 * day, now - day));
  }
  static void TearDownTestSuite() {
    delete full_;
    delete expired_;
  }

  // Goes through json::write rather than encode, so the round-trip test can compare encode's
  // output with bytes that came from a different call.
  static std::string text() { return std::string(json::write(*full_).view()); }

  // Turns a failed opening into nullopt, so callers must assert on the result before using it. A
  // store is needed because validate is a member and checks certificates against the trust given
  // here.
  static std::optional<IdentityStore> open(const TempDir& dir) {
    auto store = IdentityStore::for_runtime(dir.path(), trust());
    if (!store) return nullopt;
    return std::move(*store);
  }

  // Owned by the suite: null before SetUpTestSuite and dangling after TearDownTestSuite, so
  // nothing outside the tests' own run may touch them.
  static inline State* full_ = nullptr;
  static inline ActiveIdentity* expired_ = nullptr;
};

// ASSERT_FALSE returns from this helper alone. That keeps error() from being read on a success,
// while the caller's loop goes on to its next case.
void expect_result(const std::expected<void, IdentityError>& got, Expect want) {
  if (want) {
    ASSERT_FALSE(got.has_value());
    // The codes are compared first for a readable message; the enum comparison after it would
    // still tell apart two errors that share a code.
    EXPECT_EQ(code(got.error()), code(*want));
    EXPECT_EQ(got.error(), *want);
  } else {
    EXPECT_TRUE(got.has_value()) << code(got.error());
  }
}

// Pins the exact bytes: key order, no white space, null for an absent record and [] for an empty
// queue. A change here changes what is written to disk.
TEST_F(StateDocument, EmptyStateIsWrittenCompactlyWithNulls) {
  auto bytes = encode(State{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->view(),
            R"({"schema_version":1,"generation":0,"active":null,"pending":null,"renewal":null,)"
            R"("revocations":[],"cancellations":[],"last_error":null})");
}

// Four keys are left out, the others come in reverse order, and there are spaces around the
// object. Decoding accepts all of this, so its strictness concerns names, types and values, not
// layout.
TEST_F(StateDocument, MissingOptionalKeysReadAsAbsent) {
  auto state = decode(R"( {"cancellations":[],"revocations":[],"generation":3,"schema_version":1} )");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->generation, 3u);
  EXPECT_FALSE(state->active || state->pending || state->renewal || state->last_error);
}

// Comparing values alone would miss a change in key order or number format, so the bytes are
// compared as well.
TEST_F(StateDocument, FullStateRoundTripsByteForByte) {
  const std::string first = text();
  auto state = decode(first);
  ASSERT_TRUE(state);
  EXPECT_TRUE(*state == *full_);
  auto again = encode(*state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), first);
}

// Edits the text of a valid document by search and replace, so that what surrounds the edit stays
// well formed and the refusal can be traced to it.
TEST_F(StateDocument, DecodingRefusesAnythingButTheExactDocument) {
  struct Case {
    const char* name;
    const char* find;
    const char* replace;
  };
  // 4294967296 is 2^32, one more than 32 bits can hold; a careless narrowing would turn it into 0.
  // The null case moves the old array under "x" so that the text is still JSON. The byte 0xfc is
  // not valid UTF-8 in that place. In the last case device_id is a known name, but not one that a
  // renewal has.
  static constexpr std::array cases{
      Case{"extra top-level key", R"({"schema_version":1,)", R"({"schema_version":1,"x":1,)"},
      Case{"extra nested key", R"("policy_epoch":1,)", R"("policy_epoch":1,"extra":true,)"},
      Case{"duplicate nested key", R"("policy_epoch":1,)", R"("policy_epoch":1,"policy_epoch":1,)"},
      Case{"generation as text", R"("generation":7)", R"("generation":"7")"},
      Case{"negative generation", R"("generation":7)", R"("generation":-1)"},
      Case{"generation as fraction", R"("generation":7)", R"("generation":7.0)"},
      Case{"schema_version beyond 32 bits", R"("schema_version":1)", R"("schema_version":4294967296)"},
      Case{"null for a required array", R"("revocations":[)", R"("revocations":null,"x":[)"},
      Case{"trailing text", R"("CERT_SERVICE_UNAVAILABLE"})", R"("CERT_SERVICE_UNAVAILABLE"}x)"},
      Case{"truncated", R"("CERT_SERVICE_UNAVAILABLE"})", R"("CERT_SERVICE_UNAVAILABLE")"},
      Case{"label not UTF-8", "Büro", "B\xfcro"},
      Case{"key in the wrong record", R"("renewal":{"operation_id")", R"("renewal":{"device_id")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = text();
    const auto at = bytes.find(c.find);
    // Without this, a pattern that no longer occurs in the document would leave the case testing
    // nothing.
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, std::string_view(c.find).size(), c.replace);
    auto state = decode(bytes);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), invalid);
  }
}

// Trailing spaces change the length but not the content, so the two decodes differ only in size:
// exactly max_state_bytes passes and one byte more does not.
TEST_F(StateDocument, SizeLimitHoldsOnReadAndWrite) {
  std::string bytes = text();
  // This pads only while the full document is shorter than the limit; a longer one would be cut
  // here and fail to decode.
  bytes.resize(max_state_bytes, ' ');
  EXPECT_TRUE(decode(bytes));
  bytes.push_back(' ');
  auto over = decode(bytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), invalid);

  // The error text alone is as long as the limit, so the keys and brackets around it push the
  // document over.
  State big;
  big.last_error = SecretBuffer(std::string(max_state_bytes, 'x'));
  auto written = encode(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), invalid);
}

// Runs validate on a changed copy of the full state. The last three cases combine two faults whose
// errors differ, so the returned error tells which check ran first: a mismatched active key gives
// rejected even though the empty pending label would give invalid.
TEST_F(StateDocument, InvariantsAreCheckedInOrder) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers, which lets the table
    // be constexpr. A case that needs a local variable would not fit here.
    void (*mutate)(State&);
    Expect want;
  };
  // Digests such as 64 zeros have the right length and alphabet, so they fail only by not matching
  // their key. Adding 1 to not_after leaves a plausible time that the certificate itself
  // contradicts.
  static constexpr std::array cases{
      Case{"valid", [](State&) {}, ok},
      Case{"schema_version 2", [](State& s) { s.schema_version = 2; }, invalid},
      Case{"schema_version 0", [](State& s) { s.schema_version = 0; }, invalid},
      Case{"33 revocations",
           [](State& s) { s.revocations.resize(max_queue + 1, s.revocations.front()); }, invalid},
      Case{"33 cancellations",
           [](State& s) { s.cancellations.resize(max_queue + 1, s.cancellations.front()); }, invalid},
      Case{"full queues", [](State& s) {
             // Fills the queue with copies of one entry. The case must pass, so the limit itself
             // is allowed and duplicates within a queue are not an error.
             s.revocations.resize(max_queue, s.revocations.front());
             s.cancellations.resize(max_queue, s.cancellations.front());
           }, ok},
      Case{"last_error not a code", [](State& s) { s.last_error = SecretBuffer("OK"); }, invalid},
      Case{"last_error in lower case", [](State& s) { s.last_error = SecretBuffer("identity_busy"); }, invalid},
      Case{"last_error empty", [](State& s) { s.last_error = SecretBuffer(""); }, invalid},
      Case{"active key of another identity", [](State& s) { s.active->key = s.pending->key; }, rejected},
      Case{"active key damaged", [](State& s) { s.active->key.csr_digest = SecretBuffer(std::string(64, '0')); },
           invalid},
      Case{"active record disagrees with its leaf", [](State& s) { s.active->certificate.not_after += 1; },
           rejected},
      Case{"active certificate expired", [](State& s) { s.active = *expired_; s.renewal.reset(); }, ok},
      Case{"pending label with a tab", [](State& s) { s.pending->device_label = SecretBuffer("a\tb"); }, invalid},
      Case{"pending start answer altered", [](State& s) { s.pending->started->expires_in = 900; }, rejected},
      Case{"renewal without active", [](State& s) { s.active.reset(); }, invalid},
      Case{"renewal operation id of version 1",
           [](State& s) { s.renewal->operation_id = SecretBuffer("5f0a6a7e-2a3b-11ee-be56-0242ac120002"); }, invalid},
      Case{"renewal reuses the active key", [](State& s) { s.renewal->key = s.active->key; }, invalid},
      Case{"renewal key damaged", [](State& s) { s.renewal->key.spki_digest = SecretBuffer(std::string(64, 'A')); },
           invalid},
      Case{"revoked identity with another key",
           [](State& s) { s.revocations.front().active.key = s.renewal->key; }, rejected},
      Case{"revoked identity's renewal key damaged",
           [](State& s) { s.revocations.front().renewal->key.csr_pem.append("junk"); }, invalid},
      Case{"cancellation of another device kind",
           [](State& s) { s.cancellations.front().device_kind = SecretBuffer("Desktop"); }, invalid},
      // The first failing invariant decides.
      Case{"schema before certificates", [](State& s) { s.schema_version = 2; s.active->key = s.pending->key; },
           invalid},
      Case{"active before pending",
           [](State& s) { s.active->key = s.pending->key; s.pending->device_label = SecretBuffer(""); }, rejected},
      Case{"pending before cancellations",
           [](State& s) { s.pending->started->interval = 6; s.cancellations.front().device_label = SecretBuffer(""); },
           rejected},
  };
  // The directory serves only to open a store; validate works on the State it is handed and no
  // document is put on disk.
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    State state = *full_;
    c.mutate(state);
    expect_result(store->validate(state), c.want);
  }
}

// last_error holds the text that code() gives for an error. The list is written by hand, so an
// error added to the enum is covered only once it is named here.
TEST_F(StateDocument, AcceptsEachStorableErrorCode) {
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store);
  for (auto e : {IdentityError::StorageUnavailable, IdentityError::StateInvalid, IdentityError::Busy,
                 IdentityError::OperationConflict, IdentityError::CertificateInvalid,
                 IdentityError::ServiceUnavailable, IdentityError::ReauthRequired, IdentityError::CertificateRejected}) {
    SCOPED_TRACE(code(e));
    State state = *full_;
    state.last_error = SecretBuffer(code(e));
    expect_result(store->validate(state), ok);
  }
}

// PendingIdentity::validate is static and takes no trust, so a login can be checked before a store
// or a certificate is involved.
TEST_F(StateDocument, PendingIdentityChecks) {
  struct Case {
    const char* name;
    void (*mutate)(PendingIdentity&);
    Expect want;
  };
  // The label limit counts bytes: 128 pass, 129 do not. The bytes c2 85 are U+0085, a control
  // character, while c2 a0 is U+00A0, just past the controls that end at U+009F. The bytes c0 80
  // spell NUL in two bytes and ed a0 80 spell U+D800; UTF-8 allows neither. A verifier is 32 bytes
  // in base64url: 256 bits are 42 characters of 6 bits and one that carries the last 4, hence 43.
  static constexpr std::array cases{
      Case{"valid", [](PendingIdentity&) {}, ok},
      Case{"label of 128 bytes", [](PendingIdentity& p) { p.device_label = SecretBuffer(std::string(128, 'a')); }, ok},
      Case{"label with a four-byte character", [](PendingIdentity& p) { p.device_label = SecretBuffer("pc \xf0\x9f\x92\xbb"); }, ok},
      Case{"empty label", [](PendingIdentity& p) { p.device_label = SecretBuffer(""); }, invalid},
      Case{"label of 129 bytes", [](PendingIdentity& p) { p.device_label = SecretBuffer(std::string(129, 'a')); }, invalid},
      Case{"label with a tab", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\tb"); }, invalid},
      Case{"label with DEL", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\x7f"); }, invalid},
      Case{"label with U+0085", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\xc2\x85"); }, invalid},
      Case{"label with U+00A0", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\xc2\xa0"); }, ok},
      Case{"label not UTF-8", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\xff"); }, invalid},
      Case{"label cut inside a character", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\xc3"); }, invalid},
      Case{"label with an overlong NUL", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\xc0\x80"); }, invalid},
      Case{"label with a surrogate", [](PendingIdentity& p) { p.device_label = SecretBuffer("a\xed\xa0\x80"); }, invalid},
      Case{"kind in other case", [](PendingIdentity& p) { p.device_kind = SecretBuffer("Linux_cli"); }, invalid},
      Case{"kind in upper case", [](PendingIdentity& p) { p.device_kind = SecretBuffer("DESKTOP"); }, invalid},
      Case{"kind desktop", [](PendingIdentity& p) { p.device_kind = SecretBuffer("desktop"); }, ok},
      Case{"device id not a UUID", [](PendingIdentity& p) { p.device_id = SecretBuffer("device-1"); }, invalid},
      Case{"device id of version 1",
           [](PendingIdentity& p) { p.device_id = SecretBuffer("5f0a6a7e-2a3b-11ee-be56-0242ac120002"); }, invalid},
      Case{"verifier of 42 characters", [](PendingIdentity& p) { p.verifier.resize(42); }, invalid},
      Case{"verifier of 44 characters", [](PendingIdentity& p) { p.verifier.push_back('A'); }, invalid},
      Case{"verifier with standard alphabet", [](PendingIdentity& p) { p.verifier.data()[0] = '+'; }, invalid},
      // The last character of 32 bytes carries 4 bits and 2 zero bits: "B" sets one of those.
      Case{"verifier not canonical", [](PendingIdentity& p) { p.verifier.data()[42] = 'B'; }, invalid},
      Case{"key damaged", [](PendingIdentity& p) { p.key.spki_digest = SecretBuffer(std::string(64, 'A')); }, invalid},
      Case{"start answer for another key", [](PendingIdentity& p) { p.started->spki_digest = SecretBuffer(std::string(64, 'a')); },
           rejected},
  };
  // The copied login has a start answer, which the last case relies on when it writes through
  // p.started.
  const PendingIdentity base = *full_->pending;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingIdentity pending = base;
    c.mutate(pending);
    expect_result(PendingIdentity::validate(pending), c.want);
  }
}

// Here even a purely malformed field gives rejected, unlike in the login's own fields, because the
// answer comes from the service.
TEST_F(StateDocument, StartAnswerChecks) {
  struct Case {
    const char* name;
    void (*mutate)(wire::NativeStarted&);
    Expect want;
  };
  // The edge case shows that A, Z, 2 and 7 are accepted, while a 1 is refused. Replacing the
  // hyphen by 0 keeps the code at nine characters, so its length cannot be the reason. XOR with
  // 0x20 flips a single bit, which in a letter changes only its case.
  static constexpr std::array cases{
      Case{"valid", [](wire::NativeStarted&) {}, ok},
      Case{"expires_in 900", [](wire::NativeStarted& s) { s.expires_in = 900; }, rejected},
      Case{"interval 10", [](wire::NativeStarted& s) { s.interval = 10; }, rejected},
      Case{"version 2", [](wire::NativeStarted& s) { s.version = SecretBuffer("2"); }, rejected},
      Case{"other key", [](wire::NativeStarted& s) { s.spki_digest = SecretBuffer(std::string(64, 'b')); }, rejected},
      Case{"short code in lower case", [](wire::NativeStarted& s) { s.short_code = SecretBuffer("wx2y-7ab3"); }, rejected},
      Case{"short code with 1", [](wire::NativeStarted& s) { s.short_code = SecretBuffer("WX1Y-7AB3"); }, rejected},
      Case{"short code without hyphen", [](wire::NativeStarted& s) { s.short_code = SecretBuffer("WX2Y07AB3"); }, rejected},
      Case{"short code too long", [](wire::NativeStarted& s) { s.short_code = SecretBuffer("WX2Y-7AB33"); }, rejected},
      Case{"short code of edge letters", [](wire::NativeStarted& s) { s.short_code = SecretBuffer("AZ27-ZA72"); }, ok},
      Case{"transaction shortened", [](wire::NativeStarted& s) { s.transaction.resize(42); }, rejected},
      Case{"uri with a trailing slash", [](wire::NativeStarted& s) { s.verification_uri.push_back('/'); }, rejected},
      Case{"uri over http", [](wire::NativeStarted& s) {
             // In a URI that begins with https, index 4 is the "s", so erasing it leaves http and
             // nothing else changes.
             std::string uri(s.verification_uri.view());
             uri.erase(4, 1);
             s.verification_uri = SecretBuffer(uri);
           }, rejected},
      Case{"uri with one byte changed", [](wire::NativeStarted& s) { s.verification_uri.data()[10] ^= 0x20; },
           rejected},
      Case{"uri for another transaction", [](wire::NativeStarted& s) {
             // The URI ends with the transaction, so this names another one. "A" is 0 and "Q" is
             // 16 in base64url; both leave the two spare low bits zero, so the altered text is
             // still canonical. Choosing by the present last character makes sure that it really
             // changes.
             s.verification_uri.data()[s.verification_uri.size() - 1] =
                 s.transaction.view().back() == 'A' ? 'Q' : 'A';
           }, rejected},
  };
  const wire::NativeStarted base = *full_->pending->started;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::NativeStarted started = base;
    c.mutate(started);
    expect_result(PendingIdentity::validate_started(full_->pending->key.spki_digest, started), c.want);
  }
}

// Computes the S256 challenge a second time with OpenSSL, so that request() is measured against
// the standard and not against its own helper.
TEST_F(StateDocument, LoginStartMessageCarriesTheChallengeOfTheVerifier) {
  const PendingIdentity& pending = *full_->pending;
  const auto start = pending.request();

  unsigned char hash[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's characters as they are sent, not the 32 bytes they encode.
  SHA256(pending.verifier.bytes(), pending.verifier.size(), hash);
  unsigned char b64[64] = {};
  // 32 bytes become 44 characters, the last of them "=", and the returned length leaves out the
  // closing NUL. Dropping the padding gives the 43 characters expected below.
  const int n = EVP_EncodeBlock(b64, hash, sizeof hash);
  std::string expected(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  while (!expected.empty() && expected.back() == '=') expected.pop_back();
  // Base64url differs from the standard alphabet in two characters: "-" for "+" and "_" for "/".
  for (char& c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;

  EXPECT_EQ(start.challenge.view(), expected);
  EXPECT_EQ(start.challenge.size(), 43u);
  EXPECT_EQ(start.challenge_method.view(), "S256");
  EXPECT_EQ(start.version.view(), "1");
  EXPECT_EQ(start.csr_pem, pending.key.csr_pem);
  EXPECT_EQ(start.device_id, pending.device_id);
  EXPECT_EQ(start.device_kind, pending.device_kind);
  EXPECT_EQ(start.device_label, pending.device_label);
}

// The time at which a stored certificate is judged depends on its own dates and not on the clock,
// which is why an expired one still loads.
TEST(StoredCheckTime, StaysInsideTheValidityAndSaturates) {
  struct Case {
    std::int64_t not_before, not_after, want;
  };
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // The result is the last second before not_after, but no earlier than not_before: 100..200 gives
  // 199, and 100..100 gives 100 instead of 99. With not_after at the minimum, subtracting 1 would
  // overflow, so that must be caught before the subtraction.
  static constexpr std::array cases{
      Case{100, 200, 199},
      Case{100, 100, 100},
      Case{300, 200, 300},
      Case{min, min, min},
      Case{-5, min, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.not_before << ".." << c.not_after);
    wire::IssuedCertificate certificate;
    certificate.not_before = c.not_before;
    certificate.not_after = c.not_after;
    EXPECT_EQ(stored_check_time(certificate), c.want);
  }
}

// Deadlines are stored times plus fixed spans; a stored time at either end
// of the range must stay there rather than wrap to the other end.
TEST(SaturatingAdd, HoldsAtBothEndsOfTheRange) {
  struct Case {
    std::int64_t a, b, want;
  };
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // The window is 604800 seconds, so 1800000000 becomes 1800604800. max - 1 plus 1 reaches the end
  // exactly, while max - 10 plus the window is clamped to it. Opposite ends cannot overflow: max +
  // min is -1, as min is -max - 1. Signed overflow is undefined in C++, so the function has to
  // test before it adds.
  static constexpr std::array cases{
      Case{1'800'000'000, renewal_window_seconds, 1'800'604'800},
      Case{-5, 3, -2},
      Case{max - 1, 1, max},
      Case{max, 1, max},
      Case{max - 10, renewal_window_seconds, max},
      Case{max, max, max},
      Case{min + 1, -1, min},
      Case{min, -1, min},
      Case{min + 10, -renewal_window_seconds, min},
      Case{min, min, min},
      Case{max, min, -1},
      Case{min, max, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(saturating_add(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace router_identity::store
