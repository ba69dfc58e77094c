// The development stack through its real interfaces: the device's own HTTPS
// transport against the enrollment service and the relay, and plain HTTP
// against the control port.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "devstack/service.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/store.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "router_identity/transport.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/testing/run.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace client = router_identity::client;
namespace crypto = router_identity::crypto;
namespace store = router_identity::store;
namespace samples = router_identity::testing;
namespace wire = router_identity::wire;
using router_identity::IdentityError;
using tarnwheel::SecretBuffer;
using tarnwheel::testing::run;

// Unix time in whole seconds, the unit in which the tests compare certificate times and stamp
// signed requests.
[[nodiscard]] std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives the exact bytes, so that two reads can be compared for equality. A file that cannot be
// opened gives an empty string, not an error.
[[nodiscard]] std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the device side has to keep between start and poll. The request carries only a challenge
// made from verifier; the verifier itself is shown later by proof().
struct Device {
  crypto::DeviceKey key;
  SecretBuffer verifier;
  std::string device_id;
};

// Runs one stack for the whole suite, on its own thread, and talks to it over real sockets. send()
// and refusal() go through the device's transport, raw_https() goes round it, and control() plays
// the operator. Because the stack is shared, logins and revocations of earlier tests may still be
// there; tests therefore make their own devices and look for their own entries in lists instead of
// expecting exact contents.
class DevstackTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The order matters: create() has to come first, because the
  // ports and the two root certificates read below exist only after it.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(temp_.emplace("devstack-test").path() / "state");
    devstack::service::Options options;
    options.state_dir = *dir_;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real ports are
    // known only through addresses().
    options.enroll_port = 0;
    options.relay_port = 0;
    options.control_port = 0;
    auto created = devstack::service::Devstack::create(options);
    ASSERT_TRUE(created.has_value());
    // From here the suite owns the stack through a bare pointer, which TearDownTestSuite()
    // deletes.
    stack_ = created->release();
    // run() occupies this thread until stop() is called, so the tests can use blocking calls on
    // their own thread.
    runner_ = new std::thread([] { stack_->run(); });

    // The enrollment service is trusted the way the device trusts any: through the system roots.
    ::setenv("SSL_CERT_FILE", (*dir_ / "server-root.pem").c_str(), 1);
    const auto& addresses = stack_->addresses();
    origins_ = new client::Origins{addresses.enroll_url, addresses.relay_url};
    auto backend = client::HttpsBackend::create(
        client::HttpsConfig{*origins_, read_text(*dir_ / "server-root.pem"), std::chrono::seconds(5),
                            std::chrono::seconds(20)});
    ASSERT_TRUE(backend.has_value());
    backend_ = new std::shared_ptr<client::HttpsBackend>(std::move(*backend));
    // Built from the client root, not the server root: it judges the certificates issued to
    // devices, while the backend above checks the servers.
    auto trust = crypto::IdentityTrust::create(read_text(*dir_ / "client-root.pem"));
    ASSERT_TRUE(trust.has_value());
    trust_ = new crypto::IdentityTrust(std::move(*trust));
  }

  static void TearDownTestSuite() {
    // create() failed, so there is no thread to stop or join. If a later step of the setup failed,
    // the pointers not yet set are null and deleting them does nothing.
    if (stack_ == nullptr) return;
    stack_->stop();
    // The thread uses the stack until run() returns, so the join has to come before the stack is
    // deleted.
    runner_->join();
    delete runner_;
    delete stack_;
    delete backend_;
    delete origins_;
    delete trust_;
    delete dir_;
    temp_.reset();
  }

  // Some tests end with a switch still set, such as the rejected certificate on the relay; without
  // this reset it would shape the answers in the next test.
  void SetUp() override { ASSERT_EQ(control("POST", "/reset").first, 200u); }

  // One plain HTTP exchange with the control port.
  static std::pair<unsigned, std::string> control(std::string_view method, std::string_view target,
                                                  std::string_view body = "") {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    const auto port = stack_->addresses().control_url.substr(stack_->addresses().control_url.rfind(':') + 1);
    stream.connect(resolver.resolve("127.0.0.1", port));
    http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = std::string(body);
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), response.body()};
  }

  // Asks the server each time, so two calls can be compared as before and after. The result is a
  // temporary: callers copy the member they need in the same statement, as a reference into it
  // would dangle.
  static boost::json::object state() { return boost::json::parse(control("GET", "/state").second).as_object(); }

  struct RawAnswer {
    unsigned status = 0;
    std::string body;
    std::string certificate_status;  // the relay's x-tarnwheel-certificate-status header
  };

  // One HTTPS exchange without the device's transport, optionally presenting
  // identity; nullopt when the connection or the handshake fails.
  static std::optional<RawAnswer> raw_https(const std::string& origin, std::string_view target,
                                            const store::ActiveIdentity* identity = nullptr) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file((*dir_ / "server-root.pem").string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (identity != nullptr) {
      // The device's own certificate has to come first, followed by its issuers; TLS wants that
      // order and OpenSSL takes the first one as the certificate that belongs to the key.
      const std::string chain = std::string(identity->certificate.certificate_pem.view()) +
                                std::string(identity->certificate.chain_pem.view());
      tls.use_certificate_chain(asio::buffer(chain));
      tls.use_private_key(asio::buffer(identity->key.private_key_pem.view()), asio::ssl::context::pem);
    }
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    asio::ip::tcp::resolver resolver(io);
    // Network calls report through ec instead of throwing, because a refused connection is an
    // expected outcome for some callers.
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", origin.substr(origin.rfind(':') + 1)),
                                            ec);
    if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return std::nullopt;
    http::request<http::string_body> request{http::verb::post, std::string(target), 11};
    request.set(http::field::host, "127.0.0.1");
    // A marker header that the echo test looks for in the relay's answer.
    request.set("x-probe", "1");
    request.body() = "{}";
    request.prepare_payload();
    http::write(stream, request, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's own limit, so that the caller can measure an oversized body instead of
    // getting a read error.
    parser.body_limit(boost::none);
    if (!ec) http::read(stream, buffer, parser, ec);
    // In TLS 1.3 the client can finish its handshake before the server has judged the client
    // certificate. A refusal then shows up only in the write or the read, so those errors count as
    // a failed handshake too.
    if (ec) return std::nullopt;
    const auto& response = parser.get();
    // A header that is absent reads as an empty string, which is how a caller sees that nothing
    // was flagged.
    return RawAnswer{response.result_int(), response.body(),
                     std::string(response["x-tarnwheel-certificate-status"])};
  }

  // A failed ASSERT leaves only this helper, not the calling test, so the body is printed to show
  // which switch was refused.
  static void set_mode(std::string_view body) { ASSERT_EQ(control("POST", "/mode", body).first, 200u) << body; }

  template <class Response, class Request>
  static std::expected<Response, IdentityError> send(client::Endpoint endpoint, const Request& request,
                                                     std::optional<store::ActiveIdentity> identity = std::nullopt) {
    // Goes through the client's full path, so a refusal arrives as the IdentityError that a device
    // would see, not as the server's code; refusal() gives the code.
    return run(client::send<Response>(**backend_, endpoint, request, std::move(identity)));
  }

  // The error code of a refused request, read from the raw answer.
  template <class Request>
  static std::string refusal(client::Endpoint endpoint, const Request& request,
                             std::optional<store::ActiveIdentity> identity = std::nullopt) {
    auto reply = run((*backend_)->post(endpoint, tarnwheel::json::write(request), std::move(identity)));
    // The two fixed texts match no error code, so a comparison with an expected code fails and
    // prints what happened instead.
    if (!reply) return "transport failure";
    if (reply->status == 200) return "accepted";
    const auto body = boost::json::parse(reply->body.view());
    return std::string(body.at("code").as_string());
  }

  // Every call gives a new key, verifier and id, so logins do not affect each other. It aborts on
  // failure because ASSERT cannot be used in a function that returns a value.
  static Device new_device() {
    auto verifier = crypto::verifier();
    if (!verifier) std::abort();
    return Device{samples::new_key(), std::move(*verifier), std::string(samples::new_uuid().view())};
  }

  // A request that the service accepts as it stands. The challenge is derived from the device's
  // verifier, so only a proof() made with the same Device fits it.
  static wire::NativeStart start_request(const Device& device) {
    wire::NativeStart request;
    request.csr_pem = device.key.csr_pem;
    request.device_id.assign(device.device_id);
    request.device_kind = "linux_cli";
    request.device_label = "TarnwheelRouter Linux";
    request.challenge.assign(crypto::challenge(device.verifier.view()));
    return request;
  }

  // The two arguments need not belong together: passing another device makes the wrong proof that
  // the stranger in the login test sends.
  static wire::NativeProof proof(const wire::NativeStarted& started, const Device& device) {
    wire::NativeProof out;
    out.transaction = started.transaction;
    out.verifier = device.verifier;
    return out;
  }

  // Gives the HTTP status as text, "200" when approved and "404" when the login is no longer open.
  static std::string approve(const wire::NativeStarted& started) {
    const auto answer = control("POST", "/approve?transaction=" + std::string(started.transaction.view()));
    return std::to_string(answer.first);
  }

  // A full login: start, approval on the control port, poll.
  static store::ActiveIdentity login() {
    // Several tests need a certificate only as a starting point. If any step fails they could show
    // nothing, so the process aborts.
    Device device = new_device();
    auto started = send<wire::NativeStarted>(client::Endpoint::Start, start_request(device));
    if (!started || approve(*started) != "200") std::abort();
    auto result = send<wire::NativeResult>(client::Endpoint::Poll, proof(*started, device));
    if (!result || !result->certificate) std::abort();
    // Pairs the certificate with the key it was requested for. Both are moved out, so device must
    // not be used after this.
    return store::ActiveIdentity{std::move(device.key), std::move(*result->certificate)};
  }

  // A new operation id together with a new key. Using the same value again means retrying the same
  // operation, which the recover test depends on.
  static store::PendingRenewal new_renewal() {
    return store::PendingRenewal{samples::new_uuid(), samples::new_key(), now()};
  }

  // Signs with the key in active at the current time. The mode is part of what is signed, so a
  // request made for Recover does not pass as one for Renew.
  static wire::RenewalRequest renewal(const store::ActiveIdentity& active, const store::PendingRenewal& pending,
                                      client::RenewalMode mode) {
    auto request = client::renewal_request(active, pending, mode, now(), *origins_);
    if (!request) std::abort();
    return std::move(*request);
  }

  static wire::DeviceRevokeRequest revocation(const store::ActiveIdentity& active) {
    auto request = client::revoke_request(active, now(), *origins_);
    if (!request) std::abort();
    return std::move(*request);
  }

  // Held by pointer so that setup and teardown decide when each is built and destroyed, rather
  // than static initialization and program exit.
  static inline std::optional<tarnwheel::testing::TempDir> temp_;
  static inline std::filesystem::path* dir_ = nullptr;
  static inline devstack::service::Devstack* stack_ = nullptr;
  static inline std::thread* runner_ = nullptr;
  static inline client::Origins* origins_ = nullptr;
  static inline std::shared_ptr<client::HttpsBackend>* backend_ = nullptr;
  static inline crypto::IdentityTrust* trust_ = nullptr;
};

TEST_F(DevstackTest, LoginIsIssuedOnlyAfterApprovalAndOnlyToTheVerifierHolder) {
  Device device = new_device();
  auto started = send<wire::NativeStarted>(client::Endpoint::Start, start_request(device));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->version.view(), "1");
  // Fixed lengths and numbers in this block are what the device's protocol expects from a started
  // login, so a change in the service shows here first.
  EXPECT_EQ(started->transaction.size(), 43u);
  EXPECT_EQ(started->verification_uri.view(),
            origins_->enroll + "/enroll/native/verify?transaction=" + std::string(started->transaction.view()));
  EXPECT_EQ(started->expires_in, 600);
  EXPECT_EQ(started->interval, 5);
  EXPECT_EQ(started->spki_digest, device.key.spki_digest);
  const auto code = started->short_code.view();
  ASSERT_EQ(code.size(), 9u);
  for (std::size_t i = 0; i < code.size(); ++i) {
    SCOPED_TRACE(i);
    // The code is two groups of four with a dash at index 4, as in "ABCD-2345". The digits 0, 1, 8
    // and 9 do not occur.
    if (i == 4) {
      EXPECT_EQ(code[i], '-');
    } else {
      EXPECT_TRUE((code[i] >= 'A' && code[i] <= 'Z') || (code[i] >= '2' && code[i] <= '7'));
    }
  }

  // The same proof is sent before and after approval, so approval alone makes the difference
  // between pending and issued.
  auto pending = send<wire::NativeResult>(client::Endpoint::Poll, proof(*started, device));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->status.view(), "pending");
  EXPECT_EQ(pending->interval, 5);
  EXPECT_FALSE(pending->certificate.has_value());

  ASSERT_EQ(approve(*started), "200");
  // Someone who saw the transaction but not the verifier learns nothing.
  Device stranger = new_device();
  // Asked after approval, so the refusal can only come from the wrong verifier. The next poll also
  // shows that a failed proof does not use up the login.
  EXPECT_EQ(refusal(client::Endpoint::Poll, proof(*started, stranger)), "ENROLL_PROOF_INVALID");

  auto issued = send<wire::NativeResult>(client::Endpoint::Poll, proof(*started, device));
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->status.view(), "issued");
  ASSERT_TRUE(issued->certificate.has_value());
  EXPECT_EQ(issued->certificate->identity.device_id.view(), device.device_id);
  // There is no earlier identity to compare with on a first login; the recover test passes the
  // active one for a renewal.
  EXPECT_TRUE(trust_->validate(*issued->certificate, device.key, std::nullopt, now()).has_value());

  // Asking again gives the same certificate rather than a second one.
  auto again = send<wire::NativeResult>(client::Endpoint::Poll, proof(*started, device));
  // Both levels are checked because the comparison below dereferences them.
  ASSERT_TRUE(again.has_value() && again->certificate.has_value());
  EXPECT_EQ(*again->certificate, *issued->certificate);
}

// Each case spoils one field of a request that is otherwise accepted, so the code in the answer
// belongs to that field.
TEST_F(DevstackTest, StartRefusesRequestsThatProveNothing) {
  const Device device = new_device();
  struct Case {
    const char* name;
    void (*spoil)(wire::NativeStart&);
    const char* code;
  };
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // constexpr.
  static constexpr Case cases[] = {
      {"request whose signature does not hold",
       [](wire::NativeStart& r) {
         // The signature is the last thing in the request; change one of its bytes.
         auto csr = std::string(r.csr_pem.view());
         auto at = csr.find("\n-----END");
         // Walks back from the line break before the END line, passing over padding and line
         // breaks, until six base64 characters are counted. For an ending of "CDEFGH==" it passes
         // H, G, F, E, D and stops on C. The very last character is avoided because it can hold
         // unused bits, and changing those alone might leave the signature as it was.
         for (int skipped = 0; skipped < 6;) {
           --at;
           if (csr[at] != '=' && csr[at] != '\n') ++skipped;
         }
         // The new character always differs from the old one: A becomes B, and anything else
         // becomes A. The text stays valid base64, so the request still decodes and fails on its
         // signature.
         csr[at] = csr[at] == 'A' ? 'B' : 'A';
         r.csr_pem.assign(csr);
       },
       "CSR_INVALID"},
      {"challenge method plain", [](wire::NativeStart& r) { r.challenge_method = "plain"; },
       "INVALID_REQUEST"},
      {"short challenge", [](wire::NativeStart& r) { r.challenge = "abc"; }, "INVALID_REQUEST"},
      {"device id not a uuid", [](wire::NativeStart& r) { r.device_id = "laptop"; },
       "INVALID_REQUEST"},
      {"unknown device kind", [](wire::NativeStart& r) { r.device_kind = "phone"; },
       "INVALID_REQUEST"},
      {"control character in label", [](wire::NativeStart& r) { r.device_label = "a\tb"; },
       "INVALID_REQUEST"},
      {"protocol version 2", [](wire::NativeStart& r) { r.version = "2"; }, "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the faults do not add up.
    wire::NativeStart request = start_request(device);
    c.spoil(request);
    EXPECT_EQ(refusal(client::Endpoint::Start, request), c.code);
  }
}

// Closes a login in three ways and polls it with a valid proof each time. A denied or expired
// login sends the user back to logging in, while a cancelled one is reported as a rejected
// certificate.
TEST_F(DevstackTest, ClosedLoginsAnswerTheirCodes) {
  struct Case {
    const char* name;
    const char* control_path;  // empty: the device cancels it itself
    IdentityError poll_error;
  };
  static constexpr Case cases[] = {
      {"denied", "/deny?transaction=", IdentityError::ReauthRequired},
      {"expired", "/expire?transaction=", IdentityError::ReauthRequired},
      {"cancelled", "", IdentityError::CertificateRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device device = new_device();
    auto started = send<wire::NativeStarted>(client::Endpoint::Start, start_request(device));
    ASSERT_TRUE(started.has_value());
    const std::string transaction(started->transaction.view());
    if (std::string_view(c.control_path).empty()) {
      // Cancelling is the device's own request and carries the same proof as a poll; denying and
      // expiring happen on the control port, which needs only the transaction.
      auto cancelled = send<wire::NativeResult>(client::Endpoint::Cancel, proof(*started, device));
      ASSERT_TRUE(cancelled.has_value());
      EXPECT_EQ(cancelled->status.view(), "cancelled");
      // Copied, because the object that state() returned is gone after this statement.
      const auto listed = state().at("cancelled_transactions").as_array();
      EXPECT_NE(std::find(listed.begin(), listed.end(), boost::json::value(transaction)), listed.end());
    } else {
      // The table holds the path up to the equals sign, and the transaction completes it.
      ASSERT_EQ(control("POST", c.control_path + transaction).first, 200u);
    }
    auto polled = send<wire::NativeResult>(client::Endpoint::Poll, proof(*started, device));
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), c.poll_error);
    // A closed login cannot be approved any more.
    EXPECT_EQ(approve(*started), "404");
  }
}

// Follows one renewal operation through recover, renew, recover again and a retry. The operation
// id ties the steps together, so pending has to stay the same throughout.
TEST_F(DevstackTest, RecoverFindsWhatTheRelayIssuedForTheOperation) {
  const store::ActiveIdentity active = login();
  const store::PendingRenewal pending = new_renewal();

  // Nothing issued yet for this operation.
  auto early = send<wire::IssuedCertificate>(client::Endpoint::Recover,
                                             renewal(active, pending, client::RenewalMode::Recover));
  ASSERT_FALSE(early.has_value());
  // The service answers an unknown operation as a conflict, the same error as for an operation
  // that belongs to another key.
  EXPECT_EQ(early.error(), IdentityError::OperationConflict);

  // The relay gets the active certificate in the handshake, hence the last argument. Recover goes
  // to the enrollment service and is passed no identity.
  auto renewed = send<wire::IssuedCertificate>(client::Endpoint::Renew,
                                               renewal(active, pending, client::RenewalMode::Renew), active);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed->serial, active.certificate.serial);
  // The new certificate has to fit the pending key, not the old one, and keep the identity of the
  // active certificate.
  EXPECT_TRUE(trust_->validate(*renewed, pending.key, active.certificate.identity, now()).has_value());

  auto recovered = send<wire::IssuedCertificate>(client::Endpoint::Recover,
                                                 renewal(active, pending, client::RenewalMode::Recover));
  ASSERT_TRUE(recovered.has_value());
  // The relay issued it and the enrollment service finds it, so the two have to share their record
  // of operations.
  EXPECT_EQ(*recovered, *renewed);

  // A retried renewal gets the same certificate; the same operation for another key is a conflict.
  auto retried = send<wire::IssuedCertificate>(client::Endpoint::Renew,
                                               renewal(active, pending, client::RenewalMode::Renew), active);
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(*retried, *renewed);
  store::PendingRenewal other_key = new_renewal();
  // Keeps the new key but takes over the id already in use, so that only the key differs from the
  // recover request that succeeded.
  other_key.operation_id = pending.operation_id;
  auto conflicting = send<wire::IssuedCertificate>(client::Endpoint::Recover,
                                                   renewal(active, other_key, client::RenewalMode::Recover));
  ASSERT_FALSE(conflicting.has_value());
  EXPECT_EQ(conflicting.error(), IdentityError::OperationConflict);
}

// The refusals come first and use a certificate that is still valid, so they can only be due to
// the signature or the mismatch. Revocation comes last, because after it the relay no longer
// completes a handshake with that certificate.
TEST_F(DevstackTest, SignedRequestsMustBeSignedByTheCertificateKeyOverTheirOwnText) {
  const store::ActiveIdentity active = login();
  const store::ActiveIdentity stranger = login();
  const store::PendingRenewal pending = new_renewal();

  // The stranger's key signs requests naming the victim's certificate.
  store::ActiveIdentity forged{stranger.key, active.certificate};
  EXPECT_EQ(refusal(client::Endpoint::Revoke, revocation(forged)), "SIGNATURE_INVALID");
  EXPECT_EQ(refusal(client::Endpoint::Recover, renewal(forged, pending, client::RenewalMode::Recover)),
            "SIGNATURE_INVALID");

  // Changed by a single second after signing. The signature covers the timestamp, so an old
  // request cannot be given a new time.
  auto moved_time = revocation(active);
  moved_time.timestamp += 1;
  EXPECT_EQ(refusal(client::Endpoint::Revoke, moved_time), "SIGNATURE_INVALID");

  // A recover signature names the enrollment service; the relay does not take it for a renewal.
  EXPECT_EQ(refusal(client::Endpoint::Renew, renewal(active, pending, client::RenewalMode::Recover), active),
            "SIGNATURE_INVALID");
  // Renewing another certificate than the one presented is refused too.
  EXPECT_EQ(refusal(client::Endpoint::Renew, renewal(stranger, pending, client::RenewalMode::Renew), active),
            "INVALID_REQUEST");

  // The same kind of request, now signed by the right key and unchanged, is accepted; the refusals
  // above did not affect the certificate.
  auto revoked = send<wire::DeviceRevokeResult>(client::Endpoint::Revoke, revocation(active));
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->status.view(), "revoked");
  const auto serials = state().at("revoked_serials").as_array();
  EXPECT_NE(std::find(serials.begin(), serials.end(), boost::json::value(active.certificate.serial.view())),
            serials.end());

  // The relay now refuses the certificate in the handshake; the stranger's still works.
  auto refused = send<wire::IssuedCertificate>(client::Endpoint::Renew,
                                               renewal(active, pending, client::RenewalMode::Renew), active);
  ASSERT_FALSE(refused.has_value());
  // The device gets no answer with a code, only a failed connection, and so reports the service as
  // unavailable.
  EXPECT_EQ(refused.error(), IdentityError::ServiceUnavailable);
  // Shows that the relay itself is still up and that only the revoked certificate is shut out.
  EXPECT_TRUE(send<wire::IssuedCertificate>(client::Endpoint::Renew,
                                            renewal(stranger, new_renewal(), client::RenewalMode::Renew), stranger)
                  .has_value());
}

TEST_F(DevstackTest, SwitchesShapeTheAnswersTheDeviceSees) {
  struct Case {
    const char* mode;
    IdentityError expected;
  };
  // The table also fixes two less obvious results: a code the device does not know counts as an
  // unavailable service, and when a switch has both a redirect and a code, the code wins.
  static constexpr Case cases[] = {
      {R"({"endpoint":"start","code":"ENROLL_SLOW_DOWN"})", IdentityError::Busy},
      {R"({"endpoint":"all","code":"ENROLL_CAPACITY_REACHED"})", IdentityError::Busy},
      {R"({"endpoint":"start","code":"ORG_MEMBERSHIP_REQUIRED"})", IdentityError::ReauthRequired},
      {R"({"endpoint":"start","code":"SOMETHING_NEW"})", IdentityError::ServiceUnavailable},
      {R"({"endpoint":"start","extra_key":true})", IdentityError::CertificateInvalid},
      {R"({"endpoint":"start","redirect":true})", IdentityError::ServiceUnavailable},
      {R"({"endpoint":"start","redirect":true,"code":"CERT_OPERATION_CONFLICT"})", IdentityError::OperationConflict},
  };
  const Device device = new_device();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    auto started = send<wire::NativeStarted>(client::Endpoint::Start, start_request(device));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.expected);
    // A switch for one route hides the one for all routes. Without this reset the slow-down from
    // the first case would answer the second, and since both are expected as Busy, the test would
    // pass without trying "all".
    ASSERT_EQ(control("POST", "/reset").first, 200u);
  }

  // One byte more than a device may read.
  set_mode(R"({"endpoint":"start","oversized":true})");
  // Sent without the device's transport, which would stop at its limit and hide the size. The body
  // is no valid start request, yet the answer is 200, because the switch replaces normal handling.
  auto oversized = raw_https(origins_->enroll, "/enroll/native/start");
  ASSERT_TRUE(oversized.has_value());
  EXPECT_EQ(oversized->status, 200u);
  EXPECT_EQ(oversized->body.size(), 65537u);
  ASSERT_EQ(control("POST", "/reset").first, 200u);

  // A switch for one request only; the requests are counted either way.
  const auto before = state().at("requests").as_object();
  // A route that has had no request may be missing from the object, which counts as 0.
  const auto count = [](const boost::json::object& requests) {
    const auto* n = requests.if_contains("start");
    return n == nullptr ? std::int64_t{0} : n->to_number<std::int64_t>();
  };
  set_mode(R"({"endpoint":"start","code":"ENROLL_DENIED","times":1})");
  EXPECT_FALSE(send<wire::NativeStarted>(client::Endpoint::Start, start_request(device)).has_value());
  EXPECT_TRUE(send<wire::NativeStarted>(client::Endpoint::Start, start_request(device)).has_value());
  // One request was refused by the switch and one was handled. Comparing with the count taken
  // before keeps the result independent of earlier requests.
  EXPECT_EQ(count(state().at("requests").as_object()), count(before) + 2);

  // A certificate issued with a defect reaches the device, which must refuse it.
  set_mode(R"({"endpoint":"poll","defect":"leaf_server_auth"})");
  auto started = send<wire::NativeStarted>(client::Endpoint::Start, start_request(device));
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(approve(*started), "200");
  auto issued = send<wire::NativeResult>(client::Endpoint::Poll, proof(*started, device));
  // The poll itself succeeds, as the record is well formed. Only the validation below notices the
  // defect, and that same check passes for the certificate in the login test.
  ASSERT_TRUE(issued.has_value() && issued->certificate.has_value());
  EXPECT_FALSE(trust_->validate(*issued->certificate, device.key, std::nullopt, now()).has_value());
}

TEST_F(DevstackTest, RelayEchoesForCertifiedDevicesOnly) {
  const store::ActiveIdentity active = login();
  // Without a client certificate there is no HTTP answer at all, not even an error status.
  EXPECT_FALSE(raw_https(origins_->relay, "/v1/anything").has_value());

  // The query is part of the target so that the comparison below shows the relay passes it on
  // unchanged.
  auto echoed = raw_https(origins_->relay, "/v1/anything?x=1", &active);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->status, 200u);
  EXPECT_EQ(echoed->certificate_status, "");
  const auto echo = boost::json::parse(echoed->body).as_object();
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("target").as_string(), "/v1/anything?x=1");
  EXPECT_EQ(echo.at("body").as_string(), "{}");
  // Searches the serialized list, so the position of the header and the others around it do not
  // matter.
  EXPECT_NE(boost::json::serialize(echo.at("headers")).find(R"(["x-probe","1"])"), std::string::npos);
  // The request itself names no serial or device. The relay can have them only from the
  // certificate of the handshake.
  EXPECT_EQ(echo.at("certificate").at("serial").as_string(), active.certificate.serial.view());
  EXPECT_EQ(echo.at("certificate").at("device_id").as_string(), active.certificate.identity.device_id.view());

  set_mode(R"({"endpoint":"relay","reject_certificate":true})");
  auto rejected = raw_https(origins_->relay, "/v1/anything", &active);
  // The flag travels in a header of a normal answer. Unlike a revoked certificate, this one still
  // gets through the handshake.
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->certificate_status, "rejected");
}

TEST_F(DevstackTest, ControlRefusesMalformedSwitchesAndSettings) {
  // Each record breaks one rule: an unknown endpoint, nothing to do, an unknown defect, a negative
  // delay, zero requests, and a key that is not known.
  static constexpr const char* bad_modes[] = {
      R"({"endpoint":"nowhere","code":"ENROLL_DENIED"})",
      R"({"endpoint":"poll"})",
      R"({"endpoint":"poll","defect":"no_such_defect"})",
      R"({"endpoint":"poll","delay_seconds":-1})",
      R"({"endpoint":"poll","times":0})",
      R"({"endpoint":"poll","code":"X","surprise":1})",
  };
  for (const auto* body : bad_modes) {
    SCOPED_TRACE(body);
    EXPECT_EQ(control("POST", "/mode", body).first, 400u);
  }
  // Thirty days are 30 * 86400 = 2592000 seconds. This is one second more, and the next test shows
  // that the limit itself is accepted.
  EXPECT_EQ(control("POST", "/settings", R"({"leaf_validity_seconds":2592001})").first, 400u);
  EXPECT_EQ(control("POST", "/settings", R"({"leaf_validity_seconds":0})").first, 400u);
  // Refused records must leave nothing behind, not even a switch for part of what they asked.
  EXPECT_TRUE(state().at("switches").as_object().empty());
}

TEST_F(DevstackTest, ShorterValidityPutsANewCertificateInsideTheRenewalWindow) {
  // Six days: 6 * 86400 = 518400 seconds.
  ASSERT_EQ(control("POST", "/settings", R"({"leaf_validity_seconds":518400})").first, 200u);
  const store::ActiveIdentity active = login();
  // Logins after this line get thirty days again; the certificate already held keeps its six.
  ASSERT_EQ(control("POST", "/settings", R"({"leaf_validity_seconds":2592000})").first, 200u);
  const auto lifetime = active.certificate.not_after - active.certificate.not_before;
  EXPECT_EQ(lifetime, 518400);
  // At most six days are left at any moment after the login, and that has to be below the window,
  // so the certificate is due for renewal at once.
  EXPECT_LT(active.certificate.not_after - now(), store::renewal_window_seconds);
}

// Uses a directory and stacks of its own, not the fixture's, because it damages its state. The
// stacks are only created, never run, since the files are written at creation.
TEST(DevstackMaterials, StateDirectoryKeepsBothAuthoritiesAndRefusesAHalfOne) {
  const tarnwheel::testing::TempDir root("devstack-test");
  const auto dir = root.path() / "state";
  devstack::service::Options options;
  options.state_dir = dir;
  options.enroll_port = 0;
  options.relay_port = 0;
  options.control_port = 0;
  ASSERT_TRUE(devstack::service::Devstack::create(options).has_value());
  const std::string server_root = read_text(dir / "server-root.pem");
  const std::string client_root = read_text(dir / "client-root.pem");
  ASSERT_NE(server_root.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_NE(client_root.find("BEGIN CERTIFICATE"), std::string::npos);

  // The second start has to load the stored authorities. If it made new ones, devices that trust
  // the first roots would stop working after a restart.
  ASSERT_TRUE(devstack::service::Devstack::create(options).has_value());
  EXPECT_EQ(read_text(dir / "server-root.pem"), server_root);
  EXPECT_EQ(read_text(dir / "client-root.pem"), client_root);

  // Leaves a certificate without its key. The next start has to fail rather than fill the gap,
  // since a new key would not fit the stored root.
  std::filesystem::remove(dir / "server-root-key.pem");
  auto broken = devstack::service::Devstack::create(options);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), devstack::service::Error::Certificates);
  // The failed start must not have replaced the root that remained.
  EXPECT_EQ(read_text(dir / "server-root.pem"), server_root);
}

}  // namespace
