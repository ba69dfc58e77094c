// What the serving tests share: the development stack's relay as a
// recording upstream, a router serving connections on loopback as the
// supervisor would, and a plain client that speaks raw bytes with bounded
// waits, so malformed requests can be sent and every answer is read as it
// arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "devstack/ca.hpp"
#include "devstack/service.hpp"
#include "router_core/proxy.hpp"
#include "router_identity/store.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/testing/temp_dir.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace router_core::proxy::fixture {

using namespace std::chrono_literals;

// Polls done until it holds or limit passes; whether it held.
[[nodiscard]] bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// One request as the relay recorded it.
struct Record {
  std::string head;  // request line and header lines, as received
  std::string target;
  std::string body;
  std::uint64_t body_length = 0;
  std::string framing;  // "none", "content-length" or "chunked"
  bool complete = false;
  std::string answer;
  std::uint64_t connection = 0;
};

// The development stack on a thread of its own, its relay scripted and read
// through the control port.
class Stack {
 public:
  static std::unique_ptr<Stack> start();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack();

  [[nodiscard]] const std::string& relay_url() const noexcept { return stack_->addresses().relay_url; }
  [[nodiscard]] const std::string& server_root_pem() const noexcept { return server_root_pem_; }
  [[nodiscard]] const devstack::ca::Authority& client_authority() const noexcept { return *authority_; }

  // Status and body of one control request; 0 when the port did not answer.
  [[nodiscard]] std::pair<unsigned, std::string> control(std::string_view method, std::string_view target,
                                                         std::string_view body = "") const;
  // Replaces the queue of scripted answers: {"answers":[...]}.
  [[nodiscard]] bool script(std::string_view answers) const;
  [[nodiscard]] bool reset() const;
  [[nodiscard]] std::vector<Record> records() const;
  // The records once there are at least count (bounded wait: the relay
  // records on its own thread).
  [[nodiscard]] std::vector<Record> records_once(std::size_t count) const;

 private:
  Stack() = default;

  tarnwheel::testing::TempDir dir_{"proxy-test"};
  std::unique_ptr<devstack::service::Devstack> stack_;
  std::thread runner_;
  std::string server_root_pem_;
  std::optional<devstack::ca::Authority> authority_;
};

// A test suite whose tests share one stack, reset before each of them.
class StackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = Stack::start().release(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(stack_, nullptr);
    ASSERT_TRUE(stack_->reset());
  }
  static const Stack& stack() { return *stack_; }

 private:
  static inline Stack* stack_ = nullptr;
};

struct RouterOptions {
  std::optional<std::string> upstream;         // the relay unless given
  std::optional<std::string> server_root_pem;  // the stack's unless given
  bool with_identity = true;                   // an active identity in the store, else an empty store
  std::uint32_t max_in_flight = 32;
  std::chrono::milliseconds request_timeout = 30s;
  std::chrono::milliseconds header_read_timeout = 10s;
  int send_buffer = 0;  // SO_SNDBUF of accepted sockets, when not 0
};

// Serves connections as the supervisor does: a single-threaded event loop
// on its own thread, serve_connection spawned per accepted socket with a
// cancellation slot of its own.
class Router {
 public:
  static std::unique_ptr<Router> start(const Stack& stack, RouterOptions options = {});
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::vector<ProxyLog> events() const;
  [[nodiscard]] std::size_t accepted() const noexcept { return accepted_.load(); }
  [[nodiscard]] std::size_t ended() const noexcept { return ended_.load(); }
  [[nodiscard]] std::size_t failed() const noexcept { return failed_.load(); }
  [[nodiscard]] const RequestCounters& counters() const noexcept { return *counters_; }
  // The identity store's last_error, "" when it holds none.
  [[nodiscard]] std::string last_error() const;

  // Cancels every open connection task (terminal cancellation).
  void cancel_connections();

 private:
  Router() = default;
  boost::asio::awaitable<void> accept_loop();

  tarnwheel::testing::TempDir data_{"proxy-test"};
  std::optional<router_identity::store::IdentityStore> store_;
  std::shared_ptr<RequestCounters> counters_ = std::make_shared<RequestCounters>();
  mutable std::mutex mutex_;
  std::vector<ProxyLog> events_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<std::size_t> failed_{0};
  int send_buffer_ = 0;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::list<boost::asio::cancellation_signal> signals_;  // router thread only
  std::shared_ptr<const Serving> serving_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One answer as the client read it.
struct Reply {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::vector<std::uint64_t> chunks;  // sizes of the data chunks, when chunked
  bool chunked = false;
};

// A plain TCP client; every read waits at most 10 seconds.
class Client {
 public:
  explicit Client(std::uint16_t port, int receive_buffer = 0);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const noexcept { return static_cast<bool>(fd_); }
  void send(std::string_view bytes);
  void shutdown_send();
  void close() { fd_.reset(); }

  // The next answer; nullopt when the connection ended or no complete
  // answer came in time. A HEAD request's answer has no body. With
  // stop_after, reading stops once the body holds that many bytes.
  [[nodiscard]] std::optional<Reply> reply(bool head_request = false,
                                           std::size_t stop_after = static_cast<std::size_t>(-1));
  // Only the head of the next answer; its body stays unread.
  [[nodiscard]] std::optional<Reply> head_only();
  // What arrives until the router ends the connection; nullopt when it did
  // not end it in time.
  [[nodiscard]] std::optional<std::string> rest();
  // The same, and whether the end was a reset rather than a clean close.
  struct Ending {
    std::string bytes;
    bool reset = false;
  };
  [[nodiscard]] std::optional<Ending> ending();

 private:
  // One read into pending_; false on end of stream, error or timeout.
  bool fill();

  using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;
  // Feeds pending_ to the parser until its head, or with body its whole
  // message, is done; false when the bytes did not come in time.
  bool parse(bool body, std::size_t stop_after);

  tarnwheel::unique_fd fd_;
  std::string pending_;
  std::optional<Parser> parser_;  // an answer being read
  std::vector<std::uint64_t> chunks_;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk_ =
      [this](std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) {
        if (size > 0) chunks_.push_back(size);
      };
};

// A relay that misbehaves as a test tells it to: each connection on
// loopback is handed to the test's behaviour, one at a time on a thread of
// its own, with blocking OpenSSL under a server certificate of its own
// authority (server_root_pem(), for the router to trust). Every read and
// write waits at most 10 seconds. A connection the behaviour leaves open
// is closed without close_notify.
class HostileRelay {
 public:
  class Peer {
   public:
    Peer(int fd, SSL_CTX& context);
    // The server's side of the handshake: a client certificate is asked for
    // and any is taken, or, with refuse, refused as revoked. Over TLS 1.3
    // that alert reaches the client after its side of the handshake.
    bool handshake(bool refuse = false);
    // Bytes until the first blank line (a head's end) or the end of the
    // stream: decrypted after the handshake, as they came before it.
    std::string read_head();
    // Whatever one read brings, plain or decrypted as above.
    std::string read_some();
    bool write(std::string_view bytes);
    void close_notify();
    // The connection ends with a reset once the behaviour returns.
    void reset();

   private:
    int fd_;
    tarnwheel::openssl::ssl_ptr ssl_;
    bool secured_ = false;
  };
  using Behaviour = std::function<void(Peer&)>;

  // narrow: accepted connections take little at a time (a small receive
  // buffer and segment size), so a sender that meets a relay not reading
  // soon has to wait.
  explicit HostileRelay(Behaviour behaviour, bool narrow = false);
  HostileRelay(const HostileRelay&) = delete;
  HostileRelay& operator=(const HostileRelay&) = delete;
  ~HostileRelay();

  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const std::string& server_root_pem() const noexcept { return root_pem_; }
  // Connections whose behaviour has ended.
  [[nodiscard]] std::size_t served() const noexcept { return served_.load(); }

 private:
  tarnwheel::unique_fd fd_;
  std::uint16_t port_ = 0;
  std::string root_pem_;
  tarnwheel::openssl::ssl_ctx_ptr context_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> served_{0};
  std::thread thread_;
};

// A listening socket nobody accepts on: whether a connection attempt arrived.
class Listener {
 public:
  Listener();
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] bool connection_pending() const;

 private:
  tarnwheel::unique_fd fd_;
  std::uint16_t port_ = 0;
};

// The events as lines: "Access METHOD PATH STATUS BYTES", "Failure STATUS
// CODE METHOD PATH" or "BodyError", each ending in a line feed.
[[nodiscard]] std::string lines(const std::vector<ProxyLog>& events);

// The events of one kind, in order.
template <class Event>
[[nodiscard]] std::vector<Event> only(const std::vector<ProxyLog>& events) {
  std::vector<Event> out;
  for (const auto& event : events)
    if (const auto* e = std::get_if<Event>(&event)) out.push_back(*e);
  return out;
}

}  // namespace router_core::proxy::fixture
