// The caller checks. Request heads are parsed by Beast from their text, so
// repeated headers reach the checks as a server would see them. Owners are
// looked up over real loopback connections (IPv4 and IPv6): our own client,
// a client forked to run as another user (needs root), and clients that
// have already gone; the kernel's answer is also fed in as crafted bytes.
#include "router_core/local.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "tarnwheel/testing/run.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace router_core::local {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using tarnwheel::testing::run;

// Failure messages need this because the answer holds either a uid or an enum; the error shows as
// its numeric value, to be looked up in PeerError's declaration.
std::string describe(const std::expected<uid_t, PeerError>& answer) {
  if (answer) return "uid " + std::to_string(*answer);
  return "error " + std::to_string(static_cast<int>(answer.error()));
}

// -------- request heads --------

struct HeadCase {
  std::string_view method;
  std::string_view target;
  std::string_view fields;  // header lines, each ending in CRLF
  // An empty optional means the request must be let through; a value names the exact refusal, so a
  // case refused for the wrong reason fails too.
  std::optional<RequestRefusal> refusal;
};

// Joins the parts into a real request head. The fields must carry their own CRLFs, because only
// the blank line that ends the head is added here: "Host: localhost\r\n" becomes "GET /
// HTTP/1.1\r\nHost: localhost\r\n\r\n". Empty fields give a head with no headers at all.
http::request<http::empty_body> parse_head(const HeadCase& c) {
  std::string text;
  text.append(c.method).append(" ").append(c.target).append(" HTTP/1.1\r\n").append(c.fields).append("\r\n");
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(text), ec);
  // These are EXPECTs because gtest's ASSERT macros return without a value, which a function
  // returning a request cannot do. A bad head is therefore reported and the case goes on.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  return parser.release();
}

void check_table(std::span<const HeadCase> cases) {
  for (const auto& c : cases) {
    // The trace prints the whole head, since the rows have no names and a failure inside the loop
    // would otherwise not say which one it was.
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + "\n" + std::string(c.fields));
    EXPECT_EQ(request_refusal(parse_head(c)), c.refusal);
  }
}

constexpr auto foreign_host = std::optional{RequestRefusal::HostNotLoopback};
constexpr auto foreign_origin = std::optional{RequestRefusal::OriginNotLoopback};
constexpr auto cross_site = std::optional{RequestRefusal::CrossSiteFetch};
constexpr auto ambiguous = std::optional{RequestRefusal::AmbiguousHeaders};
constexpr std::optional<RequestRefusal> allowed;

TEST(RequestRefusal, HostOfAnOriginFormRequestMustBeLoopback) {
  constexpr HeadCase cases[] = {
      {"GET", "/", "Host: localhost\r\n", allowed},
      {"GET", "/a?b=1", "Host: localhost:19099\r\n", allowed},
      {"GET", "/", "Host: LocalHost\r\n", allowed},
      {"GET", "/", "Host: localhost.\r\n", allowed},
      {"GET", "/", "Host: localhost.:8080\r\n", allowed},
      {"GET", "/", "Host: app.localhost\r\n", allowed},
      {"GET", "/", "Host: A.b.LOCALHOST.:1\r\n", allowed},
      {"GET", "/", "Host: 127.0.0.1\r\n", allowed},
      {"GET", "/", "Host: 127.1.2.3:80\r\n", allowed},
      {"GET", "/", "Host: 127.255.255.255:65535\r\n", allowed},
      {"GET", "/", "Host: [::1]\r\n", allowed},
      {"GET", "/", "Host: [::1]:19099\r\n", allowed},
      {"GET", "/", "Host: [0:0:0:0:0:0:0:1]\r\n", allowed},
      {"OPTIONS", "*", "Host: localhost\r\n", allowed},
      {"GET", "/", "", allowed},  // no Host: not a browser

      {"GET", "/", "Host: evil.example\r\n", foreign_host},
      {"GET", "/", "Host: localhost.evil.com\r\n", foreign_host},
      {"GET", "/", "Host: evillocalhost\r\n", foreign_host},
      {"GET", "/", "Host: localhost..\r\n", foreign_host},
      {"GET", "/", "Host: .localhost\r\n", foreign_host},
      {"GET", "/", "Host: a..localhost\r\n", foreign_host},
      {"GET", "/", "Host: local%68ost\r\n", foreign_host},
      {"GET", "/", "Host: user@localhost\r\n", foreign_host},
      {"GET", "/", "Host: localhost:\r\n", foreign_host},
      {"GET", "/", "Host: localhost:65536\r\n", foreign_host},
      {"GET", "/", "Host: localhost:http\r\n", foreign_host},
      {"GET", "/", "Host: localhost evil\r\n", foreign_host},
      {"GET", "/", "Host: localhost, evil.example\r\n", foreign_host},
      {"GET", "/", "Host: 128.0.0.1\r\n", foreign_host},
      {"GET", "/", "Host: 126.255.255.255\r\n", foreign_host},
      {"GET", "/", "Host: 127.1\r\n", foreign_host},
      {"GET", "/", "Host: 2130706433\r\n", foreign_host},
      {"GET", "/", "Host: [::2]\r\n", foreign_host},
      {"GET", "/", "Host: [::ffff:127.0.0.1]\r\n", foreign_host},
      {"GET", "/", "Host: [::1\r\n", foreign_host},
      {"GET", "/", "Host: ::1\r\n", foreign_host},
      {"GET", "/", "Host:\r\n", foreign_host},
      {"OPTIONS", "*", "Host: evil.example\r\n", foreign_host},

      // A program using the router as its proxy names its destination.
      {"GET", "http://evil.example/x", "Host: evil.example\r\n", allowed},
      {"CONNECT", "evil.example:443", "Host: evil.example:443\r\n", allowed},
  };
  check_table(cases);
}

TEST(RequestRefusal, OriginMustBeLoopbackInAnyForm) {
  // Only a bare http or https origin passes: a path, query or user part refuses it even on
  // localhost, and so does another scheme such as ws. The last row shows that a request in proxy
  // form, whose Host is not held to loopback, still has its Origin checked.
  constexpr HeadCase cases[] = {
      {"POST", "/", "Host: localhost\r\nOrigin: http://localhost\r\n", allowed},
      {"POST", "/", "Host: localhost\r\nOrigin: https://localhost:8443\r\n", allowed},
      {"POST", "/", "Host: localhost\r\nOrigin: http://127.0.0.1:19099\r\n", allowed},
      {"POST", "/", "Host: localhost\r\nOrigin: http://127.9.9.9\r\n", allowed},
      {"POST", "/", "Host: localhost\r\nOrigin: http://[::1]:3000\r\n", allowed},
      {"POST", "/", "Host: localhost\r\nOrigin: http://app.localhost.\r\n", allowed},
      {"POST", "/", "Host: localhost\r\nOrigin: HTTP://LOCALHOST\r\n", allowed},
      {"POST", "/", "Origin: http://localhost\r\n", allowed},

      {"POST", "/", "Host: localhost\r\nOrigin: null\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: file://\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: file:///etc/passwd\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: http://evil.example\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: http://localhost.evil.com\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: https://128.0.0.1\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: http://[::2]\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: ws://localhost\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: chrome-extension://abcdef\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: http://localhost/\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: http://localhost?x\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: http://user@localhost\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: http://localhost:99999\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin: localhost\r\n", foreign_origin},
      {"POST", "/", "Host: localhost\r\nOrigin:\r\n", foreign_origin},
      {"POST", "http://relay.example/x", "Host: relay.example\r\nOrigin: http://evil.example\r\n", foreign_origin},
  };
  check_table(cases);
}

TEST(RequestRefusal, CrossSiteFetchWithoutOrigin) {
  // The header decides only when there is no Origin. With a loopback Origin a cross-site value is
  // let through, and with a foreign one the refusal is the Origin's, not this one. Among repeated
  // fields a single cross-site value is enough, even after a same-origin one, and its case does
  // not matter.
  constexpr HeadCase cases[] = {
      {"GET", "/", "Host: localhost\r\nSec-Fetch-Site: cross-site\r\n", cross_site},
      {"GET", "/", "Host: localhost\r\nsec-fetch-site: Cross-Site\r\n", cross_site},
      {"GET", "/", "Host: localhost\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", cross_site},
      {"GET", "http://relay.example/", "Host: relay.example\r\nSec-Fetch-Site: cross-site\r\n", cross_site},
      {"GET", "/", "Host: localhost\r\nSec-Fetch-Site: same-origin\r\n", allowed},
      {"GET", "/", "Host: localhost\r\nSec-Fetch-Site: same-site\r\n", allowed},
      {"GET", "/", "Host: localhost\r\nSec-Fetch-Site: none\r\n", allowed},
      // A loopback page calling another loopback port is cross-site, and fine.
      {"GET", "/", "Host: 127.0.0.1\r\nOrigin: http://localhost:3000\r\nSec-Fetch-Site: cross-site\r\n", allowed},
      {"GET", "/", "Host: localhost\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", foreign_origin},
  };
  check_table(cases);
}

TEST(RequestRefusal, SeveralHostsOrOriginsAreAmbiguous) {
  // Repetition alone is refused, even when both values are the same and loopback. It also comes
  // before the value check, as the second row expects ambiguous rather than a foreign host, and it
  // holds for proxy-form requests as well.
  constexpr HeadCase cases[] = {
      {"GET", "/", "Host: localhost\r\nHost: localhost\r\n", ambiguous},
      {"GET", "/", "Host: localhost\r\nhost: evil.example\r\n", ambiguous},
      {"GET", "/", "Host: localhost\r\nOrigin: http://localhost\r\nOrigin: http://localhost\r\n", ambiguous},
      {"GET", "http://relay.example/", "Host: relay.example\r\nHost: evil.example\r\n", ambiguous},
  };
  check_table(cases);
}

TEST(RefusalAnswers, ForbiddenWithTheirJsonBody) {
  struct Case {
    // A pointer to the function rather than a finished response: the table can be constexpr, and
    // each response is built inside the loop under its own trace.
    http::response<http::string_body> (*make)();
    std::string_view body;
  };
  constexpr Case cases[] = {
      {local_client_refused, "{\"code\":\"LOCAL_CLIENT_REFUSED\",\"error\":\"local client refused\"}\n"},
      {local_origin_refused, "{\"code\":\"LOCAL_ORIGIN_REFUSED\",\"error\":\"local origin refused\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = c.make();
    EXPECT_EQ(response.result(), http::status::forbidden);
    // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1.
    EXPECT_EQ(response.version(), 11);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    // The length counts the closing newline: each of the two bodies is 63 bytes with it.
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.body.size()));
    // Exactly the two fields checked above may be present, so a header added to these answers
    // fails here until the test is changed with it.
    EXPECT_EQ(std::distance(response.begin(), response.end()), 2);
  }
}

TEST(CallerAllowed, OnlyThisUserAndRoot) {
  const uid_t us = ::geteuid();
  EXPECT_TRUE(caller_allowed(us));
  EXPECT_TRUE(caller_allowed(0));
  // When the tests run as root, us is 0 and the two checks above are the same one; this one then
  // asks about uid 1.
  EXPECT_FALSE(caller_allowed(us + 1));
  // Below 2 there is no lower uid to refuse: 1 - 1 is root, which is allowed, and 0 - 1 wraps
  // round because uid_t is unsigned.
  if (us > 1) {
    EXPECT_FALSE(caller_allowed(us - 1));
  }
}

// -------- owners of real connections --------

constexpr uid_t nobody = 65534;
// A ceiling, not a delay: the waits that take it return as soon as the connection or the exit
// status is there, so only a failing run lasts this long.
constexpr std::chrono::seconds bound{10};

// Gives each test a listener on the loopback address it is run with. Clients connect from the same
// thread before anything is accepted, which works because the kernel completes the handshake and
// queues the connection until accept_within takes it.
class PeerUidOver : public ::testing::TestWithParam<asio::ip::address> {
 protected:
  void SetUp() override {
    const auto loopback = GetParam();
    boost::system::error_code ec;
    acceptor_.open(loopback.is_v4() ? tcp::v4() : tcp::v6(), ec);
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide; clients read the
    // real one from local_endpoint().
    if (!ec) acceptor_.bind({loopback, 0}, ec);
    // A machine without IPv6 skips those tests, but the same error over IPv4 falls through to the
    // assertion and fails.
    if (ec && loopback.is_v6()) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    ASSERT_FALSE(ec) << ec.message();
    acceptor_.listen(8, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  tcp::socket connect_client() {
    tcp::socket client(io_);
    boost::system::error_code ec;
    client.connect(acceptor_.local_endpoint(), ec);
    EXPECT_FALSE(ec) << ec.message();
    return client;
  }

  // The next connection, or nothing once the bound has passed.
  std::optional<tcp::socket> accept_within(std::chrono::milliseconds limit) {
    // A blocking accept would hang the test if no client came, so poll waits first, with the limit
    // in milliseconds. It returns 0 on timeout and -1 on error, and both end as an empty result.
    pollfd readable{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    boost::system::error_code ec;
    tcp::socket accepted = acceptor_.accept(ec);
    if (ec) return std::nullopt;
    return accepted;
  }

  asio::io_context io_;
  // Must stay declared after io_: members are destroyed in reverse order, and the acceptor needs
  // its io_context until it is gone.
  tcp::acceptor acceptor_{io_};
};

TEST_P(PeerUidOver, OurOwnClientIsThisUser) {
  // The client has to stay in scope until the lookup is done, since closing it would leave no
  // owner to find.
  const auto client = connect_client();
  const auto accepted = accept_within(bound);
  ASSERT_TRUE(accepted);
  const auto uid = run(peer_uid(*accepted));
  ASSERT_TRUE(uid) << describe(uid);
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_TRUE(caller_allowed(*uid));
}

// A forked client that becomes nobody before it opens its socket, and holds
// the connection until the parent lets go.
class Child {
 public:
  explicit Child(const tcp::endpoint& server) {
    // The address is copied out before the fork, so the child needs nothing but system calls
    // afterwards and does not touch Asio objects or the heap it inherited.
    sockaddr_storage address{};
    const socklen_t address_len = static_cast<socklen_t>(server.size());
    std::memcpy(&address, server.data(), address_len);
    const int family = server.protocol().family();
    pid_ = ::fork();
    // The parent leaves here, and so does a failed fork with pid_ at -1, which the test catches by
    // asserting a positive pid.
    if (pid_ != 0) return;
    ::alarm(30);  // never outlive a failed parent for long
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. The exit codes tell the steps apart, 2 for dropping privileges and 3 for
    // connecting. _exit keeps the child from running the exit handlers and destructors inherited
    // from the test program.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), address_len) != 0) ::_exit(3);
    // The read blocks until the parent closes its end, and end of file then leads to exit status
    // 0. The parent accepts after the fork, so the child holds no copy of the accepted socket that
    // would keep the connection open.
    char byte = 0;
    (void)::read(fd, &byte, 1);
    ::_exit(0);
  }
  // One object owns the process: a copy would kill and reap the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Covers a failed fork and a child already reaped. The check must stay, because kill with pid
    // -1 signals every process the caller may signal, which as root is nearly all of them.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The exit status once the child has ended, waiting at most limit.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs, so the loop can watch the deadline instead
      // of blocking in waitpid.
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The pid is free for reuse once reaped; forgetting it keeps the destructor from killing
        // an unrelated process.
        pid_ = -1;
        // A child ended by a signal, such as its own alarm, has no exit status and gives an empty
        // result, which does not compare equal to 0.
        return WIFEXITED(status) ? std::optional{WEXITSTATUS(status)} : std::nullopt;
      }
      if (done < 0) return std::nullopt;
      ::usleep(1000);
    }
    // On timeout pid_ is kept, so the destructor still kills and reaps the child.
    return std::nullopt;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_P(PeerUidOver, AnotherUsersClientIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Child child(acceptor_.local_endpoint());
  ASSERT_GT(child.pid(), 0);
  {
    // The inner block closes the accepted socket before the exit status is awaited. Without it the
    // child would sit in its read and the wait would run out.
    const auto accepted = accept_within(bound);
    ASSERT_TRUE(accepted) << "the child did not connect";
    const auto uid = run(peer_uid(*accepted));
    ASSERT_TRUE(uid) << describe(uid);
    EXPECT_EQ(*uid, nobody);
    EXPECT_FALSE(caller_allowed(*uid));
  }
  // An empty optional differs from 0, so a timeout or a signal fails here as well as exit codes 2
  // and 3.
  EXPECT_EQ(child.exit_status(bound), 0);
}

TEST_P(PeerUidOver, ClientThatHasGoneNamesNoOwner) {
  struct Case {
    std::string_view name;
    bool abortive;  // reset instead of an orderly close
  };
  constexpr Case cases[] = {{"orderly close", false}, {"reset", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_client();
    const auto accepted = accept_within(bound);
    ASSERT_TRUE(accepted);
    // Lingering for zero seconds makes close send a reset and drop the connection at once, instead
    // of the usual FIN.
    if (c.abortive) client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    // In time-wait the kernel reports uid 0: it must not pass for root.
    const auto uid = run(peer_uid(*accepted));
    ASSERT_FALSE(uid) << describe(uid);
    // After a reset the test asks only for some error and leaves open which one; the orderly close
    // must give PeerClosed.
    if (!c.abortive) {
      EXPECT_EQ(uid.error(), PeerError::PeerClosed);
    }
  }
}

TEST_P(PeerUidOver, SocketWithoutPeerIsNotConnected) {
  // Two ways to have no peer: a socket object without a descriptor, and an open socket that was
  // never connected. Both must give the same error.
  tcp::socket never_opened(io_);
  EXPECT_EQ(run(peer_uid(never_opened)), std::unexpected{PeerError::NotConnected});
  tcp::socket unconnected(io_, GetParam().is_v4() ? tcp::v4() : tcp::v6());
  EXPECT_EQ(run(peer_uid(unconnected)), std::unexpected{PeerError::NotConnected});
}

// IPv4 connections with a dual-stack IPv6 socket at one end: a client
// socket (Java's default) reaching an IPv4 listener through a mapped
// address, and an IPv6 listener that sees an IPv4 client as mapped.
TEST(PeerUid, DualStackSocketsOnIpv4Connections) {
  struct Case {
    std::string_view name;
    bool ipv6_listener;
  };
  constexpr Case cases[] = {{"dual-stack client", false}, {"dual-stack listener", true}};
  const auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v6 = [](bool yes) { return yes ? tcp::v6() : tcp::v4(); };
    const auto address = [&](bool mapped_form) {
      return mapped_form ? asio::ip::address(mapped) : asio::ip::address(asio::ip::address_v4::loopback());
    };
    asio::io_context io;
    tcp::acceptor acceptor(io, v6(c.ipv6_listener));
    tcp::socket client(io, v6(!c.ipv6_listener));
    boost::system::error_code ec;
    // The option goes on whichever socket is IPv6, and before it binds or connects: a socket
    // limited to IPv6 cannot use a mapped address.
    if (c.ipv6_listener) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      client.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor.bind({address(c.ipv6_listener), 0}, ec);
    if (!ec) acceptor.listen(1, ec);
    if (!ec) client.connect({address(!c.ipv6_listener), acceptor.local_endpoint().port()}, ec);
    // The skip returns from the whole test, so a failure in the first case leaves the second one
    // unrun.
    if (ec) GTEST_SKIP() << "no dual-stack sockets: " << ec.message();
    const tcp::socket accepted = acceptor.accept();
    const auto uid = run(peer_uid(accepted));
    EXPECT_EQ(uid, ::geteuid()) << describe(uid);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerUidOver,
                         ::testing::Values(asio::ip::address(asio::ip::address_v4::loopback()),
                                           asio::ip::address(asio::ip::address_v6::loopback())),
                         [](const auto& param_info) {
                           // The name becomes part of the test's own, as in
                           // Loopback/PeerUidOver.OurOwnClientIsThisUser/IPv4, so it can be used
                           // in a filter.
                           return param_info.param.is_v4() ? std::string("IPv4") : std::string("IPv6");
                         });

// -------- the kernel's answer --------

detail::Connection ipv4_connection() {
  detail::Connection c;
  // The two addresses and the two ports differ, so code that mixes up the peer's side with ours
  // cannot match by accident. Ports are in host order here; entry_for converts them.
  c.peer_address = {127, 0, 0, 2};
  c.our_address = {127, 0, 0, 1};
  c.peer_port = 40000;
  c.our_port = 19099;
  return c;
}

// Laid out as the datagram is: a 16-byte header followed directly by the 72-byte entry, 88 bytes
// in all.
struct EntryMessage {
  nlmsghdr header;
  inet_diag_msg entry;
};

constexpr std::uint32_t seq = 7;

// Builds an answer that must be accepted, for the cases to spoil one detail at a time. The zeroed
// start matters, because an IPv4 address fills only the first of four address words.
EntryMessage entry_for(const detail::Connection& c) {
  EntryMessage m{};
  m.header.nlmsg_len = sizeof m;
  m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  m.header.nlmsg_seq = seq;
  m.entry.idiag_family = AF_INET;
  m.entry.idiag_state = 1;  // established
  // The entry describes the client's socket, so its source is the peer and its destination is us.
  // Ports and addresses are in network order.
  m.entry.id.idiag_sport = htons(c.peer_port);
  m.entry.id.idiag_dport = htons(c.our_port);
  std::memcpy(m.entry.id.idiag_src, c.peer_address.data(), 4);
  std::memcpy(m.entry.id.idiag_dst, c.our_address.data(), 4);
  m.entry.idiag_uid = 1234;
  // Must not be zero: an entry with uid 0 and inode 0 is read as a closed peer, while uid 0 with
  // an inode is a real root client.
  m.entry.idiag_inode = 99;
  return m;
}

// A view into value, not a copy, so value must outlive it. A smaller size gives a datagram cut
// short; a size above sizeof(T) would read past the object.
template <class T>
std::span<const std::byte> bytes_of(const T& value, std::size_t size = sizeof(T)) {
  return {reinterpret_cast<const std::byte*>(&value), size};
}

TEST(ReadAnswer, EntryForExactlyOurPair) {
  struct Case {
    std::string_view name;
    void (*edit)(EntryMessage&);
    std::expected<uid_t, PeerError> answer;
  };
  // The length cases work on an 88-byte datagram with a 16-byte header: 92 claims more than
  // arrived, 8 ends inside the header, and 16 + 10 = 26 ends inside the entry. Broken framing is
  // Malformed, whereas a sound entry for another connection is NotFound.
  constexpr Case cases[] = {
      {"as the kernel sends it", [](EntryMessage&) {}, 1234},
      {"a real root client", [](EntryMessage& m) { m.entry.idiag_uid = 0; }, 0},
      {"answer to another request", [](EntryMessage& m) { m.header.nlmsg_seq = seq + 1; },
       std::unexpected{PeerError::Malformed}},
      {"length past the datagram", [](EntryMessage& m) { m.header.nlmsg_len += 4; },
       std::unexpected{PeerError::Malformed}},
      {"length inside the header", [](EntryMessage& m) { m.header.nlmsg_len = 8; },
       std::unexpected{PeerError::Malformed}},
      {"entry cut short", [](EntryMessage& m) { m.header.nlmsg_len = NLMSG_HDRLEN + 10; },
       std::unexpected{PeerError::Malformed}},
      {"unexpected type", [](EntryMessage& m) { m.header.nlmsg_type = NLMSG_DONE; },
       std::unexpected{PeerError::Malformed}},
      {"dual-stack peer socket",
       [](EntryMessage& m) {
         m.entry.idiag_family = AF_INET6;
         for (auto* address : {m.entry.id.idiag_src, m.entry.id.idiag_dst}) {
           address[3] = address[0];
           address[2] = htonl(0xffff);
           address[0] = 0;
         }
       },
       1234},
      {"IPv6 entry, unmapped", [](EntryMessage& m) { m.entry.idiag_family = AF_INET6; },
       std::unexpected{PeerError::NotFound}},
      {"other peer port", [](EntryMessage& m) { m.entry.id.idiag_sport = htons(40001); },
       std::unexpected{PeerError::NotFound}},
      {"other local address", [](EntryMessage& m) { m.entry.id.idiag_dst[0] = htonl(0x7f000003); },
       std::unexpected{PeerError::NotFound}},
      {"listener on the peer's port",
       [](EntryMessage& m) {
         m.entry.idiag_state = 10;
         m.entry.id.idiag_dport = 0;
         m.entry.id.idiag_dst[0] = 0;
         // With uid 0, taking this entry for the client's would report root, the worst answer to
         // get wrong.
         m.entry.idiag_uid = 0;
       },
       std::unexpected{PeerError::NotFound}},
      {"time-wait remnant",
       [](EntryMessage& m) {
         m.entry.idiag_uid = 0;
         m.entry.idiag_inode = 0;
       },
       std::unexpected{PeerError::PeerClosed}},
  };
  const auto connection = ipv4_connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message for each case, so that one edit does not carry over into the next.
    auto message = entry_for(connection);
    c.edit(message);
    const auto answer = detail::read_answer(bytes_of(message), seq, connection);
    EXPECT_EQ(answer, c.answer) << describe(answer) << ", not " << describe(c.answer);
  }
}

TEST(ReadAnswer, ErrorsAndScraps) {
  struct ErrorMessage {
    nlmsghdr header;
    nlmsgerr error;
  };
  struct Case {
    std::string_view name;
    int error;
    std::size_t length;  // of the datagram handed over
    PeerError expected;
  };
  constexpr Case cases[] = {
      {"no such socket", -ENOENT, sizeof(ErrorMessage), PeerError::NotFound},
      {"refused", -EPERM, sizeof(ErrorMessage), PeerError::Netlink},
      {"bare acknowledgement", 0, sizeof(ErrorMessage), PeerError::Malformed},
      {"error cut short", -ENOENT, NLMSG_HDRLEN + 2, PeerError::Malformed},
      {"header cut short", -ENOENT, 8, PeerError::Malformed},
      {"empty datagram", -ENOENT, 0, PeerError::Malformed},
  };
  const auto connection = ipv4_connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorMessage message{};
    // The header claims just the length handed over, so the short cases fail for what is missing
    // and not for a mismatch. The whole message is 16 + 20 bytes; at 18 the error code itself is
    // cut in half.
    message.header.nlmsg_len = static_cast<std::uint32_t>(c.length);
    message.header.nlmsg_type = NLMSG_ERROR;
    message.header.nlmsg_seq = seq;
    // Netlink reports errors as negative errno values, and 0 is an acknowledgement. An
    // acknowledgement carries no entry, hence Malformed for it.
    message.error.error = c.error;
    const auto answer = detail::read_answer(bytes_of(message, c.length), seq, connection);
    EXPECT_EQ(answer, std::unexpected{c.expected}) << describe(answer);
  }
}

// A socket where the kernel's answer never comes: nothing, or only a
// stranger's well-formed answer, arrives.
TEST(AwaitAnswer, GivesUpWhenOnlyStrangersSpeak) {
  struct Case {
    std::string_view name;
    bool stranger_answers;
  };
  constexpr Case cases[] = {{"silence", false}, {"a stranger's answer", true}};
  const auto connection = ipv4_connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<int, 2> fds{};
    // A datagram pair keeps message boundaries as netlink does, and being non-blocking it leaves
    // the waiting to await_answer's own timeout.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()), 0);
    // Owned from here on, so both descriptors are closed even when an assertion leaves the test
    // early.
    const tarnwheel::unique_fd ours(fds[0]);
    const tarnwheel::unique_fd theirs(fds[1]);
    if (c.stranger_answers) {
      // The sequence number and the connection are the expected ones, and read_answer accepts this
      // same message above. Only its sender can give it away, so the test fails if await_answer
      // goes by content alone.
      const auto message = entry_for(connection);
      ASSERT_EQ(::send(theirs.get(), &message, sizeof message, 0), static_cast<ssize_t>(sizeof message));
    }
    // The stranger's datagram must not end the wait: the answer is Timeout after 20 ms, neither
    // the uid 1234 it carries nor another error.
    const auto answer = run(detail::await_answer(ours.get(), seq, connection, std::chrono::milliseconds(20)));
    EXPECT_EQ(answer, std::unexpected{PeerError::Timeout}) << describe(answer);
  }
}

}  // namespace
}  // namespace router_core::local
