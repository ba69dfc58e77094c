// The enrollment client against a scripted fake service, on a real store in
// a temporary directory, with a clock the tests set.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "router_identity/client.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/testing/run.hpp"
#include "tarnwheel/testing/temp_dir.hpp"
#include "tarnwheel/openssl.hpp"

namespace router_identity::client {

namespace json = tarnwheel::json;
using tarnwheel::SecretBuffer;

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace router_identity::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using store::ActiveIdentity;
using store::IdentityStore;
using store::PendingRenewal;
using store::State;
using tarnwheel::async::stop_channel;
using tarnwheel::async::StopReceiver;
using tarnwheel::async::StopSender;
using tarnwheel::testing::run;
using tarnwheel::testing::TempDir;

// --- the fake service --------------------------------------------------------

struct Sent {
  Endpoint endpoint;
  std::string body;
  // The identity the client presented with the request. Empty when it presented none, as the
  // renewal tests expect for Recover.
  std::optional<ActiveIdentity> identity;
};

// Stands in for the network: each request is recorded, then answered by the handler scripted for
// its endpoint. Handlers run inside post, while the client is still waiting for the answer, so a
// test can change the store from a handler to act as another command running in the meantime.
class FakeService final : public WireBackend {
 public:
  using Handler = std::function<std::expected<Reply, IdentityError>(std::string_view body)>;

  asio::awaitable<std::expected<Reply, IdentityError>> post(Endpoint endpoint, SecretBuffer body,
                                                            std::optional<ActiveIdentity> identity) override {
    // Recorded before anything else, so requests that hang or have no script also show up in sent
    // and endpoints().
    sent.push_back(Sent{endpoint, std::string(body.view()), std::move(identity)});
    if (hang) {
      // An unreachable service: nothing answers until the caller gives up.
      co_await tarnwheel::async::sleep_for(std::chrono::hours(1));
      co_return std::unexpected(IdentityError::ServiceUnavailable);
    }
    const auto handler = handlers.find(endpoint);
    if (handler == handlers.end()) {
      // A request the test did not expect fails the test, but the client still gets an ordinary
      // error and can run to its end.
      ADD_FAILURE() << "unscripted request to " << path(endpoint);
      co_return std::unexpected(IdentityError::ServiceUnavailable);
    }
    co_return handler->second(body.view());
  }

  [[nodiscard]] std::vector<Endpoint> endpoints() const {
    std::vector<Endpoint> out;
    for (const auto& s : sent) out.push_back(s.endpoint);
    return out;
  }

  std::map<Endpoint, Handler> handlers;
  std::vector<Sent> sent;
  bool hang = false;
};

template <class Record>
Reply ok(const Record& record) {
  return Reply{200, json::write(record)};
}

// A refusal carries nothing but a code. The client maps that code to an IdentityError, and the
// tests check the mapped error, not this text.
Reply refused(std::string_view code) {
  boost::json::object body;
  body["code"] = code;
  return Reply{400, json::write_value(body)};
}

// Absent values leave their key out of the object instead of writing null, which lets a test send
// an answer with no interval at all.
Reply poll_answer(std::string_view status, std::optional<std::int64_t> interval,
                  const std::optional<wire::IssuedCertificate>& certificate) {
  boost::json::object body;
  body["status"] = status;
  if (interval) body["interval"] = *interval;
  if (certificate) body["certificate"] = json::to_value(*certificate);
  return Reply{200, json::write_value(body)};
}

// The interval of 5 is the one started_for announces. ClassifiesTheAnswer shows that an issued
// answer with 10 or with no interval is refused.
Reply status_answer(std::string_view status) { return poll_answer(status, 5, std::nullopt); }

// True when signature (base64url DER) over text verifies with the public key
// of certificate's leaf.
bool signed_by(const wire::IssuedCertificate& certificate, std::string_view text, std::string_view signature) {
  namespace openssl = tarnwheel::openssl;
  const std::string_view pem = certificate.certificate_pem;
  // The length is passed because a string_view need not be terminated. The BIO reads the memory in
  // place, so certificate must outlive it.
  const openssl::bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const openssl::x509_ptr leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  const auto der = crypto::base64url_decode(signature);
  // A borrowed pointer: the key belongs to leaf and must not be freed here.
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  const openssl::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  // The tests for null come first, so OpenSSL is called only once the key, the decoded signature
  // and the context are all present. Comparing with 1 matters, since these calls can report
  // failure as 0 or as a negative number.
  return key != nullptr && der && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), der->bytes(), der->size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

// Uses the sample trust, so certificates from issue() chain to the root this store accepts. A
// store that does not open ends the process, as no test could go on.
IdentityStore open_store(const std::filesystem::path& dir) {
  auto opened = IdentityStore::for_runtime(dir, trust());
  if (!opened) std::abort();
  return std::move(*opened);
}

// How the client runs its store work: on a blocking pool (serve's client),
// or in place with only raced work on a thread (a one-shot command's).
enum class StoreWork : std::uint8_t { Pool, InPlace };
constexpr std::array store_work_kinds = {StoreWork::Pool, StoreWork::InPlace};

const char* store_work_name(StoreWork work) {
  return work == StoreWork::Pool ? "store work on a pool" : "store work in place";
}

// One device: its store, the fake service it talks to, and its clock.
struct World {
  // Without an executor the client works in place; with one it uses the pool. The pool is created
  // in both cases, and an in-place client is simply never given it.
  explicit World(StoreWork work = StoreWork::Pool)
      : store(open_store(dir.path())),
        service(std::make_shared<FakeService>()),
        clock(std::make_shared<std::atomic<std::int64_t>>(real_now())),
        client(work == StoreWork::Pool ? NativeClient(store, service, read_clock(), pool.get_executor())
                                       : NativeClient(store, service, read_clock())) {}

  [[nodiscard]] Clock read_clock() const {
    // The closure holds its own share of the clock, so it reads what a test stored last and does
    // not depend on the address of the World.
    return [clock = clock] { return static_cast<std::uint64_t>(clock->load()); };
  }

  [[nodiscard]] std::int64_t now() const { return clock->load(); }

  // Reads the store afresh, so a test compares what was really written. A failed read throws from
  // value().
  [[nodiscard]] State state() const { return store.read().value(); }

  // Puts the store into a chosen state without going through the client, as a single change. The
  // assertion returns from seed alone, so a test continues after a failed seed, with the failure
  // recorded.
  void seed(const std::function<void(State&)>& edit) const {
    const auto changed = store.change([&](State& state) -> std::expected<void, IdentityError> {
      edit(state);
      return {};
    });
    ASSERT_TRUE(changed) << code(changed.error());
  }

  // A login started at the service and waiting for approval.
  void seed_started_login() const {
    seed([&](State& s) { s.pending = new_pending(now(), true); });
  }

  // The certificate the service issues for the pending login.
  [[nodiscard]] wire::IssuedCertificate login_certificate() const {
    // Needs a pending login, as s.pending is dereferenced unchecked. The start lies 60 s back, so
    // the certificate is already valid on the test's clock, and 20 days of life keep it outside
    // the seven-day renewal window.
    const State s = state();
    return issue(s.pending->key, identity_for(s.pending->device_id), now() - 60, now() + 20 * day);
  }

  // The certificate the service issues for the recorded renewal.
  [[nodiscard]] wire::IssuedCertificate renewal_certificate() const {
    // Needs both an active identity and a recorded renewal. That is why tests call it inside a
    // handler, when the client has already stored the renewal: the new key comes from there, while
    // the identity is carried over from the active certificate.
    const State s = state();
    return issue(s.renewal->key, s.active->certificate.identity, now() - 60, now() + 20 * day);
  }

  // Members are built in the order written: the directory before the store opened in it, and the
  // pool before the client that takes its executor. Destruction runs the other way round, so
  // moving a member changes both.
  TempDir dir;
  IdentityStore store;
  std::shared_ptr<FakeService> service;
  std::shared_ptr<std::atomic<std::int64_t>> clock;
  // Joined first: store work left running by an abandoned wait finishes
  // while the directory still exists.
  asio::thread_pool pool{2};
  NativeClient client;
};

// --- disk ----------------------------------------------------------------------

TEST(Disk, RunsOffTheEventLoopAndTurnsAThrowIntoStorageUnavailable) {
  World w;
  // The test's own thread drives the event loop through run, so its id is the loop's id.
  const auto loop_thread = std::this_thread::get_id();
  auto where = run(w.client.disk([](const IdentityStore&) -> std::expected<std::thread::id, IdentityError> {
    return std::this_thread::get_id();
  }));
  ASSERT_TRUE(where);
  EXPECT_NE(*where, loop_thread);

  auto thrown = run(w.client.disk([](const IdentityStore&) -> std::expected<int, IdentityError> {
    throw std::runtime_error("disk on fire");
  }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), IdentityError::StorageUnavailable);

  // An error the work returns reaches the caller unchanged; only a thrown exception is turned into
  // StorageUnavailable.
  auto passed = run(w.client.disk(
      [](const IdentityStore&) -> std::expected<int, IdentityError> { return std::unexpected(IdentityError::Busy); }));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), IdentityError::Busy);
}

// A one-shot command's client: its loop has nothing else to run, so store
// work runs in place, except work raced against a deadline, which must not
// hold the loop while it blocks.
TEST(Disk, OneShotClientRunsInPlaceAndRacedWorkOnAThread) {
  World w(StoreWork::InPlace);
  const auto loop_thread = std::this_thread::get_id();
  const auto where_op = [](const IdentityStore&) -> std::expected<std::thread::id, IdentityError> {
    return std::this_thread::get_id();
  };
  auto here = run(w.client.disk(where_op));
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, loop_thread);
  // The same operation moves to another thread when raced, even though this client was given no
  // pool.
  auto there = run(w.client.disk_raced(where_op));
  ASSERT_TRUE(there);
  EXPECT_NE(*there, loop_thread);

  const auto throw_op = [](const IdentityStore&) -> std::expected<int, IdentityError> {
    throw std::runtime_error("disk on fire");
  };
  // Both ways of running the work must catch the exception, since one crosses a thread on its way
  // back and the other does not.
  for (const bool raced : {false, true}) {
    SCOPED_TRACE(raced ? "raced" : "in place");
    auto thrown = run(raced ? w.client.disk_raced(throw_op) : w.client.disk(throw_op));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), IdentityError::StorageUnavailable);
  }

  // Raced work that blocks (as a transaction waiting for the lock does)
  // loses to a short timer. The wait is bounded so that work run in place by
  // mistake fails the test instead of hanging it.
  std::promise<void> release;
  // A shared_future can be copied, so the operation that captures it can be copied as well, and
  // its wait_for can be called from a const lambda.
  const std::shared_future<void> released = release.get_future().share();
  const auto blocked_op = [released](const IdentityStore&) -> std::expected<int, IdentityError> {
    (void)released.wait_for(seconds(30));
    return 1;
  };
  const auto race = [&]() -> asio::awaitable<std::size_t> {
    // The operator waits for whichever side ends first and cancels the other. The index of the
    // result names the winner: 0 for the store work, 1 for the timer. Store work run in place
    // would block the loop, so the timer could not end the race after 10 ms.
    auto raced = co_await (w.client.disk_raced(blocked_op) || tarnwheel::async::sleep_for(milliseconds(10)));
    co_return raced.index();
  };
  EXPECT_EQ(run(race()), 1u);
  // Lets the blocked thread finish now; without this it would sit in wait_for for the rest of its
  // 30 s.
  release.set_value();
}

// --- status --------------------------------------------------------------------

TEST(Summary, PhaseTable) {
  // A fixed time is enough, because summarize gets the time as an argument and reads no clock.
  constexpr std::int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    std::function<void(State&)> setup;
    Phase phase;
    bool revocation_pending;
  };
  // Fills in just the fields the summary needs. No certificate is issued, as these states are
  // never written to a store.
  const auto active_until = [](std::int64_t not_after) {
    ActiveIdentity active;
    active.certificate.not_after = not_after;
    active.certificate.identity.user_id = "user-1";
    active.certificate.identity.device_id = "device-1";
    return active;
  };
  const auto started = [] {
    store::PendingIdentity pending;
    pending.started = wire::NativeStarted{};
    return pending;
  };
  // Each case isolates one rule of precedence. Expiry is exclusive: with not_after equal to now
  // the identity is already Expired, and with now + 1 it is still Connected. The revocation flag
  // is separate from the phase, so a connected device can have it set too.
  const std::vector<Case> cases = {
      {"nothing", [](State&) {}, Phase::Disconnected, false},
      {"expires exactly now", [&](State& s) { s.active = active_until(now); }, Phase::Expired, false},
      {"one second left", [&](State& s) { s.active = active_until(now + 1); }, Phase::Connected, false},
      {"connected with a queued revocation",
       [&](State& s) {
         s.active = active_until(now + day);
         s.revocations.push_back({active_until(now - day), std::nullopt});
       },
       Phase::Connected, true},
      {"service error does not change the phase",
       [&](State& s) {
         // This error code is reported beside the phase but does not replace it, unlike the two
         // codes used in the rejected and reauth cases.
         s.active = active_until(now + day);
         s.last_error = SecretBuffer("CERT_SERVICE_UNAVAILABLE");
       },
       Phase::Connected, false},
      {"rejected wins over everything",
       [&](State& s) {
         // An active identity with a renewal would by itself read as Renewing; the rejection code
         // takes priority over both.
         s.active = active_until(now + day);
         s.renewal = PendingRenewal{};
         s.last_error = SecretBuffer("CLIENT_CERT_REJECTED");
       },
       Phase::Rejected, false},
      {"reauth required", [&](State& s) { s.pending = started(); s.last_error = SecretBuffer("CERT_REAUTH_REQUIRED"); },
       Phase::ReauthRequired, false},
      {"renewing",
       [&](State& s) {
         // The certificate ran out a second ago, yet the recorded renewal makes this Renewing and
         // not Expired.
         s.active = active_until(now - 1);
         s.renewal = PendingRenewal{};
       },
       Phase::Renewing, false},
      {"started login", [&](State& s) { s.pending = started(); }, Phase::Authorizing, false},
      {"unstarted login", [&](State& s) { s.pending = store::PendingIdentity{}; }, Phase::Disconnected, false},
      {"only revocations", [&](State& s) { s.revocations.push_back({active_until(now + day), std::nullopt}); },
       Phase::RevocationPending, true},
      {"only cancellations", [&](State& s) { s.cancellations.push_back(started()); }, Phase::RevocationPending, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    state.generation = 3;
    c.setup(state);
    const ConnectionSummary summary = summarize(state, now);
    // Compared as words so that a failure prints readable names.
    EXPECT_EQ(phase_word(summary.phase), phase_word(c.phase));
    EXPECT_EQ(summary.revocation_pending, c.revocation_pending);
    EXPECT_EQ(summary.generation, 3U);
    // The optional fields must be present exactly when their source in the state is, whatever
    // phase was chosen.
    EXPECT_EQ(summary.error_code.has_value(), state.last_error.has_value());
    EXPECT_EQ(summary.expires_at.has_value(), state.active.has_value());
  }
}

TEST(Summary, JsonHasAllSevenKeysWithNullForAbsentValues) {
  // A default summary is a disconnected one. Its absent values must appear as null, so a reader of
  // the JSON can rely on the same keys being there.
  const ConnectionSummary empty{};
  EXPECT_EQ(json::write_sorted(empty.to_json()),
            R"({"device_id":null,"error_code":null,"expires_at":null,"generation":0,"phase":"disconnected",)"
            R"("revocation_pending":false,"user_id":null})");

  // The negative expiry shows that the value is written out as it is, with no clamping and no
  // judgement about the time.
  const ConnectionSummary full{7, Phase::Connected, "u-1", "d-1", -5, true, "CERT_SERVICE_UNAVAILABLE"};
  EXPECT_EQ(json::write_sorted(full.to_json()),
            R"({"device_id":"d-1","error_code":"CERT_SERVICE_UNAVAILABLE","expires_at":-5,"generation":7,)"
            R"("phase":"connected","revocation_pending":true,"user_id":"u-1"})");
}

TEST(Status, ReadsTheStoreAndJudgesExpiryByTheClock) {
  World w;
  // The expiry is placed three days ahead so that moving the clock alone changes the phase; the
  // store is not touched between the two calls.
  const std::int64_t not_after = w.now() + 3 * day;
  const ActiveIdentity active = new_active(w.now() - day, not_after);
  w.seed([&](State& s) { s.active = active; });

  w.clock->store(not_after - 1);
  auto before = run(w.client.status());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->phase, Phase::Connected);
  EXPECT_EQ(before->user_id, "user-1");
  EXPECT_EQ(before->device_id, std::string(active.certificate.identity.device_id.view()));
  EXPECT_EQ(before->expires_at, not_after);

  // One second later than the previous check, the clock equals not_after, and this counts as
  // expired. Both answers come from the store, with no request sent.
  w.clock->store(not_after);
  auto at = run(w.client.status());
  ASSERT_TRUE(at);
  EXPECT_EQ(at->phase, Phase::Expired);
  EXPECT_TRUE(w.service->sent.empty());
}

// --- login ---------------------------------------------------------------------

TEST(Login, ConnectThenPollInstallsTheIssuedCertificate) {
  for (const StoreWork work : store_work_kinds) {
    SCOPED_TRACE(store_work_name(work));
    World w(work);
    // The handler reads s.pending, so the login has to be in the store before the request goes
    // out. A process that stops while waiting therefore still finds its key and verifier.
    w.service->handlers[Endpoint::Start] = [&](std::string_view body) -> std::expected<Reply, IdentityError> {
      auto start = json::read<wire::NativeStart>(body);
      EXPECT_TRUE(start);
      const State s = w.state();
      EXPECT_EQ(start->device_kind.view(), "linux_cli");
      EXPECT_EQ(start->device_label.view(), "TarnwheelRouter Linux");
      EXPECT_EQ(start->device_id, s.pending->device_id);
      // The start request carries the challenge computed from the stored verifier. The verifier
      // itself is shown later, in a proof such as the one Cancel sends.
      EXPECT_EQ(start->challenge.view(), crypto::challenge(s.pending->verifier.view()));
      return ok(started_for(s.pending->key.spki_digest));
    };
    auto started = run(w.client.connect(std::string(login_device_kind), std::string(login_device_label)));
    ASSERT_TRUE(started) << code(started.error());
    // What connect returns must also be what it stored, since a later poll takes the transaction
    // from the store.
    EXPECT_EQ(w.state().pending->started, *started);
    EXPECT_EQ(run(w.client.status())->phase, Phase::Authorizing);

    // Can be made only after connect, because it certifies the key and device id that connect put
    // into the pending login.
    const auto certificate = w.login_certificate();
    w.service->handlers[Endpoint::Poll] = [&](std::string_view body) -> std::expected<Reply, IdentityError> {
      auto proof = json::read<wire::NativeProof>(body);
      EXPECT_TRUE(proof);
      EXPECT_EQ(proof->transaction, started->transaction);
      return poll_answer("issued", 5, certificate);
    };
    auto summary = run(w.client.poll());
    ASSERT_TRUE(summary) << code(summary.error());
    EXPECT_EQ(summary->phase, Phase::Connected);
    EXPECT_EQ(summary->device_id, std::string(certificate.identity.device_id.view()));
    const State s = w.state();
    // Installing the certificate moves the login from pending to active in the store; a pending
    // login left behind would be polled again.
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.active->certificate, certificate);
    // The exact list also shows that the status call between the two steps sent nothing.
    EXPECT_EQ(w.service->endpoints(), (std::vector{Endpoint::Start, Endpoint::Poll}));
  }
}

TEST(Login, FailedStartIsRecordedAndLeavesTheLoginUnstarted) {
  World w;
  // The service's code becomes Busy, and what is stored is the client's own code for Busy,
  // IDENTITY_BUSY, not the text the service sent.
  w.service->handlers[Endpoint::Start] = [](std::string_view) { return refused("ENROLL_CAPACITY_REACHED"); };
  auto started = run(w.client.connect("linux_cli", "laptop"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), IdentityError::Busy);
  const State s = w.state();
  // The login survives the failed start, but without a started answer. That reads as Disconnected,
  // because there is nothing yet for a user to approve.
  ASSERT_TRUE(s.pending);
  EXPECT_FALSE(s.pending->started);
  EXPECT_EQ(s.last_error, SecretBuffer("IDENTITY_BUSY"));
  EXPECT_EQ(run(w.client.status())->phase, Phase::Disconnected);
}

TEST(Login, NonConformingStartAnswerIsRefusedWithoutRecording) {
  World w;
  w.service->handlers[Endpoint::Start] = [&](std::string_view) {
    auto answer = started_for(w.state().pending->key.spki_digest);
    // The single deviation from a good answer: a lifetime of 900 where started_for gives 600. The
    // key digest still matches, so the refusal must come from the lifetime.
    answer.expires_in = 900;
    return ok(answer);
  };
  auto started = run(w.client.connect("linux_cli", "laptop"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), IdentityError::CertificateInvalid);
  const State s = w.state();
  EXPECT_FALSE(s.pending->started);
  // A well-transported answer that breaks the rules is returned as an error but leaves last_error
  // empty, unlike the refusal in the test above.
  EXPECT_FALSE(s.last_error);
}

TEST(Login, BadLabelFailsBeforeAnythingIsSent) {
  World w;
  // The empty label is turned down locally, so the service never hears of the login.
  auto started = run(w.client.connect("linux_cli", ""));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), IdentityError::StateInvalid);
  EXPECT_TRUE(w.service->sent.empty());
}

TEST(Poll, WithoutAStartedLoginSendsNothing) {
  for (const bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "login begun, never started" : "no login");
    World w;
    // A login that never started has no transaction to ask about, so it is treated like having no
    // login at all.
    if (begun) w.seed([&](State& s) { s.pending = new_pending(w.now(), false); });
    auto polled = run(w.client.poll());
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), IdentityError::OperationConflict);
    EXPECT_TRUE(w.service->sent.empty());
  }
}

TEST(Poll, ClassifiesTheAnswer) {
  enum class Cert { None, Valid };
  // The table sets out what a poll answer must satisfy: the announced interval, and a certificate
  // present for issued and absent for pending. The status is matched exactly, so Pending with a
  // capital is as unknown as denied, and both give CertificateRejected.
  struct Case {
    std::string_view status;
    std::optional<std::int64_t> interval;
    Cert certificate;
    std::optional<IdentityError> error;  // none: the login is still waiting
  };
  constexpr std::array cases = {
      Case{"issued", 10, Cert::Valid, IdentityError::CertificateInvalid},
      Case{"issued", std::nullopt, Cert::Valid, IdentityError::CertificateInvalid},
      Case{"issued", 5, Cert::None, IdentityError::CertificateInvalid},
      Case{"pending", 5, Cert::Valid, IdentityError::CertificateInvalid},
      Case{"Pending", 5, Cert::None, IdentityError::CertificateRejected},
      Case{"denied", 5, Cert::None, IdentityError::CertificateRejected},
      Case{"pending", 5, Cert::None, std::nullopt},
      Case{"verified", 5, Cert::None, std::nullopt},
      Case{"approved", 5, Cert::None, std::nullopt},
      Case{"verifying", 5, Cert::None, std::nullopt},
      Case{"authorizing", 5, Cert::None, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " interval " << c.interval.value_or(-1) << " certificate "
                                      << (c.certificate == Cert::Valid));
    World w;
    w.seed_started_login();
    std::optional<wire::IssuedCertificate> certificate;
    // A certificate that would otherwise install, so a refusal in these cases is due to the
    // interval or the status and not to the certificate.
    if (c.certificate == Cert::Valid) certificate = w.login_certificate();
    w.service->handlers[Endpoint::Poll] = [&](std::string_view) {
      return poll_answer(c.status, c.interval, certificate);
    };
    // The whole state is kept for comparison, which covers last_error as well as the login.
    const State before = w.state();

    auto polled = run(w.client.poll());
    if (c.error) {
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error(), *c.error);
    } else {
      ASSERT_TRUE(polled) << code(polled.error());
      EXPECT_EQ(polled->phase, Phase::Authorizing);
    }
    // Refused and undecided answers write nothing.
    EXPECT_EQ(w.state(), before);
  }
}

TEST(Poll, CertificateForAnotherDeviceIsNotInstalled) {
  World w;
  w.seed_started_login();
  const State s = w.state();
  // Made for the right key and by the right authority; just the device id is new. The refusal
  // therefore shows that the identity is checked as well as the key.
  const auto foreign = issue(s.pending->key, identity_for(new_uuid()), w.now() - 60, w.now() + day);
  w.service->handlers[Endpoint::Poll] = [&](std::string_view) { return poll_answer("issued", 5, foreign); };
  auto polled = run(w.client.poll());
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), IdentityError::CertificateInvalid);
  // The pending login stays exactly as it was, so a later poll can still succeed.
  EXPECT_EQ(w.state(), s);
}

TEST(Poll, DeniedLoginShowsReauthRequiredAndStaysStored) {
  World w;
  w.seed_started_login();
  // A refusal with a code, in contrast to a successful answer whose status is denied: this one is
  // recorded and leads to ReauthRequired, while that one gives CertificateRejected and writes
  // nothing.
  w.service->handlers[Endpoint::Poll] = [](std::string_view) { return refused("ENROLL_DENIED"); };
  auto polled = run(w.client.poll());
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), IdentityError::ReauthRequired);

  auto summary = run(w.client.status());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->phase, Phase::ReauthRequired);
  EXPECT_EQ(summary->error_code, "CERT_REAUTH_REQUIRED");
  // The denied login is kept, still started. The phase changes through last_error, which takes
  // priority over Authorizing.
  EXPECT_TRUE(w.state().pending->started);
}

TEST(Poll, ErrorIsNotRecordedOnceAnotherLoginHasBegun) {
  World w;
  w.seed_started_login();
  w.service->handlers[Endpoint::Poll] = [&](std::string_view) {
    // Another command starts a new login while this answer is on its way.
    EXPECT_TRUE(w.store.begin_login("linux_cli", "other", w.now()));
    return refused("ENROLL_DENIED");
  };
  auto polled = run(w.client.poll());
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), IdentityError::ReauthRequired);
  const State s = w.state();
  // The caller still receives the error, but recording it would make the new login look denied.
  // The step in generation is how the store shows that a newer login took over.
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.generation, 1U);
  // The replaced login had been started at the service, so it is queued to be cancelled there.
  EXPECT_EQ(s.cancellations.size(), 1U);
}

// --- renewal -------------------------------------------------------------------

class Renewal : public ::testing::Test {
 protected:
  void seed_active(std::int64_t not_after) {
    // The start is ten days before the earlier of now and the expiry, so it precedes the expiry
    // even for a certificate that has already run out. With not_after at now - 1 it becomes now -
    // 1 s - 10 days.
    w.seed([&](State& s) { s.active = new_active(std::min(w.now(), not_after) - 10 * day, not_after); });
  }
  // Reads back the request at that position in sent. A missing request or an unreadable body
  // throws, which fails the test.
  [[nodiscard]] wire::RenewalRequest sent_renewal(std::size_t index) const {
    return json::read<wire::RenewalRequest>(w.service->sent.at(index).body).value();
  }
  World w;
};

TEST_F(Renewal, TooEarlyIsAConflictAndSendsNothing) {
  // Eight days left lies outside the seven-day window, so the renewal is turned down before a key
  // or an operation id is recorded.
  seed_active(w.now() + 8 * day);
  auto renewed = run(w.client.renew());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), IdentityError::OperationConflict);
  EXPECT_TRUE(w.service->sent.empty());
  EXPECT_FALSE(w.state().renewal);
}

TEST_F(Renewal, RecoveryConflictLeadsToExactlyOneRenewPresentingTheOldCertificate) {
  seed_active(w.now() + 6 * day);
  const State before = w.state();
  // Here the conflict means that nothing was issued for this operation. With the old certificate
  // still valid, the client goes on to Renew.
  w.service->handlers[Endpoint::Recover] = [](std::string_view) { return refused("CERT_OPERATION_CONFLICT"); };
  w.service->handlers[Endpoint::Renew] = [&](std::string_view) { return ok(w.renewal_certificate()); };

  auto renewed = run(w.client.renew());
  ASSERT_TRUE(renewed) << code(renewed.error());
  EXPECT_EQ(renewed->phase, Phase::Connected);
  // Installing the new certificate moves the generation on by one, which lets other work in
  // progress notice the change.
  EXPECT_EQ(renewed->generation, before.generation + 1);

  ASSERT_EQ(w.service->endpoints(), (std::vector{Endpoint::Recover, Endpoint::Renew}));
  // Recover goes out without a client identity, while Renew presents the certificate being
  // replaced.
  EXPECT_FALSE(w.service->sent[0].identity);
  EXPECT_EQ(w.service->sent[1].identity, before.active);
  // Both requests name one operation, so the service can match them and a repeated attempt does
  // not count as a second renewal.
  EXPECT_EQ(sent_renewal(0).operation_id, sent_renewal(1).operation_id);
  EXPECT_EQ(sent_renewal(1).serial, before.active->certificate.serial);

  const State after = w.state();
  EXPECT_FALSE(after.renewal);
  EXPECT_NE(after.active->certificate.serial, before.active->certificate.serial);
  // The renewal changes the key too, not just the certificate.
  EXPECT_NE(after.active->key, before.active->key);
}

TEST_F(Renewal, RecoveredCertificateIsInstalledWithoutRenew) {
  seed_active(w.now() + 6 * day);
  // A certificate returned by Recover settles the renewal. Renew is left unscripted, so a call to
  // it would fail the test.
  w.service->handlers[Endpoint::Recover] = [&](std::string_view) { return ok(w.renewal_certificate()); };
  auto renewed = run(w.client.renew());
  ASSERT_TRUE(renewed) << code(renewed.error());
  EXPECT_EQ(renewed->phase, Phase::Connected);
  EXPECT_EQ(w.service->endpoints(), std::vector{Endpoint::Recover});
}

TEST_F(Renewal, ExpiredCertificateWithNothingIssuedRecordsTheConflict) {
  seed_active(w.now() - 1);
  // An attempt begun two days ago, while the certificate was still valid. It is the sole reason to
  // contact the service here, since a certificate may have been issued for it.
  w.seed([&](State& s) { s.renewal = PendingRenewal{new_uuid(), new_key(), w.now() - 2 * day}; });
  w.service->handlers[Endpoint::Recover] = [](std::string_view) { return refused("CERT_OPERATION_CONFLICT"); };

  auto renewed = run(w.client.renew());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), IdentityError::OperationConflict);
  // No Renew follows the conflict, unlike with a valid certificate: the one to present has
  // expired.
  EXPECT_EQ(w.service->endpoints(), std::vector{Endpoint::Recover});
  const State s = w.state();
  EXPECT_EQ(s.last_error, SecretBuffer("CERT_OPERATION_CONFLICT"));
  // The renewal remains stored, so a later attempt can ask again with the same operation id.
  EXPECT_TRUE(s.renewal);
}

TEST_F(Renewal, ExpiredCertificateWithoutRenewalNeedsANewLogin) {
  seed_active(w.now() - 1);
  auto renewed = run(w.client.renew());
  ASSERT_FALSE(renewed);
  // With no recorded renewal there is nothing to recover and no valid certificate to present. The
  // error comes back without being stored, which is why the phase is Expired and not
  // ReauthRequired.
  EXPECT_EQ(renewed.error(), IdentityError::ReauthRequired);
  EXPECT_TRUE(w.service->sent.empty());
  EXPECT_FALSE(w.state().last_error);
  EXPECT_EQ(run(w.client.status())->phase, Phase::Expired);
}

TEST_F(Renewal, InterruptedAttemptIsResumedWithTheSameOperation) {
  seed_active(w.now() + 6 * day);
  w.service->handlers[Endpoint::Recover] = [](std::string_view) { return refused("CERT_OPERATION_CONFLICT"); };
  w.service->handlers[Endpoint::Renew] = [](std::string_view) -> std::expected<Reply, IdentityError> {
    // A broken connection, not a refusal: the client cannot know whether the service issued a
    // certificate, so the renewal has to stay recorded.
    return std::unexpected(IdentityError::ServiceUnavailable);
  };
  auto first = run(w.client.renew());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), IdentityError::ServiceUnavailable);
  const State between = w.state();
  EXPECT_EQ(between.last_error, SecretBuffer("CERT_SERVICE_UNAVAILABLE"));
  EXPECT_EQ(summarize(between, w.now()).phase, Phase::Renewing);

  // The service did issue before the connection broke.
  w.service->handlers[Endpoint::Recover] = [&](std::string_view) { return ok(w.renewal_certificate()); };
  auto second = run(w.client.renew());
  ASSERT_TRUE(second) << code(second.error());
  // A successful renewal clears the error that the first attempt had stored.
  EXPECT_EQ(second->error_code, std::nullopt);
  // Recover and Renew from the first attempt, then Recover alone from the second.
  ASSERT_EQ(w.service->sent.size(), 3U);
  EXPECT_EQ(sent_renewal(2).operation_id, between.renewal->operation_id);
  EXPECT_EQ(sent_renewal(2).operation_id, sent_renewal(0).operation_id);
}

// A certificate issued for this device but never installed must not stay
// alive at the service; one that another process did install must.
TEST(RenewalRace, IssuedCertificateThatCannotBeInstalledIsRevokedWithItsOwnKey) {
  enum class Meanwhile { Logout, SameCertificateInstalled };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    bool revoked;
  };
  constexpr std::array cases = {Case{"a logout moved the generation on", Meanwhile::Logout, true},
                                Case{"another renew installed it first", Meanwhile::SameCertificateInstalled, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Six days left puts the certificate inside the renewal window, so renew gets as far as the
    // race.
    w.seed([&](State& s) { s.active = new_active(w.now() - 10 * day, w.now() + 6 * day); });
    std::optional<wire::IssuedCertificate> issued;
    w.service->handlers[Endpoint::Recover] = [](std::string_view) { return refused("CERT_OPERATION_CONFLICT"); };
    w.service->handlers[Endpoint::Renew] = [&](std::string_view) {
      // Issued before the store changes, since renewal_certificate reads the active identity and
      // the renewal, and both cases below take the renewal out of that place.
      issued = w.renewal_certificate();
      // Another command runs while the relay's answer is on its way.
      switch (c.meanwhile) {
        case Meanwhile::Logout: EXPECT_TRUE(w.store.disable_local()); break;
        case Meanwhile::SameCertificateInstalled: {
          const State s = w.state();
          // Plays the other process: it installs this same certificate under the current
          // generation and operation, so the client's own install finds its renewal gone.
          EXPECT_TRUE(w.store.activate_renewal(s.generation, s.renewal->operation_id, *issued, w.now()));
          break;
        }
      }
      return ok(*issued);
    };
    std::optional<wire::DeviceRevokeRequest> revoke;
    w.service->handlers[Endpoint::Revoke] = [&](std::string_view body) {
      revoke = json::read<wire::DeviceRevokeRequest>(body).value();
      return ok(wire::DeviceRevokeResult{"revoked"});
    };
    const State before = w.state();

    auto renewed = run(w.client.renew());
    ASSERT_FALSE(renewed);
    // Both races end in the same error for the caller. What differs is whether the issued
    // certificate is in use by then.
    EXPECT_EQ(renewed.error(), IdentityError::OperationConflict);
    ASSERT_TRUE(issued);
    if (!c.revoked) {
      EXPECT_EQ(w.service->endpoints(), (std::vector{Endpoint::Recover, Endpoint::Renew}));
      // The certificate is the active one, so revoking it would cut off a device that is correctly
      // connected.
      EXPECT_TRUE(w.state().active->certificate == *issued);
      continue;
    }
    EXPECT_EQ(w.service->endpoints(), (std::vector{Endpoint::Recover, Endpoint::Renew, Endpoint::Revoke}));
    ASSERT_TRUE(revoke);
    EXPECT_EQ(revoke->issuer_id, issued->issuer_id);
    EXPECT_EQ(revoke->serial, issued->serial);
    const std::string text = revoke_signing_text(issued->issuer_id, issued->serial, revoke->timestamp);
    // The signature must verify with the key of the new certificate, which is the renewal's key
    // and not that of the old identity.
    EXPECT_TRUE(signed_by(*issued, text, revoke->signature));
    // The logout's own queue entry is left as it was for the flush.
    const State after = w.state();
    ASSERT_EQ(after.revocations.size(), 1u);
    // The single entry names the old identity. The new certificate was revoked directly and did
    // not need an entry of its own.
    EXPECT_TRUE(after.revocations[0].active == *before.active);
  }
}

// --- logout and the deactivation flush -------------------------------------------

TEST(Logout, UnreachableServiceCostsAtMostTheFlushBudget) {
  for (const StoreWork work : store_work_kinds) {
    SCOPED_TRACE(store_work_name(work));
    World w(work);
    w.seed([&](State& s) { s.active = new_active(w.now() - day, w.now() + 10 * day); });
    // Copied before logout, which takes the active identity out of the state.
    const std::string serial(w.state().active->certificate.serial.view());
    w.service->hang = true;

    const auto began = std::chrono::steady_clock::now();
    auto summary = run(w.client.logout());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(summary) << code(summary.error());
    // The lower bound shows that logout did wait for the service and the upper bound that it gave
    // up, as the hanging request would otherwise sleep for an hour.
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, seconds(10));
    // Logout succeeds although the service did not answer. The device is disconnected locally, its
    // user is no longer reported, and the revocation waits in the queue.
    EXPECT_EQ(summary->phase, Phase::RevocationPending);
    EXPECT_TRUE(summary->revocation_pending);
    EXPECT_FALSE(summary->user_id);
    EXPECT_EQ(w.service->endpoints(), std::vector{Endpoint::Revoke});

    // A later flush, with the service back, revokes it.
    w.service->hang = false;
    w.service->handlers[Endpoint::Revoke] = [&](std::string_view body) {
      EXPECT_EQ(json::read<wire::DeviceRevokeRequest>(body).value().serial.view(), serial);
      return ok(wire::DeviceRevokeResult{"revoked"});
    };
    ASSERT_TRUE(run(w.client.flush_deactivations()));
    // The phase leaves RevocationPending only when the queue is empty, so this also shows that the
    // entry was removed.
    EXPECT_EQ(run(w.client.status())->phase, Phase::Disconnected);
  }
}

TEST(Logout, StoreErrorChangesNothing) {
  World w;
  w.seed([&](State& s) {
    s.active = new_active(w.now() - day, w.now() + 10 * day);
    const ActiveIdentity retired = new_active(w.now() - day, w.now() + 10 * day);
    // Fills the queue to its limit. Logout has to add an entry for the active certificate, finds
    // no room and reports Busy; dropping the identity anyway would lose the record needed to
    // revoke it.
    s.revocations.assign(store::max_queue, store::RevokeTodo{retired, std::nullopt});
  });
  const State before = w.state();
  auto summary = run(w.client.logout());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), IdentityError::Busy);
  // The active identity must still be there, and no flush may have started.
  EXPECT_EQ(w.state(), before);
  EXPECT_TRUE(w.service->sent.empty());
}

TEST(Flush, PrunesByDeadlineWithoutAsking) {
  World w;
  const std::int64_t now = w.now();
  const ActiveIdentity expired = new_active(now - 10 * day, now - day);
  w.seed([&](State& s) {
    // Without a renewal an entry is finished once its certificate has expired. With one it must
    // last longer, because a newer certificate may exist: this one expired a day ago, so 29 of the
    // 30 days remain. The cancellation was made exactly its retention time ago, and reaching the
    // limit already counts as past it.
    s.revocations.push_back({expired, std::nullopt});                                     // past its deadline
    s.revocations.push_back({expired, PendingRenewal{new_uuid(), new_key(), now - 3 * day}});  // 29 days left
    s.cancellations.push_back(new_pending(now - cancellation_retention_seconds, true));   // given up
  });
  const State before = w.state();
  w.service->handlers[Endpoint::Recover] = [](std::string_view) { return refused("CERT_OPERATION_CONFLICT"); };
  // The answer pending is not revoked, so the entry stays queued.
  w.service->handlers[Endpoint::Revoke] = [](std::string_view) { return ok(wire::DeviceRevokeResult{"pending"}); };

  ASSERT_TRUE(run(w.client.flush_deactivations()));
  const State after = w.state();
  ASSERT_EQ(after.revocations.size(), 1U);
  EXPECT_EQ(after.revocations[0], before.revocations[1]);
  EXPECT_TRUE(after.cancellations.empty());
  // Only the entry with a renewal was worth a request.
  EXPECT_EQ(w.service->endpoints(), (std::vector{Endpoint::Recover, Endpoint::Revoke}));

  // Thirty days after its expiry the renewal's certificate cannot be alive either.
  w.clock->store(expired.certificate.not_after + revocation_grace_seconds);
  // Emptied so that the check below counts only what the second flush sends.
  w.service->sent.clear();
  ASSERT_TRUE(run(w.client.flush_deactivations()));
  EXPECT_TRUE(w.state().revocations.empty());
  EXPECT_TRUE(w.service->sent.empty());
}

TEST(Flush, CancellationStaysQueuedUntilTheServiceClosesIt) {
  struct Case {
    const char* status;
    bool removed;
  };
  // Cancelled, expired and revoked mean that the login can no longer lead to a certificate, so the
  // entry may go. An approved login still could, and must be asked about again.
  constexpr std::array cases = {Case{"approved", false}, Case{"pending", false}, Case{"cancelled", true},
                                Case{"expired", true}, Case{"revoked", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    World w;
    const auto queued = new_pending(w.now() - 100, true);
    w.seed([&](State& s) { s.cancellations.push_back(queued); });
    w.service->handlers[Endpoint::Cancel] = [&](std::string_view body) {
      const auto proof = json::read<wire::NativeProof>(body).value();
      // The proof is built from the queued login itself, since a different login may be pending by
      // the time of the flush.
      EXPECT_EQ(proof.transaction, queued.started->transaction);
      EXPECT_EQ(proof.verifier, queued.verifier);
      return status_answer(c.status);
    };
    // The flush succeeds in each case; an entry that stays queued is not an error.
    ASSERT_TRUE(run(w.client.flush_deactivations()));
    EXPECT_EQ(w.state().cancellations.empty(), c.removed);
  }
}

TEST(Flush, RevokedAnswerRemovesEveryEntryForThatCertificate) {
  World w;
  const ActiveIdentity twice = new_active(w.now() - day, w.now() + 10 * day);
  const ActiveIdentity other = new_active(w.now() - day, w.now() + 10 * day);
  // The same certificate stands before and after another one, so removal has to go by certificate
  // and not by position. One revoked answer clears the first and third entries.
  w.seed([&](State& s) {
    s.revocations.push_back({twice, std::nullopt});
    s.revocations.push_back({other, std::nullopt});
    s.revocations.push_back({twice, std::nullopt});
  });
  w.service->handlers[Endpoint::Revoke] = [&](std::string_view body) -> std::expected<Reply, IdentityError> {
    const auto request = json::read<wire::DeviceRevokeRequest>(body).value();
    if (request.serial == twice.certificate.serial) return ok(wire::DeviceRevokeResult{"revoked"});
    return std::unexpected(IdentityError::ServiceUnavailable);
  };
  // The failed request for other does not fail the flush; that entry simply waits for the next
  // one.
  ASSERT_TRUE(run(w.client.flush_deactivations()));
  const State s = w.state();
  ASSERT_EQ(s.revocations.size(), 1U);
  EXPECT_EQ(s.revocations[0].active, other);
  EXPECT_FALSE(s.last_error);  // failed exchanges of the flush are not recorded
}

TEST(Flush, LogoutDuringRenewalRevokesWithTheRecoveredCertificate) {
  World w;
  w.seed([&](State& s) { s.active = new_active(w.now() - 10 * day, w.now() + 5 * day); });
  w.service->handlers[Endpoint::Recover] = [](std::string_view) { return refused("CERT_OPERATION_CONFLICT"); };
  w.service->handlers[Endpoint::Renew] = [](std::string_view) -> std::expected<Reply, IdentityError> {
    return std::unexpected(IdentityError::ServiceUnavailable);
  };
  // The failed attempt is there to leave its renewal recorded, with its key and operation id.
  ASSERT_FALSE(run(w.client.renew()));
  const State renewing = w.state();
  // Has to be made before logout, which removes the active identity and the renewal that it reads.
  const auto issued = w.renewal_certificate();  // what the service made of that renewal

  w.service->hang = true;
  ASSERT_TRUE(run(w.client.logout()));
  ASSERT_EQ(w.state().revocations.size(), 1U);
  // The renewal moves into the queue together with the identity. Without its key and operation id,
  // a certificate issued for it could not be recovered and revoked.
  EXPECT_EQ(w.state().revocations[0].renewal, renewing.renewal);

  w.service->hang = false;
  w.service->sent.clear();
  w.service->handlers[Endpoint::Recover] = [&](std::string_view) { return ok(issued); };
  w.service->handlers[Endpoint::Revoke] = [&](std::string_view body) {
    // The serial to revoke is that of the recovered certificate, not the one the device was using
    // before.
    EXPECT_EQ(json::read<wire::DeviceRevokeRequest>(body).value().serial, issued.serial);
    return ok(wire::DeviceRevokeResult{"revoked"});
  };
  ASSERT_TRUE(run(w.client.flush_deactivations()));
  EXPECT_EQ(w.service->endpoints(), (std::vector{Endpoint::Recover, Endpoint::Revoke}));
  EXPECT_TRUE(w.state().revocations.empty());
}

TEST(Flush, RecoveredCertificateThatFailsValidationEndsTheFlush) {
  World w;
  const ActiveIdentity retired = new_active(w.now() - day, w.now() + 5 * day);
  const PendingRenewal renewal{new_uuid(), new_key(), w.now() - 100};
  w.seed([&](State& s) { s.revocations.push_back({retired, renewal}); });
  // Issued for the right key, but to another user.
  const auto foreign = issue(renewal.key, identity_for(retired.certificate.identity.device_id, "user-2"),
                             w.now() - 60, w.now() + 20 * day);
  w.service->handlers[Endpoint::Recover] = [&](std::string_view) { return ok(foreign); };

  auto flushed = run(w.client.flush_deactivations());
  // An invalid certificate fails the flush, whereas an unavailable service does not. No Revoke is
  // sent and the entry is kept.
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), IdentityError::CertificateInvalid);
  EXPECT_EQ(w.service->endpoints(), std::vector{Endpoint::Recover});
  EXPECT_EQ(w.state().revocations.size(), 1U);
}

// --- maintenance -----------------------------------------------------------------

// Records the pauses the loop asks for, returns at once, and stops the loop
// after a given number of them.
struct Pauses {
  explicit Pauses(std::size_t stop_when) : stop_after(stop_when) {}

  Sleeper sleeper() {
    // The closure holds a pointer to this object, so Pauses must outlive the maintenance run that
    // uses the sleeper.
    return [this](milliseconds delay) -> asio::awaitable<void> {
      delays.push_back(delay);
      // Called before the stop is sent, with the number of pauses so far counting from 1, so a
      // test can change the store between two steps of the loop.
      if (on_pause) on_pause(delays.size());
      if (delays.size() >= stop_after) stop.first.send(true);
      co_return;
    };
  }

  // Every pause is the base delay plus 0 to 999 ms of jitter.
  void expect_bases(const std::vector<seconds>& bases) const {
    // The sizes are asserted first because the loop below indexes delays by the length of bases.
    ASSERT_EQ(delays.size(), bases.size());
    for (std::size_t i = 0; i < bases.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "pause " << i);
      EXPECT_GE(delays[i], bases[i]);
      EXPECT_LT(delays[i], bases[i] + milliseconds(1000));
    }
  }

  std::size_t stop_after;
  // Holding the sender here keeps the channel open. If it were destroyed, the loop would take that
  // as a stop.
  std::pair<StopSender, StopReceiver> stop = stop_channel();
  std::vector<milliseconds> delays;
  std::function<void(std::size_t)> on_pause;
};

TEST(Maintenance, ScheduleFollowsTheState) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    seconds delay;
    std::vector<Endpoint> sent;
  };
  // The pause is 30 s when there is nothing to do or a renewal has succeeded, and 5 s while a
  // login awaits approval, the same as the interval in its start answer. An unstarted login is not
  // polled.
  const std::vector<Case> cases = {
      {"nothing to do", [](World&) {}, seconds(30), {}},
      {"login begun but never started",
       [](World& w) { w.seed([&](State& s) { s.pending = new_pending(w.now(), false); }); }, seconds(30), {}},
      {"login awaiting approval",
       [](World& w) {
         w.seed_started_login();
         w.service->handlers[Endpoint::Poll] = [](std::string_view) { return status_answer("pending"); };
       },
       seconds(5), {Endpoint::Poll}},
      {"ten days left",
       [](World& w) { w.seed([&](State& s) { s.active = new_active(w.now() - day, w.now() + 10 * day); }); },
       seconds(30), {}},
      {"seven days left",
       [](World& w) {
         // Exactly seven days left, on a clock that does not move by itself, so this tests the
         // edge of the window: it is already time to renew. At ten days nothing is sent.
         w.seed([&](State& s) { s.active = new_active(w.now() - day, w.now() + store::renewal_window_seconds); });
         w.service->handlers[Endpoint::Recover] = [&w](std::string_view) { return ok(w.renewal_certificate()); };
       },
       seconds(30), {Endpoint::Recover}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    // Stopping at the first pause limits each case to a single step.
    Pauses pauses(1);
    run(w.client.run_maintenance(pauses.stop.second, pauses.sleeper()));
    pauses.expect_bases({c.delay});
    EXPECT_EQ(w.service->endpoints(), c.sent);
  }
}

TEST(Maintenance, FailuresBackOffAndOneSuccessResets) {
  World w;
  // Expired with no renewal: every step fails before reaching the service.
  w.seed([&](State& s) { s.active = new_active(w.now() - 10 * day, w.now() - 1); });
  Pauses pauses(8);
  pauses.on_pause = [&](std::size_t count) {
    // At the seventh pause the expired identity disappears, so the next step has nothing to do and
    // succeeds.
    if (count == 7) w.seed([](State& s) { s.active.reset(); });
  };
  run(w.client.run_maintenance(pauses.stop.second, pauses.sleeper()));
  // The pause doubles from 10 s to 160 s; the next would be 320 s and is capped at 300 s. One
  // successful step brings it back to the normal 30 s.
  pauses.expect_bases({seconds(10), seconds(20), seconds(40), seconds(80), seconds(160), seconds(300), seconds(300),
                       seconds(30)});
  EXPECT_TRUE(w.service->sent.empty());
  // The steps fail with ReauthRequired, which is not stored, just as when renew is called
  // directly.
  EXPECT_FALSE(w.state().last_error);
}

TEST(Maintenance, StopsAtOnceDuringALongBackOff) {
  World w;
  w.seed([&](State& s) { s.active = new_active(w.now() - 10 * day, w.now() - 1); });
  auto [sender, receiver] = stop_channel();
  // The loop occupies this thread, so the stop has to come from another one, 300 ms later and well
  // inside the first pause.
  std::thread stopper([&sender] {
    std::this_thread::sleep_for(milliseconds(300));
    sender.send(true);
  });
  const auto began = std::chrono::steady_clock::now();
  run(w.client.run_maintenance(receiver));  // the real sleep: 10 s after the first failure
  const auto took = std::chrono::steady_clock::now() - began;
  // Joined before the scope ends, since the thread refers to sender.
  stopper.join();
  EXPECT_LT(took, seconds(5));
}

TEST(Maintenance, StopsAtOnceDuringAStepAndWhenTheSenderGoesAway) {
  for (const bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "stop sent");
    World w;
    w.seed_started_login();
    w.service->hang = true;  // the poll never returns
    auto [sender, receiver] = stop_channel();
    std::thread stopper([&sender, drop_sender] {
      std::this_thread::sleep_for(milliseconds(300));
      if (drop_sender) {
        // Moved into a local that is destroyed at the end of the block, which closes the channel
        // without sending a value.
        StopSender gone = std::move(sender);
      } else {
        sender.send(true);
      }
    });
    // The limit of 100 is never reached, so a stop can only come from the other thread.
    Pauses pauses(100);
    const auto began = std::chrono::steady_clock::now();
    run(w.client.run_maintenance(receiver, pauses.sleeper()));
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    EXPECT_LT(took, seconds(5));
    // No pause was asked for, so the stop broke into the waiting poll and did not take effect
    // between two steps.
    EXPECT_TRUE(pauses.delays.empty());
    EXPECT_EQ(w.service->endpoints(), std::vector{Endpoint::Poll});
  }
}

TEST(Maintenance, ReturnsAtOnceWhenStoppedBeforeItStarts) {
  for (const bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender already gone" : "stop already sent");
    World w;
    w.seed_started_login();
    // A poll that began and was waited for would hang for an hour, so a quick return shows that
    // the loop noticed the earlier stop.
    w.service->hang = true;
    auto [sender, receiver] = stop_channel();
    if (drop_sender) {
      // The sender is gone before the loop first looks at the channel, so a closed channel has to
      // be recognised from its state and not from an event.
      StopSender gone = std::move(sender);
    } else {
      sender.send(true);
    }
    Pauses pauses(100);
    run(w.client.run_maintenance(receiver, pauses.sleeper()));
    EXPECT_TRUE(pauses.delays.empty());
  }
}

}  // namespace
}  // namespace router_identity::client
