// TLS straight on a socket, against Asio's own TLS stream as the server over
// loopback: data that cannot go at once (a write larger than the socket
// takes) arrives whole and in order, and each way a connection ends reads
// as Asio's stream reads it, which the proxy's failure kinds rely on.
#include "router_core/tls_socket.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "devstack/ca.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using tarnwheel::async::as_value;
using ServerStream = ssl::stream<tcp::socket>;

class TlsSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::int64_t now = std::time(nullptr);
    auto authority = devstack::ca::Authority::create(now - 3600);
    ASSERT_TRUE(authority);
    auto request = devstack::ca::make_device_request();
    ASSERT_TRUE(request);
    devstack::ca::Identity identity{"1", "org-1", 1, "user-1", "d1c0f9a4-5b7e-4c1a-9f3e-2a6b8c0d4e21"};
    auto issued = authority->issue(request->csr_pem, identity, now - 60, now + 86'400);
    ASSERT_TRUE(issued);
    chain_pem_ = std::string(issued->certificate_pem.view()) + std::string(issued->chain_pem.view());
    key_pem_ = std::string(request->private_key_pem.data(), request->private_key_pem.size());
  }

  void SetUp() override {
    server_ctx_.use_certificate_chain(asio::buffer(chain_pem_));
    server_ctx_.use_private_key(asio::buffer(key_pem_), ssl::context::pem);
    client_ctx_.set_verify_mode(ssl::verify_none);  // the server's identity is not the subject here
  }

  // Runs server on the accepted, handshaken side and client on a handshaken
  // TlsSocket, both to their end, within a time limit.
  void run(std::function<asio::awaitable<void>(ServerStream&)> server,
           std::function<asio::awaitable<void>(TlsSocket&)> client) {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    const auto endpoint = acceptor.local_endpoint();
    int finished = 0;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [ec, accepted] = co_await acceptor.async_accept(as_value);
          EXPECT_FALSE(ec) << ec.message();
          ServerStream stream(std::move(accepted), server_ctx_);
          auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, as_value);
          EXPECT_FALSE(handshake_ec) << handshake_ec.message();
          if (!handshake_ec) co_await server(stream);
          ++finished;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io_);
          auto [ec] = co_await socket.async_connect(endpoint, as_value);
          EXPECT_FALSE(ec) << ec.message();
          auto made =
              TlsSocket::make(std::move(socket), tarnwheel::openssl::ssl_ptr(SSL_new(client_ctx_.native_handle())));
          EXPECT_TRUE(made);
          if (!made) co_return;
          TlsSocket& tls = *made;
          const auto handshake_ec = co_await tls.handshake();
          EXPECT_FALSE(handshake_ec) << handshake_ec.message();
          if (!handshake_ec) co_await client(tls);
          ++finished;
        },
        asio::detached);
    io_.run_for(std::chrono::seconds(30));
    EXPECT_EQ(finished, 2) << "both sides must finish";
  }

  static inline std::string chain_pem_;
  static inline std::string key_pem_;
  asio::io_context io_;
  ssl::context server_ctx_{ssl::context::tls_server};
  ssl::context client_ctx_{ssl::context::tls_client};
};

[[nodiscard]] std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return text;
}

// Writes all of text through drive(), from a sequence of many small pieces
// and some large ones, so that writes coalesce, write in part and block.
asio::awaitable<error_code> write_all(TlsSocket& tls, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::vector<asio::const_buffer> pieces;
    for (std::size_t offset = at, n = 0; offset < text.size() && n < 40; ++n) {
      const std::size_t size = std::min<std::size_t>(n % 8 == 7 ? 40'000 : 97, text.size() - offset);
      pieces.emplace_back(text.data() + offset, size);
      offset += size;
    }
    std::size_t written = 0;
    if (auto ec = co_await tls.drive(
            [&](TlsSocket::Attempt& attempt, error_code& failed) { written = attempt.write_some(pieces, failed); }))
      co_return ec;
    at += written;
  }
  co_return error_code();
}

TEST_F(TlsSocketTest, MoreThanTheSocketTakesArrivesWholeBothWays) {
  const std::string upload = pattern(6 * 1024 * 1024);
  const std::string download = pattern(3 * 1024 * 1024 + 5);
  std::string received_by_server;
  std::string received_by_client;
  run(
      [&](ServerStream& server) -> asio::awaitable<void> {
        // Late to read, so the client's writes fill the socket and block.
        asio::steady_timer late(server.get_executor(), std::chrono::milliseconds(100));
        co_await late.async_wait(as_value);
        received_by_server.resize(upload.size());
        auto [read_ec, n] = co_await asio::async_read(server, asio::buffer(received_by_server), as_value);
        EXPECT_FALSE(read_ec) << read_ec.message();
        auto [write_ec, m] = co_await asio::async_write(server, asio::buffer(download), as_value);
        EXPECT_FALSE(write_ec) << write_ec.message();
        co_await server.async_shutdown(as_value);
      },
      [&](TlsSocket& tls) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await write_all(tls, upload));
        std::vector<char> piece(10'000);
        for (;;) {
          auto [ec, n] = co_await tls.read_some(asio::buffer(piece));
          if (ec) {
            EXPECT_EQ(ec, asio::error::eof) << ec.message();  // the server's close_notify
            break;
          }
          received_by_client.append(piece.data(), n);
        }
      });
  EXPECT_TRUE(received_by_server == upload);
  EXPECT_TRUE(received_by_client == download);
}

TEST_F(TlsSocketTest, EachEndReadsAsAsiosStreamReadsIt) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(ServerStream&)> end;
    error_code expected;
    bool keeps_data;  // a reset may overtake what was sent before it
  };
  const Case cases[] = {
      {"close_notify", [](ServerStream& s) -> asio::awaitable<void> { (void)co_await s.async_shutdown(as_value); },
       asio::error::eof, true},
      // An ordinary close without close_notify: the data may have been cut.
      {"close alone",
       [](ServerStream& s) -> asio::awaitable<void> {
         s.next_layer().close();
         co_return;
       },
       ssl::error::stream_truncated, true},
      {"reset",
       [](ServerStream& s) -> asio::awaitable<void> {
         s.next_layer().set_option(asio::socket_base::linger(true, 0));
         s.next_layer().close();
         co_return;
       },
       asio::error::connection_reset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_code seen;
    std::string received;
    run(
        [&](ServerStream& server) -> asio::awaitable<void> {
          auto [ec, n] = co_await asio::async_write(server, asio::buffer(std::string_view("last words")), as_value);
          EXPECT_FALSE(ec);
          co_await c.end(server);
        },
        [&](TlsSocket& tls) -> asio::awaitable<void> {
          std::array<char, 64> piece{};
          for (;;) {
            auto [ec, n] = co_await tls.read_some(asio::buffer(piece));
            if (ec) {
              seen = ec;
              break;
            }
            received.append(piece.data(), n);
          }
        });
    if (c.keeps_data) {
      EXPECT_EQ(received, "last words");
    }
    EXPECT_EQ(seen, c.expected) << seen.message();
    io_.restart();
  }
}

// Each side ends its own direction: after our close_notify the peer reads
// its end of data and still answers, and we read that answer to its own end.
// The answer is larger than the socket takes, so the peer writes while our
// side is already closed for writing.
TEST_F(TlsSocketTest, ShutdownEndsOnlyOurDirection) {
  const std::string answer = pattern(3 * 1024 * 1024);
  std::string asked, received;
  error_code server_end, client_end, second_shutdown;
  run(
      [&](ServerStream& server) -> asio::awaitable<void> {
        std::array<char, 256> piece{};
        for (;;) {
          auto [ec, n] = co_await server.async_read_some(asio::buffer(piece), as_value);
          if (ec) {
            server_end = ec;
            break;
          }
          asked.append(piece.data(), n);
        }
        auto [ec, n] = co_await asio::async_write(server, asio::buffer(answer), as_value);
        EXPECT_FALSE(ec) << ec.message();
        (void)co_await server.async_shutdown(as_value);
      },
      [&](TlsSocket& tls) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await write_all(tls, "question"));
        const auto shut = co_await tls.shutdown();
        EXPECT_FALSE(shut) << shut.message();
        second_shutdown = co_await tls.shutdown();
        std::vector<char> piece(64 * 1024);
        for (;;) {
          auto [ec, n] = co_await tls.read_some(asio::buffer(piece));
          if (ec) {
            client_end = ec;
            break;
          }
          received.append(piece.data(), n);
        }
      });
  EXPECT_EQ(asked, "question");
  EXPECT_EQ(server_end, asio::error::eof) << server_end.message();
  EXPECT_FALSE(second_shutdown) << second_shutdown.message();
  EXPECT_TRUE(received == answer) << received.size() << " of " << answer.size() << " bytes";
  EXPECT_EQ(client_end, asio::error::eof) << client_end.message();
}

TEST_F(TlsSocketTest, WritingToAPeerThatIsGoneFailsWithoutASignal) {
  error_code seen;
  run(
      [&](ServerStream& server) -> asio::awaitable<void> {
        // A plain close: our next write draws a reset, and the one after it
        // meets a connection the kernel calls broken.
        server.next_layer().close();
        co_return;
      },
      [&](TlsSocket& tls) -> asio::awaitable<void> {
        const std::string chunk(64 * 1024, 'x');
        // A write to a reset connection raises SIGPIPE unless told not to,
        // which would end this test's process.
        for (int i = 0; i < 100 && !seen; ++i) {
          asio::steady_timer pause(tls.socket().get_executor(), std::chrono::milliseconds(5));
          co_await pause.async_wait(as_value);
          seen = co_await write_all(tls, chunk);
        }
      });
  EXPECT_TRUE(seen == asio::error::broken_pipe || seen == asio::error::connection_reset) << seen.message();
}

}  // namespace
}  // namespace router_core::tls
