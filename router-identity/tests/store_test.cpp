/*
 * Runs IdentityStore against a real directory: login, renewal, retiring, and its handling of files
 * that are damaged, replaced or written by another process. The Store fixture opens a store in a
 * fresh directory for each test and looks at state.json both through the store and directly. A
 * login goes from begin_login through an optional record_started to activate_login, and a renewal
 * from begin_renewal to activate_renewal; the later calls must present the generation that the
 * first one returned. Tests of refusals compare the file before and after, to show that nothing
 * was written. Times are passed in as arguments, so expiry is tested without waiting.
 */
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "router_identity/platform.hpp"
#include "router_identity/store.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace router_identity::store {

namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

namespace {

namespace fs = std::filesystem;
using namespace router_identity::testing;
using tarnwheel::testing::TempDir;
using Result = std::expected<void, IdentityError>;

// Drops the value and keeps the error, so that operations with different return types fit
// expect_error and a single table of operations.
template <class T>
[[nodiscard]] Result as_void(const std::expected<T, IdentityError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The ASSERT ends only this helper, before error() could be read on a success; the calling test
// continues.
void expect_error(const Result& got, IdentityError want) {
  ASSERT_FALSE(got.has_value()) << "expected " << code(want);
  EXPECT_EQ(got.error(), want) << code(got.error()) << " instead of " << code(want);
}

// Tells whether the file was written even when its content came out the same. A new file renamed
// into place shows in the inode, a rewrite in place in the modification time. Two zeros stand for
// a missing file.
struct FileId {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Gives each test its own directory, store and fixed time. Helpers that return a value use EXPECT,
// because the ASSERT macros work only in functions returning void.
class Store : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so store() can rely on store_ being
  // set.
  void SetUp() override {
    now_ = real_now();
    auto opened = IdentityStore::for_runtime(dir_.path(), trust());
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
  }

  [[nodiscard]] const IdentityStore& store() const { return *store_; }
  // Built from the store's own dir() and not from dir_, so the tests look wherever the store keeps
  // its files.
  [[nodiscard]] fs::path state_path() const { return store_->dir() / "state.json"; }

  // The document's bytes as they are on disk; empty when there is no file.
  [[nodiscard]] std::string bytes() const {
    std::ifstream in(state_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Uses lstat, so a symbolic link put in the document's place is identified itself and not by its
  // target.
  [[nodiscard]] FileId file_id() const {
    struct stat st {};
    if (::lstat(state_path().c_str(), &st) != 0) return {};
    // Joins seconds and nanoseconds into one number: 2 s and 5 ns become 2000000005.
    return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

  // Writes past the store, without its lock. An existing file is truncated and keeps its inode,
  // which is what the tests of rewrites in place depend on.
  void put_bytes(std::string_view text) const {
    std::ofstream out(state_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the text, so that the next reader sees the whole of it.
    out.close();
    // The mode of a newly created file depends on the umask. The store refuses a document that
    // others can read, and that refusal would hide the damage a test meant to cause.
    fs::permissions(state_path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  // A failed read marks the test as failed and yields an empty State, so callers that go on to
  // dereference a record should assert that it is there.
  [[nodiscard]] State state() const {
    auto loaded = store_->read();
    EXPECT_TRUE(loaded) << code(loaded.error());
    return loaded ? std::move(*loaded) : State{};
  }

  // A login that reaches the active state with a certificate valid from
  // not_before to not_after, activated at `at`. Returns the generation.
  std::uint64_t login(std::int64_t not_before, std::int64_t not_after, std::int64_t at) {
    // The first login in an empty store gets generation 1, so the 0 returned on failure cannot be
    // mistaken for a real one.
    auto begun = store_->begin_login("linux_cli", "test laptop", at);
    EXPECT_TRUE(begun);
    if (!begun) return 0;
    // The answer must name the digest of this login's key; one made for another key would be
    // refused.
    EXPECT_TRUE(store_->record_started(begun->generation, started_for(begun->pending.key.spki_digest)));
    const auto certificate =
        issue(begun->pending.key, identity_for(begun->pending.device_id), not_before, not_after);
    auto activated = store_->activate_login(begun->generation, certificate, at);
    EXPECT_TRUE(activated) << code(activated.error());
    // Activation leaves the generation alone, so the number from begin_login is still the current
    // one for the calls that follow.
    return begun->generation;
  }

  // Six days of validity lie inside the seven-day renewal window, so a test can call
  // begin_renewal(now_) directly after this.
  std::uint64_t login() { return login(now_ - 60, now_ + 6 * day, now_); }

  // Declared before store_ and therefore destroyed after it, so the directory outlives the store
  // that uses it.
  TempDir dir_;
  std::optional<IdentityStore> store_;
  // Read once in SetUp. Offsets such as now_ - 60 stay consistent however long the test takes.
  std::int64_t now_ = 0;
};

// A missing document is a normal state and not an error: reading gives the defaults, and neither a
// read nor a change that alters nothing creates the file.
TEST_F(Store, MissingDocumentIsTheEmptyStateAndStaysMissing) {
  struct stat st {};
  ASSERT_EQ(::lstat(store().dir().c_str(), &st), 0);
  // Opening the store is enough to create the private directory; nothing has been written at this
  // point.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const State empty = state();
  EXPECT_EQ(empty.schema_version, 1u);
  EXPECT_EQ(empty.generation, 0u);
  EXPECT_FALSE(empty.active || empty.pending || empty.renewal || empty.last_error);
  EXPECT_TRUE(empty.revocations.empty() && empty.cancellations.empty());

  auto snapshot = store().snapshot(now_);
  ASSERT_TRUE(snapshot);
  // There are two layers to a snapshot: the outer one says that reading worked, the inner one,
  // empty here, that there is no identity.
  EXPECT_FALSE(*snapshot);
  // The transaction succeeds, but its result equals what was loaded, so it writes nothing.
  EXPECT_TRUE(store().change([](State&) -> Result { return {}; }));
  EXPECT_FALSE(fs::exists(state_path()));
}

// Follows one login through its whole path. The generation moves once, at the beginning, and is
// still 1 when the identity is active.
TEST_F(Store, LoginRunsFromBeginToActive) {
  auto begun = store().begin_login("desktop", "Büro laptop", now_);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->generation, 1u);
  EXPECT_EQ(begun->pending.device_kind.view(), "desktop");
  EXPECT_EQ(begun->pending.device_label.view(), "Büro laptop");
  EXPECT_EQ(begun->pending.created_at, now_);
  EXPECT_FALSE(begun->pending.started);
  EXPECT_TRUE(crypto::is_uuid_v4(begun->pending.device_id));
  // A login is valid before the service has answered, so a missing start answer must not count as
  // a fault.
  EXPECT_TRUE(PendingIdentity::validate(begun->pending));
  // The caller gets the very record that was stored, so it can build its request without reading
  // again.
  EXPECT_TRUE(state().pending == begun->pending);

  struct stat st {};
  ASSERT_EQ(::lstat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto started = started_for(begun->pending.key.spki_digest);
  ASSERT_TRUE(store().record_started(begun->generation, started));
  EXPECT_TRUE(state().pending->started == started);

  const auto certificate = issue(begun->pending.key, identity_for(begun->pending.device_id), now_ - 60, now_ + day);
  ASSERT_TRUE(store().activate_login(begun->generation, certificate, now_));
  const State active = state();
  EXPECT_EQ(active.generation, 1u);
  EXPECT_FALSE(active.pending);
  ASSERT_TRUE(active.active);
  // The key made in begin_login becomes the active key; activation adds the certificate and
  // creates no new key.
  EXPECT_TRUE(active.active->key == begun->pending.key);
  EXPECT_TRUE(active.active->certificate == certificate);

  auto snapshot = store().snapshot(now_);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->generation, 1u);
  EXPECT_TRUE(*(*snapshot)->active == *active.active);
}

// Kind and label are checked before the lock is taken, so a typing error costs no transaction and
// leaves no trace in the directory.
TEST_F(Store, BeginLoginRefusesBadInputBeforeAnyTransaction) {
  struct Case {
    const char* kind;
    const char* label;
  };
  // The bytes c2 9f are U+009F, the last of the control characters, and ff fe is not UTF-8. Kinds
  // are compared with case, so DESKTOP is not desktop.
  static constexpr std::array cases{
      Case{"linux_cli", ""},          Case{"linux_cli", "a\tb"},      Case{"Linux_cli", "laptop"},
      Case{"DESKTOP", "laptop"},      Case{"linux_cli", "a\xc2\x9f"}, Case{"linux_cli", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " / " << c.label);
    expect_error(as_void(store().begin_login(c.kind, c.label, now_)), IdentityError::StateInvalid);
  }
  // 129 bytes are one too many; the call at the end of the test shows that 128 are accepted.
  expect_error(as_void(store().begin_login("linux_cli", std::string(129, 'x'), now_)), IdentityError::StateInvalid);
  // No transaction ran: even the lock file was never created.
  EXPECT_FALSE(fs::exists(store().dir() / "identity.lock"));
  EXPECT_TRUE(store().begin_login("linux_cli", std::string(128, 'x'), now_));
}

// A start answer can be recorded again for the same transaction, but a different transaction, a
// stale generation or a missing login gives OperationConflict.
TEST_F(Store, RecordStartedRules) {
  auto begun = store().begin_login("linux_cli", "laptop", now_);
  ASSERT_TRUE(begun);
  const auto started = started_for(begun->pending.key.spki_digest);
  auto too_long = started;
  too_long.expires_in = 900;
  expect_error(store().record_started(begun->generation, too_long), IdentityError::CertificateInvalid);
  // The answer itself is good here, so the generation alone causes the refusal.
  expect_error(store().record_started(begun->generation + 1, started), IdentityError::OperationConflict);

  ASSERT_TRUE(store().record_started(begun->generation, started));
  // The transaction identifies the answer: with the same one, the newer answer replaces the stored
  // one, here with another short code.
  auto same_transaction = started;
  same_transaction.short_code = "ZZZZ-2222";
  ASSERT_TRUE(store().record_started(begun->generation, same_transaction));
  EXPECT_TRUE(state().pending->started == same_transaction);

  const std::string before = bytes();
  // started_for draws a new transaction, so this answer belongs to a different attempt and must
  // not overwrite the recorded one.
  expect_error(store().record_started(begun->generation, started_for(begun->pending.key.spki_digest)),
               IdentityError::OperationConflict);
  EXPECT_EQ(bytes(), before);

  // disable_local drops the login and raises the generation by one. The next call therefore
  // presents the current generation and still fails, because no login is pending.
  ASSERT_TRUE(store().disable_local());
  expect_error(store().record_started(begun->generation + 1, started), IdentityError::OperationConflict);
}

// Offers certificates that are wrong in one respect each, then a good one, to show that a refusal
// leaves the pending login usable.
TEST_F(Store, ActivateLoginRefusesWhatDoesNotFit) {
  auto begun = store().begin_login("linux_cli", "laptop", now_);
  ASSERT_TRUE(begun);
  const auto& pending = begun->pending;
  const auto me = identity_for(pending.device_id);
  const DeviceKey other_key = new_key();
  struct Case {
    const char* name;
    std::uint64_t generation;
    wire::IssuedCertificate certificate;
    IdentityError want;
  };
  // The certificates are issued up front for the same login. With generation 1, the stale one is
  // 0; its certificate is good, so only the number can be at fault.
  const std::vector<Case> cases{
      {"stale generation", begun->generation - 1, issue(pending.key, me, now_ - 60, now_ + day),
       IdentityError::OperationConflict},
      {"another device", begun->generation, issue(pending.key, identity_for(new_uuid()), now_ - 60, now_ + day),
       IdentityError::CertificateInvalid},
      {"another key", begun->generation, issue(other_key, me, now_ - 60, now_ + day),
       IdentityError::CertificateInvalid},
      {"expired", begun->generation, issue(pending.key, me, now_ - 10 * day, now_ - day),
       IdentityError::CertificateInvalid},
      {"not yet valid", begun->generation, issue(pending.key, me, now_ + 60, now_ + day),
       IdentityError::CertificateInvalid},
      {"server purpose", begun->generation,
       issue(pending.key, me, now_ - 60, now_ + day, devstack::ca::Defect::LeafServerAuth),
       IdentityError::CertificateInvalid},
  };
  const std::string before = bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(store().activate_login(c.generation, c.certificate, now_), c.want);
  }
  // Unchanged bytes mean that the login with its key is still stored, so the service's correct
  // answer can still be accepted.
  EXPECT_EQ(bytes(), before);

  // A recorded start answer is not required.
  ASSERT_TRUE(store().activate_login(begun->generation, issue(pending.key, me, now_ - 60, now_ + day), now_));
  // The generation has not moved, but the login was used up by the first activation, so repeating
  // the call is a conflict.
  expect_error(store().activate_login(begun->generation, issue(pending.key, me, now_ - 60, now_ + day), now_),
               IdentityError::OperationConflict);
}

// Starting a login puts what it displaces into a queue: an active identity into revocations
// together with its renewal, a started login into cancellations. The service can then still be
// told about them.
TEST_F(Store, BeginLoginRetiresWhatWasThere) {
  const auto first = login();
  auto renewal = store().begin_renewal(now_);
  ASSERT_TRUE(renewal);
  // Sets last_error, so that the test can see the new login clear it.
  ASSERT_TRUE(store().certificate_feedback(first, renewal->active.certificate.serial, true));

  auto second = store().begin_login("linux_cli", "laptop", now_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, first + 1);
  State s = state();
  EXPECT_FALSE(s.active || s.renewal || s.last_error);
  // The identity and its renewal share one entry. The renewal may already have led to a
  // certificate, so its key and operation id must not be lost.
  ASSERT_EQ(s.revocations.size(), 1u);
  EXPECT_TRUE(s.revocations[0].active == renewal->active);
  EXPECT_TRUE(s.revocations[0].renewal == renewal->renewal);

  // Recording the answer is what makes this login worth cancelling when the third one displaces
  // it.
  ASSERT_TRUE(store().record_started(second->generation, started_for(second->pending.key.spki_digest)));
  auto third = store().begin_login("linux_cli", "laptop", now_);
  ASSERT_TRUE(third);
  s = state();
  ASSERT_EQ(s.cancellations.size(), 1u);
  EXPECT_EQ(s.cancellations[0].device_id, second->pending.device_id);
  EXPECT_TRUE(s.cancellations[0].started);

  // A login the service never heard of is dropped.
  auto fourth = store().begin_login("linux_cli", "laptop", now_);
  ASSERT_TRUE(fourth);
  s = state();
  // Three logins began after the first, hence + 3. The third never recorded an answer, so it added
  // nothing to the cancellations.
  EXPECT_EQ(s.generation, first + 3);
  EXPECT_EQ(s.cancellations.size(), 1u);
  EXPECT_EQ(s.revocations.size(), 1u);
  EXPECT_EQ(s.pending->device_id, fourth->pending.device_id);
}

// No operation writes a document with both an active identity and a login in
// progress, but one may exist; the login's certificate must not silently
// drop the identity it replaces.
TEST_F(Store, ActivateLoginRetiresAnActiveIdentityItFindsBesideThePendingLogin) {
  // Runs twice because the renewal has to move into the queue with its identity, or be absent
  // there if none was begun.
  for (const bool renewing : {false, true}) {
    SCOPED_TRACE(renewing ? "with a renewal in progress" : "without a renewal");
    // Starts the second round from an empty state. In the first round there is no file, and
    // fs::remove then just returns false.
    fs::remove(state_path());
    const auto generation = login();
    std::optional<PendingRenewal> renewal;
    if (renewing) {
      auto begun = store().begin_renewal(now_);
      ASSERT_TRUE(begun);
      renewal = begun->renewal;
    }
    const PendingIdentity pending = new_pending(now_, true);
    // Goes through change because begin_login would move the active identity out first and the two
    // records would never meet.
    ASSERT_TRUE(store().change([&](State& s) -> Result {
      s.pending = pending;
      return {};
    }));
    const State before = state();
    ASSERT_TRUE(before.active && before.pending);

    const auto certificate = issue(pending.key, identity_for(pending.device_id), now_ - 60, now_ + day);
    // The document has a single generation, so the one from login() is also right for the login
    // that was placed by hand.
    ASSERT_TRUE(store().activate_login(generation, certificate, now_));
    const State after = state();
    EXPECT_EQ(after.generation, generation);
    ASSERT_TRUE(after.active);
    EXPECT_TRUE(after.active->certificate == certificate);
    EXPECT_FALSE(after.pending || after.renewal);
    ASSERT_EQ(after.revocations.size(), 1u);
    EXPECT_TRUE(after.revocations[0].active == *before.active);
    // Without a renewal both sides are empty optionals, and those compare equal.
    EXPECT_TRUE(after.revocations[0].renewal == renewal);
  }
}

// With no free place in the queue, activation has to fail as a whole. Going on would drop an
// identity that was never revoked.
TEST_F(Store, ActivateLoginIsBusyWhenTheIdentityItReplacesHasNoRoomInTheQueue) {
  const auto generation = login();
  const PendingIdentity pending = new_pending(now_, true);
  ASSERT_TRUE(store().change([&](State& s) -> Result {
    // Copies of the active identity are enough to fill the queue, since validation allows equal
    // entries.
    s.revocations.assign(max_queue, RevokeTodo{*s.active, std::nullopt});
    s.pending = pending;
    return {};
  }));
  const std::string before = bytes();
  const auto certificate = issue(pending.key, identity_for(pending.device_id), now_ - 60, now_ + day);
  expect_error(store().activate_login(generation, certificate, now_), IdentityError::Busy);
  EXPECT_TRUE(bytes() == before) << "the document was rewritten";
}

// Disabling works locally: the identity moves to the revocation queue, the error is cleared and
// the generation goes up.
TEST_F(Store, DisableLocalRetiresAndMovesTheGeneration) {
  const auto generation = login();
  // auto copies the serial out of the temporary State; a reference would dangle once this
  // statement ends.
  const auto serial = state().active->certificate.serial;
  ASSERT_TRUE(store().certificate_feedback(generation, serial, true));

  auto disabled = store().disable_local();
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, generation + 1);
  const State s = state();
  EXPECT_FALSE(s.active || s.pending || s.last_error);
  ASSERT_EQ(s.revocations.size(), 1u);
  EXPECT_FALSE(s.revocations[0].renewal);
  auto snapshot = store().snapshot(now_);
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(*snapshot);
  // A late answer about the old certificate carries the old generation and so cannot mark whatever
  // comes after.
  expect_error(store().certificate_feedback(generation, serial, false), IdentityError::OperationConflict);

  // With nothing to retire only the generation moves.
  EXPECT_EQ(store().disable_local().value_or(0), generation + 2);
}

// Both operations need a free place for what they retire. They report Busy before writing, so a
// full queue never leaves a state that is half changed.
TEST_F(Store, FullQueuesMakeRetiringBusy) {
  login();
  ASSERT_TRUE(store().change([](State& s) -> Result {
    s.revocations.assign(max_queue, RevokeTodo{*s.active, std::nullopt});
    return {};
  }));
  const std::string before = bytes();
  expect_error(as_void(store().begin_login("linux_cli", "laptop", now_)), IdentityError::Busy);
  expect_error(as_void(store().disable_local()), IdentityError::Busy);
  EXPECT_EQ(bytes(), before);

  // Once there is no active identity the full revocation queue is no obstacle,
  // but a full cancellation queue is, for a started login.
  ASSERT_TRUE(store().change([](State& s) -> Result {
    // The document stays valid because login() began no renewal; a renewal without an active
    // identity would be refused.
    s.active.reset();
    return {};
  }));
  auto begun = store().begin_login("linux_cli", "laptop", now_);
  ASSERT_TRUE(begun);
  // Only a login with a recorded answer needs a place among the cancellations; without this step
  // it would simply be dropped.
  ASSERT_TRUE(store().record_started(begun->generation, started_for(begun->pending.key.spki_digest)));
  ASSERT_TRUE(store().change([](State& s) -> Result {
    s.cancellations.assign(max_queue, *s.pending);
    return {};
  }));
  const std::string full = bytes();
  expect_error(as_void(store().begin_login("linux_cli", "laptop", now_)), IdentityError::Busy);
  expect_error(as_void(store().disable_local()), IdentityError::Busy);
  EXPECT_EQ(bytes(), full);
}

// At the largest 64-bit value, one more step would wrap to 0 and old generations could match
// again. The three operations that raise the number must refuse instead.
TEST_F(Store, GenerationNeverWraps) {
  login();
  auto renewal = store().begin_renewal(now_);
  ASSERT_TRUE(renewal);
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(store().change([](State& s) -> Result {
    s.generation = top;
    return {};
  }));
  const std::string before = bytes();
  // This certificate would be accepted at a lower generation, so the counter is the only obstacle
  // to activating it.
  const auto renewed = issue(renewal->renewal.key, renewal->active.certificate.identity, now_ - 60, now_ + 7 * day);
  expect_error(as_void(store().begin_login("linux_cli", "laptop", now_)), IdentityError::StateInvalid);
  expect_error(as_void(store().disable_local()), IdentityError::StateInvalid);
  // top is the current generation, so the call passes the check for staleness and fails on the
  // increment.
  expect_error(store().activate_renewal(top, renewal->renewal.operation_id, renewed, now_), IdentityError::StateInvalid);
  EXPECT_EQ(bytes(), before);
}

// Covers both edges of the window and times outside it. Too early is OperationConflict, since
// waiting helps; no identity or an expired one is ReauthRequired, since only a new login helps.
TEST_F(Store, RenewalBeginsOnlyInTheLastSevenDays) {
  expect_error(as_void(store().begin_renewal(now_)), IdentityError::ReauthRequired);

  // Puts the start of the window exactly at now_: the end minus 604800 seconds.
  const std::int64_t not_after = now_ + renewal_window_seconds;
  const auto generation = login(now_ - 60, not_after, now_);
  expect_error(as_void(store().begin_renewal(not_after - renewal_window_seconds - 1)), IdentityError::OperationConflict);
  // not_after is itself outside the validity; the last usable second is the one before it.
  expect_error(as_void(store().begin_renewal(not_after)), IdentityError::ReauthRequired);
  // Subtracting this time from not_after would overflow. It has to come out as merely too early.
  expect_error(as_void(store().begin_renewal(std::numeric_limits<std::int64_t>::min())),
               IdentityError::OperationConflict);
  EXPECT_FALSE(state().renewal);

  // The first second of the window counts as inside; one second earlier was refused above.
  auto begun = store().begin_renewal(not_after - renewal_window_seconds);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->generation, generation);
  EXPECT_EQ(begun->renewal.created_at, not_after - renewal_window_seconds);
  EXPECT_TRUE(crypto::is_uuid_v4(begun->renewal.operation_id));
  EXPECT_NE(begun->renewal.key.spki_digest, begun->active.key.spki_digest);
  EXPECT_TRUE(state().renewal == begun->renewal);

  // An interrupted renewal is resumed whatever the time, even after expiry.
  auto resumed = store().begin_renewal(not_after + day);
  ASSERT_TRUE(resumed);
  // The key and operation id must be the same as before, because the service may already have
  // acted on the first request.
  EXPECT_TRUE(resumed->renewal == begun->renewal);
  EXPECT_EQ(state().generation, generation);
}

// Tries certificates that do not continue the old identity, then the right one. A successful
// renewal raises the generation, which activate_login does not do.
TEST_F(Store, ActivateRenewalReplacesTheIdentity) {
  login();
  auto begun = store().begin_renewal(now_);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(store().certificate_feedback(begun->generation, begun->active.certificate.serial, true));
  const auto& old = begun->active.certificate;
  const auto& op = begun->renewal.operation_id;
  // Ends after seven days where the old certificate ends after six; a renewal has to extend the
  // validity.
  const auto renewed = issue(begun->renewal.key, old.identity, now_ - 60, now_ + 7 * day);

  struct Case {
    const char* name;
    std::uint64_t generation;
    std::string_view operation_id;
    wire::IssuedCertificate certificate;
    IdentityError want;
  };
  // Case holds the operation id as a string_view, so the string needs a name and a life longer
  // than the table.
  const std::string other_op = crypto::new_uuid().value_or("");
  // The old certificate itself fails as "nothing new issued", and one with an equal not_after
  // fails too, so the new end must be strictly later. The key must be the renewal's, not the one
  // being replaced.
  const std::vector<Case> cases{
      {"stale generation", begun->generation + 1, op, renewed, IdentityError::OperationConflict},
      {"other operation", begun->generation, other_op, renewed, IdentityError::CertificateInvalid},
      {"nothing new issued", begun->generation, op, old, IdentityError::CertificateInvalid},
      {"ends no later", begun->generation, op, issue(begun->renewal.key, old.identity, now_ - 60, old.not_after),
       IdentityError::CertificateInvalid},
      {"another user", begun->generation, op,
       issue(begun->renewal.key, identity_for(old.identity.device_id, "user-2"), now_ - 60, now_ + 7 * day),
       IdentityError::CertificateInvalid},
      {"for the old key", begun->generation, op, issue(begun->active.key, old.identity, now_ - 60, now_ + 7 * day),
       IdentityError::CertificateInvalid},
  };
  const std::string before = bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(store().activate_renewal(c.generation, c.operation_id, c.certificate, now_), c.want);
  }
  EXPECT_EQ(bytes(), before);

  ASSERT_TRUE(store().activate_renewal(begun->generation, op, renewed, now_));
  const State s = state();
  EXPECT_EQ(s.generation, begun->generation + 1);
  ASSERT_TRUE(s.active);
  EXPECT_TRUE(s.active->key == begun->renewal.key);
  EXPECT_TRUE(s.active->certificate == renewed);
  EXPECT_FALSE(s.renewal || s.last_error);
  // A replaced certificate is not queued for revocation, unlike an identity displaced by a new
  // login.
  EXPECT_TRUE(s.revocations.empty());
  // Presents the new generation, so the refusal comes from the missing renewal and not from a
  // stale number.
  expect_error(store().activate_renewal(s.generation, op, renewed, now_), IdentityError::OperationConflict);
}

// The certificate, the renewal key, the old identity and the time all come in as arguments, so the
// check needs only the store's trust.
TEST_F(Store, ValidateRenewalResultTakesNoLockAndChecksTheIdentity) {
  login();
  auto begun = store().begin_renewal(now_);
  ASSERT_TRUE(begun);
  const auto& identity = begun->active.certificate.identity;
  const auto renewed = issue(begun->renewal.key, identity, now_ - 60, now_ + 7 * day);
  const auto stranger = issue(begun->renewal.key, identity_for(identity.device_id, "user-9"), now_ - 60, now_ + day);
  // Corrupting the document shows that nothing is read, and holding the lock
  // that every transaction takes shows that none is run: either would fail.
  put_bytes("{");
  auto held = platform::Lock::acquire(store().dir() / "identity.lock");
  ASSERT_TRUE(held) << code(held.error());
  EXPECT_TRUE(store().validate_renewal_result(renewed, begun->renewal.key, begun->active, now_));
  expect_error(store().validate_renewal_result(stranger, begun->renewal.key, begun->active, now_),
               IdentityError::CertificateInvalid);
}

// Feedback may arrive with each connection, so a repeat must not touch the file; file_id would
// show even a rewrite with the same content.
TEST_F(Store, CertificateFeedbackRewritesOnlyWhatChanges) {
  const auto generation = login();
  const auto serial = state().active->certificate.serial;
  const FileId initial = file_id();

  // Reports success while no error is stored, so there is nothing to clear.
  ASSERT_TRUE(store().certificate_feedback(generation, serial, false));
  EXPECT_EQ(file_id(), initial);

  ASSERT_TRUE(store().certificate_feedback(generation, serial, true));
  EXPECT_EQ(state().last_error.value_or("").view(), "CLIENT_CERT_REJECTED");
  const FileId rejected = file_id();
  EXPECT_NE(rejected, initial);
  // The mark is already there, so the second rejection changes nothing.
  ASSERT_TRUE(store().certificate_feedback(generation, serial, true));
  EXPECT_EQ(file_id(), rejected);

  ASSERT_TRUE(store().certificate_feedback(generation, serial, false));
  EXPECT_FALSE(state().last_error);

  ASSERT_TRUE(store().change([](State& s) -> Result {
    s.last_error = SecretBuffer("CERT_SERVICE_UNAVAILABLE");
    return {};
  }));
  const FileId other_error = file_id();
  // An accepted certificate clears only the mark of a rejection; an error with another cause
  // stays.
  ASSERT_TRUE(store().certificate_feedback(generation, serial, false));
  EXPECT_EQ(state().last_error.value_or("").view(), "CERT_SERVICE_UNAVAILABLE");
  EXPECT_EQ(file_id(), other_error);

  expect_error(store().certificate_feedback(generation + 1, serial, true), IdentityError::OperationConflict);
  // The generation is right but the serial is not, so the feedback concerns some other
  // certificate.
  expect_error(store().certificate_feedback(generation, "1", true), IdentityError::OperationConflict);
  EXPECT_EQ(file_id(), other_error);

  // A rejection replaces another error.
  ASSERT_TRUE(store().certificate_feedback(generation, serial, true));
  EXPECT_EQ(state().last_error.value_or("").view(), "CLIENT_CERT_REJECTED");
}

// Copies of a store share the document they last decoded, but only for the
// very same bytes, and snapshot's certificate check only for the very same
// second: a rewrite of equal length in place, within the same second, and a
// moment before the certificate's start must all be seen.
TEST_F(Store, RememberedDocumentNeverHidesAChange) {
  // The validity starts exactly at now_, which makes now_ - 1 a time before the start for the
  // check at the end.
  const auto generation = login(now_, now_ + 6 * day, now_);
  const IdentityStore copy = store();
  // Fills the memory that the copies share; without it, the later calls would have nothing
  // outdated to return.
  ASSERT_TRUE(copy.snapshot(now_));

  State next = state();
  // Goes from 1 to 2, one digit for another, so the length stays the same. The assertion below
  // confirms it.
  ++next.generation;
  const std::string rewritten(json::write(next).view());
  ASSERT_EQ(rewritten.size(), bytes().size());
  put_bytes(rewritten);
  const auto snap = copy.snapshot(now_);
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->generation, generation + 1);
  EXPECT_EQ(store().read()->generation, generation + 1);

  // The remembered result of the check at now_ must not be used for a time one second earlier.
  expect_error(as_void(copy.snapshot(now_ - 1)), IdentityError::CertificateInvalid);
  EXPECT_TRUE(copy.snapshot(now_));
}

// The router's snapshot without a read: only while the file is provably
// the one the last snapshot read. Every kind of change is seen, including
// an in-place rewrite of equal length within one tick of the file clock,
// where the file's stamp alone cannot tell.
TEST_F(Store, UnchangedSnapshotOnlyForTheFileTheLastSnapshotRead) {
  const auto generation = login(now_ - 60, now_ + 6 * day, now_);
  EXPECT_FALSE(store().unchanged_snapshot(now_)) << "nothing read yet";
  ASSERT_TRUE(store().snapshot(now_));
  const auto same = store().unchanged_snapshot(now_);
  // The layers mean, from the outside in: an answer was possible without reading, the snapshot
  // succeeded, and there is an identity.
  ASSERT_TRUE(same && *same && **same);
  EXPECT_EQ((**same)->generation, generation);
  const IdentityStore copy = store();
  EXPECT_TRUE(copy.unchanged_snapshot(now_)) << "copies share what was read";

  // Judged at each call's own time: expiry and the certificate's start.
  const std::int64_t not_after = (**same)->active->certificate.not_after;
  // The optional is filled but holds an error: the file is known to be unchanged, and the
  // certificate is judged again at the given time.
  expect_error(as_void(*store().unchanged_snapshot(not_after)), IdentityError::ReauthRequired);
  expect_error(as_void(*store().unchanged_snapshot(now_ - 120)), IdentityError::CertificateInvalid);

  // A write through the store (another process's, as far as the file goes).
  ASSERT_TRUE(store().certificate_feedback(generation, std::string((**same)->active->certificate.serial.view()), true));
  // An empty answer means "read it", not "there is no identity". The snapshot that follows reads
  // the file and makes the quick answer available again.
  EXPECT_FALSE(store().unchanged_snapshot(now_));
  auto marked = store().snapshot(now_);
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->marked_rejected);
  ASSERT_TRUE(store().unchanged_snapshot(now_));

  // An in-place rewrite of equal length.
  State next = state();
  ++next.generation;
  // Writes around the store, so the store gets no notice from its own code and has to detect the
  // change in the file.
  put_bytes(json::write(next).view());
  EXPECT_FALSE(store().unchanged_snapshot(now_));
  auto rewritten = store().snapshot(now_);
  ASSERT_TRUE(rewritten && *rewritten);
  EXPECT_EQ((*rewritten)->generation, next.generation);
  ASSERT_TRUE(store().unchanged_snapshot(now_));

  // A removed file, and a damaged one, are read (and fail) as before.
  ASSERT_TRUE(store().unchanged_snapshot(now_));
  fs::remove(state_path());
  EXPECT_FALSE(store().unchanged_snapshot(now_));
  auto none = store().snapshot(now_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  put_bytes("{");
  EXPECT_FALSE(store().unchanged_snapshot(now_));
  expect_error(as_void(store().snapshot(now_)), IdentityError::StateInvalid);
  EXPECT_FALSE(store().unchanged_snapshot(now_)) << "a failed read vouches for nothing";
}

// Two in-place rewrites of equal length whose stamps the file clock cannot
// tell apart: the directory watch still tells. Kernels that give a file
// whose times were just read a finer time on its next change never let the
// two stamps meet; there the case cannot be made and is skipped.
TEST_F(Store, UnchangedSnapshotSeesTwoWritesWithinOneTick) {
  // The two texts carry generations 2 and 3 and so have equal length; neither size nor inode can
  // tell them apart.
  login();
  State next = state();
  ++next.generation;
  const std::string first(json::write(next).view());
  ++next.generation;
  const std::string second(json::write(next).view());
  ASSERT_EQ(first.size(), second.size());
  for (int attempt = 0; attempt < 200; ++attempt) {
    put_bytes(first);
    // Makes the first text the one that the store remembers before the second replaces it.
    ASSERT_TRUE(store().snapshot(now_));
    const auto before = platform::stamp(state_path());
    put_bytes(second);
    // If the stamps differ, the clock moved on between the writes and the attempt proves nothing,
    // so it is repeated, up to 200 times.
    if (!before || platform::stamp(state_path()) != *before) continue;
    EXPECT_FALSE(store().unchanged_snapshot(now_)) << "a rewrite within one tick was missed";
    const auto read = store().snapshot(now_);
    ASSERT_TRUE(read && *read);
    // next was raised twice, so this is the generation of the second text. A remembered first text
    // would give one less.
    EXPECT_EQ((*read)->generation, next.generation);
    return;
  }
  GTEST_SKIP() << "no two writes fell within one tick of the file clock";
}

// Expiry limits use, not storage: snapshot and begin_renewal refuse, while reading and disabling
// go on working, so an expired identity can still be retired.
TEST_F(Store, ExpiredCertificateStillLoadsButIsNotUsable) {
  const std::int64_t not_after = now_ + 600;
  login(now_ - 60, not_after, now_);
  // The last second of the validity is still usable; the next call, one second later, is not.
  EXPECT_TRUE(store().snapshot(not_after - 1));
  expect_error(as_void(store().snapshot(not_after)), IdentityError::ReauthRequired);
  expect_error(as_void(store().begin_renewal(not_after + day)), IdentityError::ReauthRequired);
  EXPECT_TRUE(store().read());
  EXPECT_TRUE(store().disable_local());
}

// The store of a command whose compiled-in root cannot be parsed: only what
// checks a certificate against the root fails, with the error that making
// the trust up front would have given.
TEST_F(Store, UnparsableRootFailsOnlyWhereACertificateIsChecked) {
  constexpr std::string_view bad_root = "not a certificate";
  // Creating the trust directly fails at once. Its error is kept as the one that the deferred
  // trust must report later.
  const auto refused = crypto::IdentityTrust::create(bad_root);
  ASSERT_FALSE(refused);
  // Opens a second store on the directory of the fixture's own, so both work on the same document.
  auto opened = IdentityStore::for_runtime(dir_.path(), crypto::IdentityTrust::deferred(bad_root));
  ASSERT_TRUE(opened);
  const IdentityStore& broken = *opened;

  EXPECT_TRUE(broken.read());
  // At this stage the document holds no certificate, so nothing needs the root.
  auto begun = broken.begin_login("linux_cli", "test laptop", now_);
  ASSERT_TRUE(begun) << code(begun.error());
  EXPECT_TRUE(broken.read());
  const auto certificate = issue(begun->pending.key, identity_for(begun->pending.device_id), now_ - 60, now_ + day);
  expect_error(broken.activate_login(begun->generation, certificate, now_), refused.error());

  login();  // through a trust that can check it
  // The document now holds an active certificate. Reading validates the whole state, so from here
  // on even a plain read needs the root.
  expect_error(as_void(broken.read()), refused.error());
  expect_error(as_void(broken.snapshot(now_)), refused.error());
}

// change writes only if the function succeeds, the result is valid and its encoded size fits. The
// three refusals below fail at one of these steps each.
TEST_F(Store, ChangeWritesOnlyValidDocumentsWithinTheLimit) {
  login();
  const std::string before = bytes();
  const FileId id = file_id();
  // The function's own error is returned as it is, and what it did to its State is thrown away.
  expect_error(store().change([](State& s) -> Result {
    s.last_error.reset();
    return std::unexpected(IdentityError::Busy);
  }),
               IdentityError::Busy);
  expect_error(store().change([](State& s) -> Result {
    s.last_error = SecretBuffer("SOMETHING_ELSE");
    return {};
  }),
               IdentityError::StateInvalid);
  // Every part of this document is valid (PEM allows text around its
  // sections), only its size is not.
  expect_error(store().change([](State& s) -> Result {
    // Appended before the copies are made, so the active record and the 32 entries all carry it:
    // 33 times 16000 is 528000 newlines.
    s.active->certificate.chain_pem.append(std::string(16000, '\n'));
    s.revocations.assign(max_queue, RevokeTodo{*s.active, std::nullopt});
    return {};
  }),
               IdentityError::StateInvalid);
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(file_id(), id);

  ASSERT_TRUE(store().change([](State& s) -> Result {
    // A valid change goes through after three failed ones, so those did not leave the lock held.
    s.last_error = SecretBuffer("IDENTITY_BUSY");
    return {};
  }));
  EXPECT_EQ(state().last_error.value_or("").view(), "IDENTITY_BUSY");
}

// Combines each kind of damage with each operation in the table. An operation must report the
// damage and leave the file as it is, since a rewrite would destroy what could still be recovered.
TEST_F(Store, DamagedDocumentBlocksEveryOperationAndIsNeverRewritten) {
  const auto generation = login();
  const State good = state();
  const std::string text = bytes();
  // Returns the text with one edit. If the pattern is missing, the test fails here instead of
  // writing an undamaged document.
  const auto replaced = [&](std::string_view find, std::string_view with) {
    std::string out = text;
    const auto at = out.find(find);
    EXPECT_NE(at, std::string::npos) << find;
    if (at != std::string::npos) out.replace(at, find.size(), with);
    return out;
  };
  // Both parts are well formed but the key is not the certificate's, so this shows up only when
  // they are checked against each other.
  const auto mismatched = [&] {
    State s = good;
    s.active->key = new_key();
    return std::string(json::write(s).view());
  }();
  // Spaces at the end keep the JSON valid, so only the size is wrong.
  std::string oversized = text;
  oversized.resize(max_state_bytes + 1, ' ');

  struct Case {
    std::string name;
    std::function<void()> damage;
    IdentityError want;
  };
  const fs::path lock = store().dir() / "identity.lock";
  // The functions capture by reference and run later, so the texts above must outlive the table.
  // In "wrong type" the old value moves under "x", which keeps the text parsable.
  const std::vector<Case> cases{
      {"truncated", [&] { put_bytes(text.substr(0, text.size() - 1)); }, IdentityError::StateInvalid},
      {"extra top-level key", [&] { put_bytes(replaced(R"({"schema_version")", R"({"x":null,"schema_version")")); },
       IdentityError::StateInvalid},
      {"extra nested key", [&] { put_bytes(replaced(R"("policy_epoch":1)", R"("policy_epoch":1,"x":1)")); },
       IdentityError::StateInvalid},
      {"duplicate nested key", [&] { put_bytes(replaced(R"("policy_epoch":1)", R"("policy_epoch":1,"policy_epoch":1)")); },
       IdentityError::StateInvalid},
      {"wrong type", [&] { put_bytes(replaced(R"("not_before":)", R"("not_before":"0","x":)")); },
       IdentityError::StateInvalid},
      {"schema_version 2", [&] { put_bytes(replaced(R"("schema_version":1)", R"("schema_version":2)")); },
       IdentityError::StateInvalid},
      {"one byte over the limit", [&] { put_bytes(oversized); }, IdentityError::StateInvalid},
      {"key and certificate do not belong together", [&] { put_bytes(mismatched); },
       IdentityError::CertificateInvalid},
      {"symbolic link",
       [&] {
         // The link leads to the good document in the same directory, so the link itself is the
         // only fault.
         put_bytes(text);
         fs::rename(state_path(), store().dir() / "real.json");
         fs::create_symlink("real.json", state_path());
       },
       IdentityError::StateInvalid},
      {"readable by others",
       [&] {
         put_bytes(text);
         fs::permissions(state_path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
       },
       IdentityError::StateInvalid},
      {"lock readable by others",
       [&] {
         put_bytes(text);
         // Document and content are good here. Even read and snapshot must fail, so they look at
         // the lock as well.
         fs::permissions(lock, fs::perms::others_read, fs::perm_options::add);
       },
       IdentityError::StateInvalid},
  };

  const auto serial = good.active->certificate.serial;
  const auto& certificate = good.active->certificate;
  const auto started = started_for(good.active->key.spki_digest);
  // Several of these calls would fail on a good document too, such as activate_login without a
  // pending login, but with OperationConflict. Getting the damage's own error shows that loading
  // comes before the operation's checks.
  const std::vector<std::pair<const char*, std::function<Result()>>> operations{
      {"read", [&] { return as_void(store().read()); }},
      {"snapshot", [&] { return as_void(store().snapshot(now_)); }},
      {"begin_login", [&] { return as_void(store().begin_login("linux_cli", "laptop", now_)); }},
      {"record_started", [&] { return store().record_started(generation, started); }},
      {"activate_login", [&] { return store().activate_login(generation, certificate, now_); }},
      {"begin_renewal", [&] { return as_void(store().begin_renewal(now_)); }},
      {"activate_renewal", [&] { return store().activate_renewal(generation, "x", certificate, now_); }},
      {"certificate_feedback", [&] { return store().certificate_feedback(generation, serial, true); }},
      {"disable_local", [&] { return as_void(store().disable_local()); }},
      {"change", [&] { return store().change([](State&) -> Result { return {}; }); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const std::string damaged = bytes();
    // With the symbolic link, bytes() follows it while file_id() describes the link, so both the
    // content and the link are checked.
    const FileId id = file_id();
    for (const auto& [name, run] : operations) {
      SCOPED_TRACE(name);
      expect_error(run(), c.want);
    }
    EXPECT_EQ(bytes(), damaged);
    EXPECT_EQ(file_id(), id);
    // Repair for the next case.
    fs::remove(state_path());
    fs::remove(store().dir() / "real.json");
    // The lock file stays in place between cases, so the mode changed by the last case has to be
    // put back by hand.
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    put_bytes(text);
  }
  EXPECT_TRUE(store().read());
}

// A process killed between staging and renaming leaves a private file with
// the whole document, keys included; the next writer clears it away.
TEST_F(Store, WritingClearsStagedFilesThatACrashLeftBehind) {
  login();
  const fs::path outside = dir_.path() / "outside";
  ASSERT_TRUE(fs::create_directory(outside));
  const fs::path link_target = outside / "kept";
  const std::string stale_name = std::string(platform::stage_prefix) + std::string(new_uuid().view());
  struct Case {
    std::string name;
    bool is_link;
    bool removed;
  };
  // The prefix at the start of the name decides, whatever follows it. A name that merely contains
  // the prefix, or resembles it, belongs to someone else and stays.
  const std::vector<Case> cases{
      {stale_name, false, true},
      {std::string(platform::stage_prefix) + "x", false, true},
      {std::string(platform::stage_prefix) + "link", true, true},  // the link goes, not what it names
      {"identity-stage-" + std::string(new_uuid().view()), false, false},
      {"x" + stale_name, false, false},
      {"state.json.old", false, false},
  };
  const auto plant = [&] {
    for (const auto& c : cases) {
      const fs::path path = store().dir() / c.name;
      if (c.is_link) {
        // The temporary stream closes at the end of this statement, so the target exists with its
        // content before the link is made.
        std::ofstream(link_target) << "not ours";
        fs::create_symlink(link_target, path);
      } else {
        std::ofstream(path) << bytes();
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
      }
    }
  };
  plant();

  // Reading and an unchanged document write nothing, so they leave them.
  ASSERT_TRUE(store().read());
  ASSERT_TRUE(store().change([](State&) -> Result { return {}; }));
  // symlink_status looks at the link itself; following it would report on the target instead.
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(store().dir() / c.name))) << c.name;

  // Retiring the identity changes the document, so this is the first real write after the files
  // were planted.
  ASSERT_TRUE(store().disable_local());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(store().dir() / c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::exists(link_target));
  // The clearing must not get in the way of the write that triggered it.
  EXPECT_EQ(state().revocations.size(), 1u);
}

// Two processes raise the same counter. If reading and writing were not under one lock, both could
// start from the same number and one step would vanish from the sum.
TEST_F(Store, TransactionsOfTwoProcessesLoseNoUpdate) {
  const auto start = login();
  constexpr int rounds = 25;
  const auto count_up = [this] {
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
      // Each round reads, adds one and writes in a single transaction. A refused round is counted,
      // so a failure is not mistaken for a lost update.
      const auto done = store().change([](State& s) -> Result {
        ++s.generation;
        return {};
      });
      if (!done) ++failures;
    }
    return failures;
  };

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // _exit skips destructors and the test framework. A normal exit from the child could remove the
  // directory that the parent is still using.
  if (child == 0) ::_exit(count_up() == 0 ? 0 : 1);
  const int parent_failures = count_up();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent_failures, 0);
  // From generation 1, twice 25 steps must end at exactly 51; anything lower means that an update
  // was overwritten.
  EXPECT_EQ(state().generation, start + 2 * rounds);
}

}  // namespace
}  // namespace router_identity::store
