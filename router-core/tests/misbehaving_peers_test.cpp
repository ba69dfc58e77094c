// The request path against peers that misbehave: a relay that stalls, cuts,
// resets or sends an alert nobody can vouch for, and a client that stops
// reading or goes quiet. Each case makes a socket wait where the router
// must keep its place, or ends a connection where the router must tell
// whose fault it was.
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "message_io.hpp"
#include "proxy_fixture.hpp"

namespace router_core::proxy {
namespace {

namespace asio = boost::asio;
using namespace fixture;
using asio::ip::tcp;

[[nodiscard]] std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Where two long texts part, without printing them whole.
[[nodiscard]] std::string differs(std::string_view got, std::string_view want) {
  const auto at =
      static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) + ", apart from byte " +
         std::to_string(at) + ": \"" + std::string(got.substr(at, 40)) + "\" for \"" +
         std::string(want.substr(at, 40)) + "\"";
}

// Sixty header lines of about a kilobyte each: a head below the limit that
// no socket here takes at once.
[[nodiscard]] std::string big_fields() {
  std::string fields;
  for (int i = 0; i < 60; ++i)
    fields += "X-Big-" + std::to_string(i) + ": " + std::string(990, static_cast<char>('a' + i % 26)) + "\r\n";
  return fields;
}

class MisbehavingPeers : public StackSuite {
 protected:
  static std::unique_ptr<Router> router_for(const HostileRelay& relay) {
    RouterOptions options;
    options.upstream = relay.url();
    options.server_root_pem = relay.server_root_pem();
    return Router::start(stack(), options);
  }
};

// Both heads block halfway: the relay reads nothing for a while through a
// small window, and the client does not read its answer until later. Each
// side still receives exactly one head, byte for byte.
TEST_F(MisbehavingPeers, AHeadThatBlocksHalfwayArrivesOnceAndWhole) {
  const std::string fields = big_fields();
  std::mutex mutex;
  std::string received;
  HostileRelay relay(
      [&](HostileRelay::Peer& peer) {
        if (!peer.handshake()) return;
        std::this_thread::sleep_for(500ms);
        const std::string head = peer.read_head();
        {
          const std::lock_guard lock(mutex);
          received = head;
        }
        // The body later, so the head goes to the client on its own.
        peer.write("HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\n");
        std::this_thread::sleep_for(200ms);
        peer.write("ok");
        peer.close_notify();
      },
      true);
  RouterOptions options;
  options.upstream = relay.url();
  options.server_root_pem = relay.server_root_pem();
  options.send_buffer = 4096;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);

  Client client(router->port(), 4096);
  client.send("GET /big-head HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + fields + "\r\n");
  ASSERT_TRUE(eventually([&] { return relay.served() == 1; }));
  std::this_thread::sleep_for(500ms);  // the router's write to this client blocks meanwhile
  const auto answer = client.rest();
  ASSERT_TRUE(answer);
  EXPECT_EQ(count(*answer, "HTTP/1.1 "), 1u);
  EXPECT_EQ(count(*answer, "X-Big-"), 60u);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << answer->substr(0, 100);
  EXPECT_TRUE(answer->ends_with("\r\n\r\nok"))
      << answer->substr(answer->size() - std::min<std::size_t>(100, answer->size()));

  // The relay's Host replaces the client's, last in the head.
  const std::string port = relay.url().substr(relay.url().rfind(':') + 1);
  const std::string sent = "GET /big-head HTTP/1.1\r\n" + fields + "Host: 127.0.0.1:" + port + "\r\n\r\n";
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(received == sent) << differs(received, sent);
}

// Who is blamed when the relay fails: never the client whose upload was
// still under way, and the certificate only on the word of a relay it was
// presented to.
TEST_F(MisbehavingPeers, RelayFailuresAreTheRelaysAndOnlyItsWordOnTheCertificateCounts) {
  // A TLS alert record in plaintext: fatal bad_certificate.
  static constexpr std::string_view plaintext_alert("\x15\x03\x03\x00\x02\x02\x2a", 7);
  const std::string upload = "POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789";
  const std::string get = "GET /g HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    const char* name;
    HostileRelay::Behaviour behaviour;
    const std::string& request;
    unsigned status;
    std::string events;
    std::string last_error;
  };
  const auto drain = [](HostileRelay::Peer& peer) {
    while (!peer.read_some().empty()) {
    }
  };
  const Case cases[] = {
      {"a reset after the head, while the body is on its way",
       [](HostileRelay::Peer& peer) {
         if (!peer.handshake()) return;
         (void)peer.read_head();
         peer.reset();
       },
       upload, 502, "Failure 502 upstream_failure POST /up\nAccess POST /up 502 24\n", ""},
      {"the certificate refused after our side of the handshake, while the body is on its way",
       [&](HostileRelay::Peer& peer) {
         if (!peer.handshake(true)) drain(peer);
       },
       upload, 403, "Failure 403 CLIENT_CERT_REJECTED POST /up\nAccess POST /up 403 70\n", "CLIENT_CERT_REJECTED"},
      {"an alert in plaintext in place of the server's hello",
       [&](HostileRelay::Peer& peer) {
         (void)peer.read_some();
         peer.write(plaintext_alert);
         drain(peer);
       },
       get, 502, "Failure 502 upstream_failure GET /g\nAccess GET /g 502 24\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRelay relay(c.behaviour);
    auto router = router_for(relay);
    ASSERT_TRUE(router);
    Client client(router->port());
    client.send(c.request);
    const auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(eventually([&] { return lines(router->events()) == c.events; })) << lines(router->events());
    EXPECT_EQ(router->last_error(), c.last_error);
  }
}

// An HTTP/1.0 client learns that an answer broke off only from how the
// connection ends: a reset, never the clean close that ends a whole one.
TEST_F(MisbehavingPeers, ABodyThatBreaksOffEndsAnHttp10ClientsConnectionWithAReset) {
  struct Case {
    const char* name;
    std::string_view answer;
    bool close_notify;
    bool reset;
    std::string_view events;
  };
  constexpr Case cases[] = {
      {"chunks without the last one", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, true,
       "BodyError\nAccess GET /cut 200 5\n"},
      {"ended by the connection without close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", false, true,
       "BodyError\nAccess GET /cut 200 5\n"},
      {"ended by the connection with close_notify", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", true, false,
       "Access GET /cut 200 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRelay relay([&](HostileRelay::Peer& peer) {
      if (!peer.handshake()) return;
      (void)peer.read_head();
      peer.write(c.answer);
      if (c.close_notify) peer.close_notify();
    });
    auto router = router_for(relay);
    ASSERT_TRUE(router);
    Client client(router->port());
    client.send("GET /cut HTTP/1.0\r\n\r\n");
    const auto end = client.ending();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reset, c.reset);
    EXPECT_TRUE(end->bytes.starts_with("HTTP/1.1 200 OK\r\n")) << end->bytes;
    if (!c.reset) {
      EXPECT_TRUE(end->bytes.ends_with("\r\n\r\nhello")) << end->bytes;
    }
    EXPECT_TRUE(eventually([&] { return lines(router->events()) == c.events; })) << lines(router->events());
  }
}

// An upload leaves in records as large as TLS makes them, not in the small
// pieces a connection's first read of its head took.
TEST_F(MisbehavingPeers, AnUploadLeavesInFullRecords) {
  std::mutex mutex;
  std::size_t largest = 0;
  std::size_t total = 0;
  constexpr std::size_t size = 1 << 20;
  HostileRelay relay([&](HostileRelay::Peer& peer) {
    if (!peer.handshake()) return;
    std::string head = peer.read_head();
    std::size_t got = head.size() - head.find("\r\n\r\n") - 4;
    while (got < size) {
      const std::string piece = peer.read_some();  // one record at most
      if (piece.empty()) break;
      got += piece.size();
      const std::lock_guard lock(mutex);
      largest = std::max(largest, piece.size());
    }
    {
      const std::lock_guard lock(mutex);
      total = got;
    }
    peer.write("HTTP/1.1 204 No Content\r\n\r\n");
    peer.close_notify();
  });
  auto router = router_for(relay);
  ASSERT_TRUE(router);
  Client client(router->port());
  client.send("POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
              std::string(size, 'u'));
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204u);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(total, size);
  EXPECT_EQ(largest, std::size_t{16384});
}

// A connection's deadline that passes while nothing waits on the socket
// (the wait it would have cancelled had just completed) still ends the
// connection: the next wait ends at once instead of waiting for a client
// that went quiet.
TEST(Deadline, APassedDeadlineEndsEveryLaterWait) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  struct Case {
    const char* name;
    bool stopped;  // stopped before it passed
    bool ends;
  };
  constexpr Case cases[] = {{"stopped in time", true, false}, {"passed", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Deadline deadline(server);
    deadline.start(1ms);
    if (c.stopped) deadline.stop();
    io.restart();
    io.run_for(50ms);  // the timer fires with no operation to cancel

    bool ended = false;
    server.async_wait(tcp::socket::wait_read, [&](const boost::system::error_code&) { ended = true; });
    io.restart();
    io.run_for(300ms);
    EXPECT_EQ(ended, c.ends);
    if (!c.ends) {
      // Still open both ways: the client's bytes arrive.
      asio::write(client, asio::buffer("x", 1));
      io.restart();
      io.run_for(1s);
      EXPECT_TRUE(ended);
      std::array<char, 1> byte{};
      EXPECT_EQ(asio::read(server, asio::buffer(byte)), 1u);
    } else {
      std::array<char, 1> byte{};
      boost::system::error_code ec;
      EXPECT_EQ(server.read_some(asio::buffer(byte), ec), 0u);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

}  // namespace
}  // namespace router_core::proxy
