// The supervisor's life cycle on real loopback sockets: start, stop, restart,
// refusals, forced stops and a dropped handle, with short durations, and a
// listening socket handed over the way a service manager hands it. The
// router follows an identity store that holds no identity, so it starts
// without reaching any upstream.
#include "router_core/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "devstack/ca.hpp"
#include "router_identity/crypto.hpp"
#include "router_identity/store.hpp"
#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/openssl_init.hpp"
#include "tarnwheel/testing/temp_dir.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace router_core::supervisor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Kind = SupervisorError::Kind;

// OpenSSL is set up as the program sets it up, before any other use: without
// its clean-up at exit. That clean-up frees locks a router thread whose
// handle was dropped may have used, and nothing joins that thread.
class OpenSslAsTheProgramSetsItUp : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(tarnwheel::openssl::init()); }
};
[[maybe_unused]] const auto* const openssl_setup =
    ::testing::AddGlobalTestEnvironment(new OpenSslAsTheProgramSetsItUp);

// Runs one awaitable on a fresh single-threaded loop of the test's thread.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto authority = devstack::ca::Authority::create(0);
    ASSERT_TRUE(authority);
    roots_pem_ = authority->root_pem();
    auto trust = router_identity::crypto::IdentityTrust::create(tarnwheel::build::client_root_ca_pem);
    ASSERT_TRUE(trust);
    auto store = router_identity::store::IdentityStore::for_runtime(dir_.path(), std::move(*trust));
    ASSERT_TRUE(store);
    store_.emplace(std::move(*store));
  }

  [[nodiscard]] SupervisorConfig config(std::string listen = "127.0.0.1:0") const {
    SupervisorConfig config;
    config.materials = tls::TlsMaterials::from_identity(*store_, roots_pem_);
    config.build_info = handlers::BuildInfo::make("0.6.0", "1db9923", "unknown", "tarnwheel-production");
    config.defaults.listen = std::move(listen);
    config.defaults.upstream = "https://127.0.0.1:9/";
    config.command_timeout = 2s;
    config.stop_grace = 300ms;
    config.header_read_timeout = 30s;
    return config;
  }

  tarnwheel::testing::TempDir dir_;
  std::string roots_pem_;
  std::optional<router_identity::store::IdentityStore> store_;
};

[[nodiscard]] tcp::endpoint endpoint_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// The threads of this process that carry the router thread's name.
[[nodiscard]] int router_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "mtls-router-core") ++count;
  }
  return count;
}

// A local client that holds its connection open after one answered request,
// so the router has surely taken it on.
struct IdleClient {
  explicit IdleClient(const std::string& address) : socket(io) {
    socket.connect(endpoint_of(address));
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    asio::read_until(socket, asio::dynamic_buffer(answer), "}\n");
  }
  // True when the router closed the connection (end of stream or reset).
  [[nodiscard]] bool closed_by_router() {
    char byte = 0;
    boost::system::error_code ec;
    socket.non_blocking(false);
    (void)asio::read(socket, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  asio::io_context io;
  tcp::socket socket;
};

// A socket of the given kind on an IP address with port 0 (or a Unix
// socket when `address` is empty), listening or only bound.
[[nodiscard]] tarnwheel::unique_fd socket_of(int domain, int type, const char* address, bool listening) {
  tarnwheel::unique_fd fd(::socket(domain, type | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (domain == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &in.sin_addr) != 1) return {};
    length = sizeof in;
  } else if (domain == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address, &in6.sin6_addr) != 1) return {};
    length = sizeof in6;
  } else {
    // Abstract: nothing to clean up afterwards.
    auto& un = reinterpret_cast<sockaddr_un&>(storage);
    un.sun_family = AF_UNIX;
    length = sizeof(sa_family_t);  // autobind to a fresh abstract name
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return {};
  if (listening && ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

[[nodiscard]] tarnwheel::unique_fd loopback_listener() { return socket_of(AF_INET, SOCK_STREAM, "127.0.0.1", true); }

[[nodiscard]] std::string address_of(const tarnwheel::unique_fd& fd) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0) return {};
  return "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
}

[[nodiscard]] tarnwheel::unique_fd duplicate(const tarnwheel::unique_fd& fd) {
  return tarnwheel::unique_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

TEST(AdoptListener, TakesOnlyAListeningTcpSocketOnTheLoopbackAddress) {
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  tarnwheel::unique_fd pipe_read(pipe_ends[0]);
  tarnwheel::unique_fd pipe_write(pipe_ends[1]);
  // High enough that no descriptor made below takes its number again.
  const int closed = ::fcntl(pipe_write.get(), F_DUPFD_CLOEXEC, 900);
  ASSERT_EQ(::close(closed), 0);

  struct Case {
    const char* name;
    tarnwheel::unique_fd fd;
    int raw;    // used when fd is empty
    int error;  // 0: taken
  };
  Case cases[] = {
      {"listening TCP on 127.0.0.1", loopback_listener(), -1, 0},
      {"TCP bound but not listening", socket_of(AF_INET, SOCK_STREAM, "127.0.0.1", false), -1, EINVAL},
      {"listening TCP on 127.0.0.2", socket_of(AF_INET, SOCK_STREAM, "127.0.0.2", true), -1, EADDRNOTAVAIL},
      {"listening TCP on every address", socket_of(AF_INET, SOCK_STREAM, "0.0.0.0", true), -1, EADDRNOTAVAIL},
      {"listening TCP on ::1", socket_of(AF_INET6, SOCK_STREAM, "::1", true), -1, EAFNOSUPPORT},
      {"UDP on 127.0.0.1", socket_of(AF_INET, SOCK_DGRAM, "127.0.0.1", false), -1, EPROTOTYPE},
      {"listening Unix stream", socket_of(AF_UNIX, SOCK_STREAM, "", true), -1, EAFNOSUPPORT},
      {"a pipe", tarnwheel::unique_fd(), pipe_read.get(), ENOTSOCK},
      {"a closed descriptor", tarnwheel::unique_fd(), closed, EBADF},
  };
  asio::io_context io;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int handed = c.fd ? c.fd.get() : c.raw;
    ASSERT_TRUE(c.fd || c.raw >= 0) << "the socket could not be made";
    auto adopted = startup::adopt_listener(io.get_executor(), handed);
    if (c.error != 0) {
      ASSERT_FALSE(adopted);
      EXPECT_EQ(adopted.error().kind, StartupError::Listen);
      EXPECT_EQ(adopted.error().os_error, c.error);
      continue;
    }
    ASSERT_TRUE(adopted) << adopted.error().os_error;
    EXPECT_EQ(adopted->address, address_of(c.fd));
    // The router's copy is its own: the handed descriptor stays open.
    EXPECT_NE(adopted->acceptor->native_handle(), handed);
    EXPECT_NE(::fcntl(adopted->acceptor->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

// What a service manager relies on: the router listens on the socket it is
// handed instead of binding, and no stop ends the listening, so a
// connection that arrives while no router runs is answered by the next one.
TEST_F(SupervisorTest, AHandedOverSocketOutlivesEveryStop) {
  const auto manager = loopback_listener();
  ASSERT_TRUE(manager);
  const auto address = address_of(manager);
  // An address that cannot be bound here: a start that bound would fail.
  auto settings = config("192.0.2.1:0");
  settings.listener = duplicate(manager);
  auto supervisor = RouterSupervisor::spawn(std::move(settings));

  auto started = run(supervisor.start());
  ASSERT_TRUE(started) << started.error().os_error;
  EXPECT_EQ(*started, address);
  { IdleClient answered(address); }
  ASSERT_TRUE(run(supervisor.stop()));

  // Connected while stopped: it waits in the socket's queue.
  asio::io_context io;
  tcp::socket waiting(io);
  waiting.connect(endpoint_of(address));
  const timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(waiting.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(waiting, asio::buffer(request));

  auto restarted = run(supervisor.start());
  ASSERT_TRUE(restarted) << restarted.error().os_error;
  EXPECT_EQ(*restarted, address);
  // Raw reads: the receive time-out bounds them, where Asio's would poll on.
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(waiting.native_handle(), chunk, sizeof chunk, 0)) > 0;) {
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("}\n")) << answer;
  waiting.close();
  ASSERT_TRUE(run(supervisor.stop()));
  supervisor.shutdown();

  // With the router thread gone, the manager's socket still listens.
  int listening = 0;
  socklen_t length = sizeof listening;
  ASSERT_EQ(::getsockopt(manager.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 1);
}

TEST_F(SupervisorTest, StartsStopsAndStartsAgain) {
  auto supervisor = RouterSupervisor::spawn(config());
  EXPECT_EQ(supervisor.state().status().phase, Phase::Stopped);
  EXPECT_NE(supervisor.state().status().router_thread, std::this_thread::get_id());

  auto address = run(supervisor.start());
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->starts_with("127.0.0.1:"));
  EXPECT_TRUE(supervisor.state().accepting());
  EXPECT_EQ(supervisor.state().status().phase, Phase::Listening);
  EXPECT_EQ(supervisor.state().status().listen_address, *address);

  // A second start leaves the first listener serving.
  auto again = run(supervisor.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::AlreadyRunning);
  IdleClient client(*address);

  auto stopped = run(supervisor.stop());  // the idle client outlives the grace
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::StopForced);
  EXPECT_TRUE(client.closed_by_router());
  EXPECT_EQ(supervisor.state().status().phase, Phase::Stopped);
  EXPECT_FALSE(supervisor.state().accepting());

  auto restarted = run(supervisor.start());
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(run(supervisor.stop()).has_value());
  supervisor.shutdown();
}

TEST_F(SupervisorTest, StopWithoutConnectionsSucceeds) {
  auto supervisor = RouterSupervisor::spawn(config());
  auto started = run(supervisor.start());
  ASSERT_TRUE(started) << static_cast<int>(started.error().kind) << " " << static_cast<int>(started.error().startup)
                       << " " << started.error().os_error;
  EXPECT_TRUE(run(supervisor.stop()));
  // Stopping a stopped router is no error.
  EXPECT_TRUE(run(supervisor.stop()));
  supervisor.shutdown();
}

TEST_F(SupervisorTest, StartFailuresNameTheirKind) {
  struct Case {
    const char* name;
    void (*change)(SupervisorConfig&);
    StartupError expected;
  };
  const Case cases[] = {
      {"no upstream", [](SupervisorConfig& c) { c.defaults.upstream.clear(); }, StartupError::Config},
      {"plain http upstream", [](SupervisorConfig& c) { c.defaults.upstream = "http://127.0.0.1/"; },
       StartupError::Config},
      {"unknown TLS version", [](SupervisorConfig& c) { c.defaults.tls_min_version = "TLS1.3"; },
       StartupError::Config},
      {"refused", [](SupervisorConfig& c) { c.defaults.refuse_start = true; }, StartupError::Refused},
      {"no roots",
       [](SupervisorConfig& c) { c.materials = tls::TlsMaterials::from_identity(*c.materials.identity_store(), ""); },
       StartupError::Transport},
      {"listen text without port", [](SupervisorConfig& c) { c.defaults.listen = "127.0.0.1"; },
       StartupError::Listen},
      {"listen on a foreign address", [](SupervisorConfig& c) { c.defaults.listen = "192.0.2.1:0"; },
       StartupError::Listen},
      {"handed a datagram socket",
       [](SupervisorConfig& c) { c.listener = socket_of(AF_INET, SOCK_DGRAM, "127.0.0.1", false); },
       StartupError::Listen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = config();
    c.change(settings);
    auto supervisor = RouterSupervisor::spawn(std::move(settings));
    auto started = run(supervisor.start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, Kind::Startup);
    EXPECT_EQ(started.error().startup, c.expected);
    const auto status = supervisor.state().status();
    EXPECT_EQ(status.phase, Phase::Failed);
    EXPECT_FALSE(status.listen_address);
    EXPECT_FALSE(supervisor.state().accepting());
    supervisor.shutdown();
  }
}

TEST_F(SupervisorTest, AddressInUseFailsUntilItIsFree) {
  asio::io_context io;
  std::optional<tcp::acceptor> taken(std::in_place, io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto address = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());

  auto supervisor = RouterSupervisor::spawn(config(address));
  auto started = run(supervisor.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Kind::Startup);
  EXPECT_EQ(started.error().startup, StartupError::Listen);
  EXPECT_NE(started.error().os_error, 0);

  taken.reset();
  auto retried = run(supervisor.start());
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, address);
  EXPECT_TRUE(run(supervisor.stop()));
  supervisor.shutdown();
}

TEST_F(SupervisorTest, ForcedStopIsReportedOrTimesOutForTheCaller) {
  // The router waits out the grace; a caller whose reply wait is shorter
  // sees a timeout while the router finishes the stop on its own.
  struct Case {
    const char* name;
    std::chrono::milliseconds command_timeout;
    Kind expected;
  };
  for (const Case& c : {Case{"caller waits longer than the grace", 2s, Kind::StopForced},
                        Case{"caller waits less than the grace", 100ms, Kind::Timeout}}) {
    SCOPED_TRACE(c.name);
    auto settings = config();
    settings.command_timeout = c.command_timeout;
    auto supervisor = RouterSupervisor::spawn(std::move(settings));
    auto address = run(supervisor.start());
    ASSERT_TRUE(address);
    IdleClient client(*address);
    auto stopped = run(supervisor.stop());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, c.expected);
    EXPECT_TRUE(client.closed_by_router());
    supervisor.shutdown();
    const auto status = supervisor.state().status();
    EXPECT_EQ(status.phase, Phase::Stopped);
    EXPECT_EQ(status.last_failure, LastFailure::StopForced);
  }
}

TEST_F(SupervisorTest, DroppingTheHandleCutsConnectionsAtOnce) {
  std::optional<IdleClient> client;
  {
    auto settings = config();
    settings.stop_grace = 60s;
    auto supervisor = RouterSupervisor::spawn(std::move(settings));
    auto address = run(supervisor.start());
    ASSERT_TRUE(address);
    client.emplace(*address);
  }
  EXPECT_TRUE(client->closed_by_router());
  // The thread ends on its own once its connections are gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (router_threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(router_threads(), 0);
}

TEST_F(SupervisorTest, CommandsAfterShutdownAreUnavailable) {
  auto settings = config();
  settings.command_capacity = 0;  // still holds one command
  auto supervisor = RouterSupervisor::spawn(std::move(settings));
  ASSERT_TRUE(run(supervisor.start()));
  ASSERT_TRUE(run(supervisor.stop()));
  supervisor.shutdown();
  auto started = run(supervisor.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Kind::Unavailable);
}

}  // namespace
}  // namespace router_core::supervisor
