// The relay as a test upstream, over real loopback mutual TLS with a client
// certificate from the stack's own client authority: what it records, how it
// answers when scripted, and the alerts it refuses handshakes with.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "devstack/ca.hpp"
#include "devstack/service.hpp"
#include "router_identity/crypto.hpp"
#include "tarnwheel/openssl.hpp"
#include "router_identity/wire.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ossl = tarnwheel::openssl;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using session_ptr = std::unique_ptr<SSL_SESSION, ossl::fn_deleter<SSL_SESSION_free>>;

// Whole seconds since the epoch, the unit in which SetUpTestSuite passes the certificate's
// validity window to the authority.
[[nodiscard]] std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[nodiscard]] std::string port_of(const std::string& origin) { return origin.substr(origin.rfind(':') + 1); }

// Bad base64url becomes a marker string instead of an exception, so a comparison in a test fails
// with readable text.
[[nodiscard]] std::string decoded(const boost::json::value& text) {
  auto bytes = router_identity::crypto::base64url_decode(text.as_string());
  if (!bytes) return "<not base64url>";
  return std::string(bytes->view());
}

// A response read back from the bytes the relay sent, with the sizes of its chunks.
struct Parsed {
  // From put when the bytes are malformed, or from put_eof when they stop before the message is
  // complete.
  beast::error_code error;
  http::response<http::string_body> message;
  // Sizes in order of arrival, without the zero-sized chunk that ends a chunked body.
  std::vector<std::uint64_t> chunks;
  std::size_t used = 0;  // bytes of the input this response took
};

// Parses one response from the front of the bytes and treats their end as the end of the
// connection. Bytes after a complete message are left alone, and used tells the caller where they
// begin.
[[nodiscard]] Parsed parse(std::string_view bytes) {
  Parsed out;
  http::response_parser<http::string_body> parser;
  // Without eager, put would stop after the header and leave the body unread.
  parser.eager(true);
  // Beast's default body limit would otherwise turn a large echo into an error.
  parser.body_limit(boost::none);
  // The parser keeps a reference to this callable, not a copy, so it has to be a named object that
  // lives as long as the parsing does.
  auto on_chunk = [&out](std::uint64_t size, beast::string_view, beast::error_code&) {
    if (size > 0) out.chunks.push_back(size);
  };
  parser.on_chunk_header(on_chunk);
  out.used = parser.put(asio::buffer(bytes.data(), bytes.size()), out.error);
  // The end of input completes a body that has no stated length, but is an error for one that
  // does: 5 bytes after "Content-Length: 10" give partial_message here.
  if (!out.error && !parser.is_done()) parser.put_eof(out.error);
  out.message = parser.release();
  return out;
}

// The values are OpenSSL's own protocol constants, so client_tls can cast them straight into the
// version limits.
enum class Version : int { Tls12 = TLS1_2_VERSION, Tls13 = TLS1_3_VERSION };

// The result of one exchange. When handshake is set, bytes is empty and session is null.
struct Outcome {
  beast::error_code handshake;  // the failed handshake's error; nothing was sent then
  std::string bytes;            // everything the relay sent until it closed
  session_ptr session;          // to resume with
};

// One stack serves a whole suite, because starting it and issuing a certificate need doing just
// once; SetUp resets the relay's state between tests. Tests talk to two of its ports: plain HTTP
// to control, for scripts and records, and mutual TLS to the relay through Connection and
// exchange. The members are static because the suite-level hooks are.
class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "upstream-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = new std::filesystem::path(pattern);
    devstack::service::Options options;
    options.state_dir = *root_ / "state";
    // Port 0 leaves the choice to the system, so parallel runs don't collide. The tests read the
    // real ports back from addresses().
    options.enroll_port = 0;
    options.relay_port = 0;
    options.control_port = 0;
    auto created = devstack::service::Devstack::create(options);
    ASSERT_TRUE(created.has_value());
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    stack_ = created->release();
    // run() gets its own thread because the tests use blocking calls on theirs. It is ended by
    // stop() in TearDownTestSuite.
    runner_ = new std::thread([] { stack_->run(); });

    // A client certificate from the stack's own client authority.
    auto authority = devstack::ca::Authority::load(options.state_dir / "client-ca");
    ASSERT_TRUE(authority.has_value());
    auto request = devstack::ca::make_device_request();
    ASSERT_TRUE(request.has_value());
    auto device_id = router_identity::crypto::new_uuid();
    ASSERT_TRUE(device_id.has_value());
    devstack::ca::Identity identity;
    identity.version.assign(router_identity::wire::protocol_version);
    identity.organization_id = "upstream-test-org";
    identity.policy_epoch = 1;
    identity.user_id = "upstream-test-user";
    identity.device_id.assign(*device_id);
    // The window opens 60 seconds in the past, so the certificate is already valid when the first
    // handshake uses it, and closes an hour ahead, well beyond the length of a run.
    auto issued = authority->issue(request->csr_pem, identity, now() - 60, now() + 3600);
    ASSERT_TRUE(issued.has_value());
    // Kept for comparison with the client_serial of each record.
    serial_ = new std::string(issued->serial.view());
    // The client's own certificate has to come first and its issuers after it, the order
    // use_certificate_chain expects.
    chain_ = new std::string(std::string(issued->certificate_pem.view()) + std::string(issued->chain_pem.view()));
    key_ = new std::string(request->private_key_pem.view());
  }

  static void TearDownTestSuite() {
    // A null stack_ means set-up failed before the thread was started, so there is nothing to stop
    // or join.
    if (stack_ == nullptr) return;
    // The order matters: stop() lets run() return, join waits for that, and only then may the
    // stack that the thread was using be deleted. Joining first would wait on a loop nobody has
    // told to end.
    stack_->stop();
    runner_->join();
    delete runner_;
    delete stack_;
    // The state directory goes after the stack that was using it.
    std::filesystem::remove_all(*root_);
    delete root_;
    delete serial_;
    delete chain_;
    delete key_;
  }

  // Clears the records and any leftover script. It also restarts the numbering of connections,
  // which tests that expect the first connection to be 1 depend on.
  void SetUp() override { ASSERT_EQ(control("POST", "/control/upstream/reset").first, 200u); }

  // Sends one request to the control port over a fresh plain connection and returns status and
  // body. Network errors throw, which gtest reports as a failure of the running test; an HTTP
  // error status is returned for the caller to judge.
  static std::pair<unsigned, std::string> control(std::string_view method, std::string_view target,
                                                  std::string_view body = "") {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", port_of(stack_->addresses().control_url)));
    http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = std::string(body);
    // Derives Content-Length from the body, so it has to run after the body is set.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), response.body()};
  }

  // Installs the answers for the coming requests. A failed assertion here leaves this helper but
  // not the calling test; the text of the script is printed with it.
  static void script(std::string_view answers) {
    ASSERT_EQ(control("POST", "/control/upstream/script", answers).first, 200u) << answers;
  }

  static boost::json::array records() {
    const auto [status, body] = control("GET", "/control/upstream/requests");
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_EQ(status, 200u);
    return boost::json::parse(body).as_array();
  }

  // Bounded: the relay records on its own thread.
  static boost::json::array records_once(std::size_t count) {
    // At most 500 waits of 10 ms, about five seconds plus the time of the requests. After that the
    // caller gets whatever is there, so its own size check fails with the real count.
    for (int attempt = 0; attempt < 500; ++attempt) {
      auto current = records();
      if (current.size() >= count) return current;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return records();
  }

  // A client context that trusts the stack's server root and presents the suite's client
  // certificate.
  static std::shared_ptr<asio::ssl::context> client_tls(Version version) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->load_verify_file((*root_ / "state" / "server-root.pem").string());
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->use_certificate_chain(asio::buffer(*chain_));
    tls->use_private_key(asio::buffer(*key_), asio::ssl::context::pem);
    // With minimum and maximum equal, a handshake either uses exactly this version or fails; it
    // can't settle on another one.
    SSL_CTX_set_min_proto_version(tls->native_handle(), static_cast<int>(version));
    SSL_CTX_set_max_proto_version(tls->native_handle(), static_cast<int>(version));
    return tls;
  }

  // A connected and handshaken client; the handshake's error when it failed.
  struct Connection {
    // Members are destroyed in reverse order, so the stream goes before the io_context and TLS
    // context it was built on. Keep io and tls declared above it.
    asio::io_context io;
    std::shared_ptr<asio::ssl::context> tls;
    std::optional<Stream> stream;
    beast::error_code handshake;

    // Connects and shakes hands at once. A failed TCP connection throws, while a failed handshake
    // is stored in the field, since some tests expect it. Check handshake before calling send.
    explicit Connection(Version version, SSL_SESSION* resume = nullptr) : tls(client_tls(version)) {
      stream.emplace(io, *tls);
      asio::ip::tcp::resolver resolver(io);
      beast::get_lowest_layer(*stream).connect(
          resolver.resolve("127.0.0.1", port_of(stack_->addresses().relay_url)));
      // The session has to be set before the handshake, because the client offers it in its first
      // message.
      if (resume != nullptr) SSL_set_session(stream->native_handle(), resume);
      stream->handshake(asio::ssl::stream_base::client, handshake);
    }

    // Loops until everything is written and throws on an error.
    void send(std::string_view bytes) { asio::write(*stream, asio::buffer(bytes.data(), bytes.size())); }

    // Everything until the relay closes; then a clean close, so the session stays resumable.
    std::string read_to_end() {
      std::string out;
      std::array<char, 16384> piece{};
      beast::error_code ec;
      // Any error ends the loop, an orderly close and an abrupt one alike. Whether the answer was
      // cut short shows later, in parse.
      while (!ec) {
        const std::size_t n = stream->read_some(asio::buffer(piece), ec);
        out.append(piece.data(), n);
      }
      // The result is ignored, as the relay may already have closed its side.
      stream->shutdown(ec);
      return out;
    }
  };

  // One full round on a new connection: handshake, send, read until the relay closes. The request
  // or its answer has to make the relay close the connection, or the read blocks; most callers
  // send "Connection: close" for that.
  static Outcome exchange(std::string_view request, Version version = Version::Tls13, SSL_SESSION* resume = nullptr) {
    Connection connection(version, resume);
    Outcome out;
    out.handshake = connection.handshake;
    if (out.handshake) return out;
    connection.send(request);
    out.bytes = connection.read_to_end();
    // Taken after reading, because TLS 1.3 delivers its session tickets after the handshake and
    // the client processes them during reads. SSL_get1_session adds a reference, so the session
    // outlives the connection.
    out.session.reset(SSL_get1_session(connection.stream->native_handle()));
    return out;
  }

  // For tests that care about the connection or the answer and not about the request.
  static constexpr std::string_view closing_get = "GET /probe HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";

  static inline std::filesystem::path* root_ = nullptr;
  static inline devstack::service::Devstack* stack_ = nullptr;
  static inline std::thread* runner_ = nullptr;
  static inline std::string* serial_ = nullptr;
  static inline std::string* chain_ = nullptr;
  static inline std::string* key_ = nullptr;
};

TEST_F(UpstreamTest, RecordsHeadBodyAndFramingAsReceived) {
  struct Case {
    const char* name;
    std::string_view head;
    std::string_view body;  // as sent, framing included
    const char* framing;
    std::string_view content;  // the body without its framing
  };
  // The heads mix upper and lower case and split a repeated header around another one, so a record
  // rebuilt from parsed fields would not match. In the chunked case, chunks of 5 and 6 bytes, one
  // with an extension, have to come back as the 11 bytes "hello world".
  static constexpr Case cases[] = {
      {"no body", "GET /a/b?c=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Mixed-Case: a\r\nconnection: close\r\n\r\n", "",
       "none", ""},
      {"content-length",
       "POST /upload HTTP/1.1\r\nHost: relay\r\nx-dup: 1\r\nContent-Length: 5\r\nx-dup: 2\r\nConnection: close\r\n\r\n",
       "hello", "content-length", "hello"},
      {"empty content-length", "PUT /empty HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "", "content-length", ""},
      {"chunked",
       "POST /chunks HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "chunked", "hello world"},
      {"extension method", "PURGE * HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n", "", "none", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto outcome = exchange(std::string(c.head) + std::string(c.body));
    ASSERT_FALSE(outcome.handshake) << outcome.handshake.message();
    const auto answer = parse(outcome.bytes);
    ASSERT_FALSE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.message.result_int(), 200u);

    const auto all = records();
    // Records pile up within the test, one per case, with the newest last.
    ASSERT_EQ(all.size(), i + 1);
    const auto& record = all.back().as_object();
    EXPECT_EQ(decoded(record.at("head_base64url")), c.head);
    EXPECT_EQ(decoded(record.at("body_base64url")), c.content);
    EXPECT_EQ(record.at("body_length").to_number<std::uint64_t>(), c.content.size());
    EXPECT_EQ(record.at("framing").as_string(), c.framing);
    EXPECT_EQ(record.at("tls_version").as_string(), "TLSv1.3");
    // exchange was given no session to resume, so each case makes a full handshake.
    EXPECT_EQ(record.at("session_reused").as_bool(), false);
    EXPECT_EQ(record.at("client_serial").as_string(), *serial_);
    EXPECT_EQ(record.at("complete").as_bool(), true);
    EXPECT_EQ(record.at("answer").as_string(), "echo");
    // Numbering starts at 1 after the reset in SetUp, and each case opens one connection.
    EXPECT_EQ(record.at("connection").to_number<std::uint64_t>(), i + 1);
  }
}

TEST_F(UpstreamTest, KeepsTheStartOfALargeBodyAndCountsAllOfIt) {
  // The relay keeps the first 1,048,576 bytes of a body. This one has 1,049,576, so the recorded
  // length has to exceed the recorded content by 1000.
  constexpr std::size_t kept = 1 << 20;
  const std::string body(kept + 1000, 'b');
  const auto outcome = exchange("POST /big HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_FALSE(outcome.handshake);
  ASSERT_EQ(parse(outcome.bytes).message.result_int(), 200u);
  const auto all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("body_length").to_number<std::uint64_t>(), body.size());
  EXPECT_EQ(decoded(all[0].at("body_base64url")), body.substr(0, kept));
}

TEST_F(UpstreamTest, RecordsABodyCutShortAsIncomplete) {
  Connection connection(Version::Tls13);
  ASSERT_FALSE(connection.handshake);
  // Four bytes of the ten announced.
  connection.send("POST /cut HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n\r\nabcd");
  // A half close: what was sent still arrives, then the body ends early.
  beast::get_lowest_layer(*connection.stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  // No answer comes that would show the request was handled, so the test polls for the record.
  const auto all = records_once(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("complete").as_bool(), false);
  EXPECT_EQ(all[0].at("body_length").to_number<std::uint64_t>(), 4u);
  EXPECT_EQ(decoded(all[0].at("body_base64url")), "abcd");
  EXPECT_EQ(all[0].at("answer").as_string(), "none");
}

TEST_F(UpstreamTest, InvitesTheBodyOfARequestThatExpectsIt) {
  Connection connection(Version::Tls13);
  ASSERT_FALSE(connection.handshake);
  connection.send("PUT /later HTTP/1.1\r\nHost: relay\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                  "Connection: close\r\n\r\n");
  // The relay has to send this before it has seen any of the body; a relay that waited for the
  // body first would leave both sides waiting.
  constexpr std::string_view invitation = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string received;
  std::array<char, 256> piece{};
  // The 25 bytes may arrive in several reads.
  while (received.size() < invitation.size()) {
    beast::error_code ec;
    // The order in which the two arguments are evaluated doesn't matter: data() gives just the
    // address that the read fills before append copies from it.
    received.append(piece.data(), connection.stream->read_some(asio::buffer(piece), ec));
    ASSERT_FALSE(ec) << ec.message();
  }
  // Exact equality also shows that no part of the final answer came before the body.
  EXPECT_EQ(received, invitation);
  connection.send("abc");
  // The invitation has been consumed already, so parse starts at the final answer.
  const auto answer = parse(connection.read_to_end());
  EXPECT_EQ(answer.message.result_int(), 200u);
  EXPECT_EQ(boost::json::parse(answer.message.body()).at("body").as_string(), "abc");
}

TEST_F(UpstreamTest, RecordsNeitherRenewalsNorMalformedRequests) {
  struct Case {
    const char* name;
    std::string_view request;
    unsigned status;
    const char* code;
  };
  // The last two requests don't ask for a close. exchange still returns, because the relay closes
  // after refusing them.
  static constexpr Case cases[] = {
      {"renewal", "POST /enroll/renew HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       400, "INVALID_REQUEST"},
      {"not http", "HELLO THERE\r\n\r\n", 400, "INVALID_REQUEST"},
      {"two lengths", "POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400,
       "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = parse(exchange(c.request).bytes);
    ASSERT_FALSE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.message.result_int(), c.status);
    EXPECT_EQ(boost::json::parse(answer.message.body()).at("code").as_string(), c.code);
  }
  EXPECT_TRUE(records().empty());
}

// A suite of its own for gtest, so the inherited SetUpTestSuite runs for it too and it gets its
// own stack and certificate.
class UpstreamVersionTest : public UpstreamTest, public ::testing::WithParamInterface<Version> {};

TEST_P(UpstreamVersionTest, RecordsTheVersionAndAResumedSession) {
  const Version version = GetParam();
  const auto first = exchange(closing_get, version);
  ASSERT_FALSE(first.handshake);
  ASSERT_NE(first.session, nullptr);
  // Checked here so that a missing ticket fails at its cause, and not later as a session that
  // wasn't reused.
  ASSERT_EQ(SSL_SESSION_is_resumable(first.session.get()), 1);
  const auto second = exchange(closing_get, version, first.session.get());
  ASSERT_FALSE(second.handshake);

  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  const char* name = version == Version::Tls13 ? "TLSv1.3" : "TLSv1.2";
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].at("tls_version").as_string(), name);
    // False for the first connection and true for the second, which offered the first one's
    // session.
    EXPECT_EQ(all[i].at("session_reused").as_bool(), i == 1);
    // A resumed session still knows the certificate of the full handshake.
    EXPECT_EQ(all[i].at("client_serial").as_string(), *serial_);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, UpstreamVersionTest, ::testing::Values(Version::Tls12, Version::Tls13),
                         [](const auto& version) { return version.param == Version::Tls13 ? "Tls13" : "Tls12"; });

TEST_F(UpstreamTest, AnswersTwoRequestsOnOneConnection) {
  // Both requests go out in one write. The first doesn't ask for a close, and its Content-Length
  // of 3 marks where the second begins.
  const auto outcome = exchange(
      "POST /one HTTP/1.1\r\nHost: relay\r\nContent-Length: 3\r\n\r\nabc"
      "GET /two HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  ASSERT_FALSE(outcome.handshake);
  const auto first = parse(outcome.bytes);
  ASSERT_FALSE(first.error) << first.error.message();
  // The answers arrive back to back, so the second starts at the first byte the first parse didn't
  // take.
  const auto second = parse(std::string_view(outcome.bytes).substr(first.used));
  ASSERT_FALSE(second.error) << second.error.message();
  EXPECT_EQ(boost::json::parse(first.message.body()).at("target").as_string(), "/one");
  EXPECT_EQ(boost::json::parse(second.message.body()).at("target").as_string(), "/two");

  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("connection"), all[1].at("connection"));
  EXPECT_EQ(decoded(all[0].at("body_base64url")), "abc");
}

TEST_F(UpstreamTest, ScriptedAnswersAreUsedOnceEachThenTheEchoReturns) {
  struct Case {
    const char* name;
    const char* answer;
    // A plain function pointer, which lambdas without captures convert to, so the table can be
    // constexpr. An ASSERT inside leaves the lambda and not the test.
    void (*check)(const std::string& bytes);
  };
  static constexpr Case cases[] = {
      {"echo", R"({"kind":"echo"})",
       [](const std::string& bytes) {
         const auto answer = parse(bytes);
         ASSERT_FALSE(answer.error);
         EXPECT_EQ(answer.message[http::field::content_type], "application/json");
         const auto echo = boost::json::parse(answer.message.body());
         EXPECT_EQ(echo.at("method").as_string(), "POST");
         EXPECT_EQ(echo.at("target").as_string(), "/scripted?x=1");
         EXPECT_EQ(echo.at("body").as_string(), "ping");
         // Headers are echoed as pairs, in the order and letter case they were sent.
         EXPECT_EQ(echo.at("headers").as_array()[0], boost::json::parse(R"(["Host","relay"])"));
       }},
      {"respond", R"({"kind":"respond","status":201,"headers":[["x-a","1"],["X-B","two"]],"body":"made"})",
       [](const std::string& bytes) {
         const auto answer = parse(bytes);
         ASSERT_FALSE(answer.error);
         EXPECT_EQ(answer.message.result_int(), 201u);
         EXPECT_EQ(answer.message["x-a"], "1");
         // Beast looks up field names without regard to case, so this finds the scripted "X-B".
         EXPECT_EQ(answer.message["x-b"], "two");
         // Not in the script: the relay adds the length of "made" itself.
         EXPECT_EQ(answer.message[http::field::content_length], "4");
         EXPECT_EQ(answer.message.body(), "made");
         EXPECT_EQ(bytes.find("x-tarnwheel-certificate-status"), std::string::npos);
       }},
      {"certificate status",
       R"({"kind":"certificate_status","certificate_status":"rejected",)"
       R"("headers":[["content-type","text/plain"]],"body":"no"})",
       [](const std::string& bytes) {
         const auto answer = parse(bytes);
         ASSERT_FALSE(answer.error);
         // The script names no status, so this is the default.
         EXPECT_EQ(answer.message.result_int(), 200u);
         EXPECT_EQ(answer.message["x-tarnwheel-certificate-status"], "rejected");
         EXPECT_EQ(answer.message[http::field::content_type], "text/plain");
         EXPECT_EQ(answer.message.body(), "no");
       }},
      {"stream",
       R"({"kind":"stream","status":200,"headers":[["content-type","text/event-stream"]],)"
       R"("frames":["one","three","fifteen"],"delay_ms":5})",
       [](const std::string& bytes) {
         const auto answer = parse(bytes);
         ASSERT_FALSE(answer.error);
         EXPECT_EQ(answer.message[http::field::transfer_encoding], "chunked");
         EXPECT_EQ(answer.message[http::field::content_type], "text/event-stream");
         // One chunk per frame: "one", "three" and "fifteen" have 3, 5 and 7 bytes. Joined frames
         // would show up as fewer, larger chunks.
         EXPECT_EQ(answer.chunks, (std::vector<std::uint64_t>{3, 5, 7}));
         EXPECT_EQ(answer.message.body(), "onethreefifteen");
       }},
      {"break", R"({"kind":"break","status":200,"content_length":10,"body":"12345"})",
       [](const std::string& bytes) {
         const auto answer = parse(bytes);
         // Ten bytes promised, five sent, then the connection ends. What did arrive is still
         // readable.
         EXPECT_EQ(answer.error, http::error::partial_message);
         EXPECT_EQ(answer.message[http::field::content_length], "10");
         EXPECT_EQ(answer.message.body(), "12345");
       }},
      {"no content", R"({"kind":"respond","status":204,"headers":[["x-a","1"]]})",
       [](const std::string& bytes) {
         const auto answer = parse(bytes);
         ASSERT_FALSE(answer.error);
         EXPECT_EQ(answer.message.result_int(), 204u);
         EXPECT_EQ(answer.message["x-a"], "1");
         EXPECT_EQ(answer.message.count(http::field::content_length), 0u);
       }},
      {"raw", R"({"kind":"raw","data":"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef"})",
       [](const std::string& bytes) { EXPECT_EQ(bytes, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef"); }},
  };
  constexpr std::string_view request =
      "POST /scripted?x=1 HTTP/1.1\r\nHost: relay\r\nContent-Length: 4\r\nConnection: close\r\n\r\nping";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(std::string(R"({"answers":[)") + c.answer + "]}");
    const auto scripted = exchange(request);
    ASSERT_FALSE(scripted.handshake);
    c.check(scripted.bytes);
    // The same request again, now with the script used up, has to get the echo.
    const auto after = parse(exchange(request).bytes);
    ASSERT_FALSE(after.error);
    EXPECT_EQ(boost::json::parse(after.message.body()).at("target").as_string(), "/scripted?x=1");
  }

  // A reset drops the script with the records.
  script(R"({"answers":[{"kind":"respond","status":202}]})");
  ASSERT_EQ(control("POST", "/control/upstream/reset").first, 200u);
  // 200 and not 202 shows that the script is gone. This request also leaves the first record
  // counted below.
  EXPECT_EQ(parse(exchange(request).bytes).message.result_int(), 200u);

  // Answers go in the order given; each record names the answer its request got.
  script(R"({"answers":[{"kind":"respond","status":202},{"kind":"respond","status":203}]})");
  EXPECT_EQ(parse(exchange(request).bytes).message.result_int(), 202u);
  EXPECT_EQ(parse(exchange(request).bytes).message.result_int(), 203u);
  EXPECT_EQ(parse(exchange(request).bytes).message.result_int(), 200u);
  const auto all = records();
  // Counted since the reset above: one echo, then 202, 203 and the echo after them.
  ASSERT_EQ(all.size(), 4u);
  const char* answers[] = {"echo", "respond", "respond", "echo"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].at("answer").as_string(), answers[i]);
    EXPECT_EQ(all[i].at("connection").to_number<std::uint64_t>(), i + 1);
  }
}

TEST_F(UpstreamTest, HangReadsTheRequestAndNeverAnswers) {
  script(R"({"answers":[{"kind":"hang"}]})");
  // A bare Connection, since exchange would wait for a close that doesn't come.
  Connection hanging(Version::Tls13);
  ASSERT_FALSE(hanging.handshake);
  hanging.send("POST /wait HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\nhi");
  auto all = records_once(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("answer").as_string(), "hang");
  EXPECT_EQ(decoded(all[0].at("body_base64url")), "hi");

  // Other connections are served meanwhile, and by then the hanging one has
  // neither an answer nor an end waiting.
  EXPECT_EQ(parse(exchange(closing_get).bytes).message.result_int(), 200u);
  // From here a read with nothing to deliver returns would_block at once instead of waiting.
  beast::get_lowest_layer(*hanging.stream).socket().non_blocking(true);
  std::array<char, 64> piece{};
  beast::error_code ec;
  EXPECT_EQ(hanging.stream->read_some(asio::buffer(piece), ec), 0u);
  // An end of stream here would mean that the relay had closed the connection.
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
}

TEST_F(UpstreamTest, AlertRefusesTheNextHandshakeOnly) {
  struct Case {
    const char* name;
    Version version;
    int alert;
    int reason;  // what the client reads from the alert it received
  };
  static constexpr Case cases[] = {
      {"certificate_revoked", Version::Tls13, 44, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED},
      {"handshake_failure", Version::Tls13, 40, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
      {"certificate_required", Version::Tls13, 116, SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED},
      {"access_denied", Version::Tls13, 49, SSL_R_TLSV1_ALERT_ACCESS_DENIED},
      {"certificate_revoked over TLS 1.2", Version::Tls12, 44, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED},
      {"unknown_ca over TLS 1.2", Version::Tls12, 48, SSL_R_TLSV1_ALERT_UNKNOWN_CA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The alert goes into the script as its number, not as a name.
    script(R"({"answers":[{"kind":"alert","alert":)" + std::to_string(c.alert) + "}]}");
    const auto refused = exchange(closing_get, c.version);
    // In TLS 1.3 a client finishes its handshake before the server has judged its certificate, and
    // a later alert would surface at the first read. The refusal therefore has to reach the client
    // while it is still shaking hands.
    ASSERT_TRUE(refused.handshake);
    EXPECT_EQ(refused.handshake.category(), asio::error::get_ssl_category());
    // The error value is OpenSSL's packed code; the reason is one part of it.
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(refused.handshake.value())), c.reason)
        << refused.handshake.message();
    // OpenSSL numbers the reason for a received alert as 1000 plus the alert, so 44 becomes 1044.
    // This checks the table itself.
    EXPECT_EQ(c.reason, SSL_AD_REASON_OFFSET + c.alert);
    // A plain connection after the refusal has to work, which shows that the alert was used up.
    const auto next = exchange(closing_get, c.version);
    ASSERT_FALSE(next.handshake) << next.handshake.message();
    EXPECT_EQ(parse(next.bytes).message.result_int(), 200u);
  }
  // One record per case, from the exchange that succeeded; a refused handshake leaves none.
  EXPECT_EQ(records().size(), std::size(cases));

  // An alert waits for a handshake: a request on a connection opened before
  // it was scripted gets the echo, and the next connection the alert.
  Connection open(Version::Tls13);
  ASSERT_FALSE(open.handshake);
  script(R"({"answers":[{"kind":"alert","alert":44},{"kind":"respond","status":299}]})");
  open.send(closing_get);
  // 200 also shows that the request didn't reach past the waiting alert to take the 299 behind it.
  EXPECT_EQ(parse(open.read_to_end()).message.result_int(), 200u);
  const auto refused = exchange(closing_get);
  ASSERT_TRUE(refused.handshake);
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(refused.handshake.value())),
            SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED);
  // With the alert used up, the 299 is next in line.
  EXPECT_EQ(parse(exchange(closing_get).bytes).message.result_int(), 299u);
}

TEST_F(UpstreamTest, ControlRefusesMalformedScriptsAndKeepsTheLastGoodOne) {
  // 299 differs from the echo's 200, so the last line can tell whether this script survived.
  script(R"({"answers":[{"kind":"respond","status":299}]})");
  // Several entries sit just past a limit: statuses 199 and 600, and a delay of 60001 ms. A break
  // whose length equals its body would break nothing, and an empty frame would be a zero-sized
  // chunk, which ends a chunked body early. Headers that set the framing are refused, as is a line
  // break in a value, which would start another header.
  static constexpr const char* bad[] = {
      "",
      "[]",
      R"({"answers":[{"kind":"respond"}],"more":1})",
      R"({"answers":[{"kind":"teleport"}]})",
      R"({"answers":[{"kind":"respond","frames":["a"]}]})",
      R"({"answers":[{"kind":"hang","status":200}]})",
      R"({"answers":[{"kind":"alert"}]})",
      R"({"answers":[{"kind":"alert","alert":200}]})",
      R"({"answers":[{"kind":"respond","status":199}]})",
      R"({"answers":[{"kind":"respond","status":600}]})",
      R"({"answers":[{"kind":"respond","status":204,"body":"x"}]})",
      R"({"answers":[{"kind":"respond","status":"200"}]})",
      R"({"answers":[{"kind":"respond","headers":[["x-a","1","2"]]}]})",
      R"({"answers":[{"kind":"respond","headers":[["x a","1"]]}]})",
      R"({"answers":[{"kind":"respond","headers":[["x-a","1\r\nx-b: 2"]]}]})",
      R"({"answers":[{"kind":"respond","headers":[["Content-Length","1"]]}]})",
      R"({"answers":[{"kind":"stream","headers":[["transfer-encoding","chunked"]],"frames":["a"]}]})",
      R"({"answers":[{"kind":"stream","frames":["a",""]}]})",
      R"({"answers":[{"kind":"stream","frames":["a"],"delay_ms":-1}]})",
      R"({"answers":[{"kind":"stream","frames":["a"],"delay_ms":60001}]})",
      R"({"answers":[{"kind":"break","content_length":3,"body":"abc"}]})",
      R"({"answers":[{"kind":"certificate_status"}]})",
      R"({"answers":[{"kind":"raw","data":""}]})",
      // One bad answer spoils the whole script.
      R"({"answers":[{"kind":"respond","status":201},{"kind":"raw"}]})",
  };
  for (const auto* body : bad) {
    SCOPED_TRACE(body);
    const auto [status, answer] = control("POST", "/control/upstream/script", body);
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, R"({"code":"INVALID_REQUEST"})");
  }
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(control("GET", "/control/upstream/script").first, 405u);
  EXPECT_EQ(control("POST", "/control/upstream/requests").first, 405u);
  EXPECT_EQ(control("GET", "/control/upstream/reset").first, 405u);
  EXPECT_EQ(control("GET", "/control/upstream/elsewhere").first, 404u);
  // The refused scripts neither replaced the waiting answer nor used it up.
  EXPECT_EQ(parse(exchange(closing_get).bytes).message.result_int(), 299u);
}

}  // namespace
