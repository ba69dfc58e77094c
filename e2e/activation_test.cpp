// serve handed its listening socket the way a service manager hands it:
// by systemd-socket-activate, which listens first and starts serve at the
// first connection; by the test itself, which holds the socket across a
// restart as the manager does; and with sockets serve must refuse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "stack_test.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tarnwheel::unique_fd;

constexpr const char* socket_activate = "/usr/bin/systemd-socket-activate";

// A bound IPv4 socket on port 0, listening if asked.
[[nodiscard]] unique_fd socket_on(const char* address, int type, bool listening) {
  unique_fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (!fd || ::inet_pton(AF_INET, address, &in.sin_addr) != 1) return {};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return {};
  if (listening && ::listen(fd.get(), 128) != 0) return {};
  return fd;
}

[[nodiscard]] std::uint16_t port_of(const unique_fd& fd) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0) return 0;
  return ntohs(in.sin_port);
}

[[nodiscard]] std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

[[nodiscard]] bool lock_is_free(const std::filesystem::path& path) {
  const unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return !fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The "pid" of a /version answer, or 0.
[[nodiscard]] pid_t pid_in(const std::expected<Answer, std::string>& answer) {
  if (!answer || answer->status != 200) return 0;
  boost::system::error_code ec;
  const auto value = boost::json::parse(answer->body, ec);
  if (ec || !value.is_object() || !value.as_object().contains("pid")) return 0;
  return value.as_object().at("pid").to_number<pid_t>(ec);
}

// A request sent now, while perhaps no router runs, whose answer is read later.
class PendingRequest {
 public:
  explicit PendingRequest(std::uint16_t port) {
    boost::system::error_code ec;
    (void)socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
      failure_ = "connect: " + ec.message();
      return;
    }
    http::request<http::empty_body> out{http::verb::get, "/version", 11};
    out.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(socket_, out, ec);  // a few bytes: the socket buffer takes them
    if (ec) failure_ = "write: " + ec.message();
  }

  [[nodiscard]] std::expected<Answer, std::string> answer(Clock::duration limit) {
    if (!failure_.empty()) return std::unexpected(failure_);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> in;
    bool answered = false;
    http::async_read(socket_, buffer, in, [&](boost::system::error_code ec, std::size_t) {
      if (ec) failure_ = "read: " + ec.message();
      answered = !ec;
    });
    io_.run_for(limit);
    // Closed at once, or the router would wait for its next request.
    boost::system::error_code ignored;
    (void)socket_.close(ignored);
    if (!answered) return std::unexpected(failure_.empty() ? "no answer in time" : failure_);
    return Answer{in.result_int(), in.base(), std::move(in.body())};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::string failure_;
};

// Requests /version one after another, each on a fresh connection, until
// stopped, and keeps which process answered each or why it failed.
class SequentialClient {
 public:
  explicit SequentialClient(std::uint16_t port) : thread_([this, port] { loop(port); }) {}
  SequentialClient(const SequentialClient&) = delete;
  SequentialClient& operator=(const SequentialClient&) = delete;
  ~SequentialClient() { stop(); }

  // Lets the request in flight finish; no new one starts.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Until `pid` has answered `count` requests, at most command_limit.
  [[nodiscard]] bool wait_for_answers(pid_t pid, std::ptrdiff_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, command_limit,
                             [&] { return std::count(answered_by_.begin(), answered_by_.end(), pid) >= count; });
  }

  [[nodiscard]] std::vector<pid_t> answered_by() const {
    std::lock_guard lock(mutex_);
    return answered_by_;
  }
  [[nodiscard]] std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void loop(std::uint16_t port) {
    while (!done_) {
      const auto answer = request(port, http::verb::get, "/version");
      const pid_t pid = pid_in(answer);
      std::lock_guard lock(mutex_);
      if (pid != 0) {
        answered_by_.push_back(pid);
      } else {
        failures_.push_back(answer ? "status " + std::to_string(answer->status) : answer.error());
      }
      changed_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> answered_by_;
  std::vector<std::string> failures_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last, so it starts once the rest exists
};

class ActivationTest : public EndToEnd {
 protected:
  // serve handed `listener` as descriptor 3, announced by LISTEN_FDS.
  [[nodiscard]] static std::expected<Process, std::string> serve_on(const User& user, const unique_fd& listener,
                                                                    std::string count = "1") {
    auto launch = user.launch({"serve"}, {"LISTEN_FDS=" + count});
    launch.listener = listener.get();
    return Process::start(launch);
  }
};

TEST_F(ActivationTest, ServesOnTheSocketOfASocketActivatorFromItsFirstConnection) {
  ASSERT_TRUE(std::filesystem::exists(socket_activate)) << "scripts/setup installs systemd";
  User user;
  auto enrolled = enroll(user);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  const auto port = free_port();
  const auto address = "127.0.0.1:" + std::to_string(port);

  // The activator hands serve its own environment only, so the user's is
  // passed on by name. --listen names another port: the handed socket wins.
  auto launch = user.launch({"serve", "--listen", "127.0.0.1:" + std::to_string(free_port())});
  std::vector<std::string> argv{socket_activate, "--listen=" + address};
  for (const std::string& entry : launch.env) argv.push_back("--setenv=" + entry.substr(0, entry.find('=')));
  argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
  launch.argv = std::move(argv);
  auto activator = Process::start(launch);
  ASSERT_TRUE(activator.has_value()) << activator.error();

  // Refused only until the activator listens; from then on the connection
  // waits for serve, which the activator starts in its own place.
  std::expected<Answer, std::string> first = std::unexpected("not sent");
  for (const auto deadline = Clock::now() + command_limit; Clock::now() < deadline;) {
    first = request(port, http::verb::get, "/version");
    if (first || !first.error().starts_with("connect:")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(pid_in(first), activator->pid());
  const auto listening = activator->read_line(command_limit);
  ASSERT_TRUE(listening.has_value()) << activator->wait(1s);
  EXPECT_EQ(*listening, R"({"listen_addr":")" + address + R"(","state":"listening"})");
  const auto record = boost::json::parse(read_text(user.data_dir() / "router-state.json")).as_object();
  EXPECT_EQ(record.at("listen_addr").as_string(), address);
  EXPECT_EQ(record.at("pid").to_number<pid_t>(), activator->pid());

  auto proxied = request(port, http::verb::post, "/echo", {}, "hello");
  ASSERT_TRUE(proxied.has_value()) << proxied.error();
  EXPECT_EQ(proxied->status, 200u);
  const auto seen = stack_->control("GET", "/control/upstream/requests");
  ASSERT_TRUE(seen.has_value()) << seen.error();
  const auto requests = boost::json::parse(seen->body).as_array();
  ASSERT_EQ(requests.size(), 1u);
  const auto certificates = stack_->certificates();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(requests[0].at("client_serial").as_string(), certificates[0].at("serial").as_string());

  activator->signal(SIGTERM);
  const auto outcome = activator->wait(command_limit);
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
  EXPECT_FALSE(std::filesystem::exists(user.data_dir() / "router-state.json"));
}

TEST_F(ActivationTest, RefusesWhatIsNoSingleTcpListenerOnTheLoopbackAddress) {
  const auto listener = socket_on("127.0.0.1", SOCK_STREAM, true);
  struct Case {
    const char* name;
    unique_fd fd;
    std::string count;
  };
  Case cases[] = {
      {"a datagram socket", socket_on("127.0.0.1", SOCK_DGRAM, false), "1"},
      {"a stream socket that does not listen", socket_on("127.0.0.1", SOCK_STREAM, false), "1"},
      {"a listener on 127.0.0.2", socket_on("127.0.0.2", SOCK_STREAM, true), "1"},
      {"a listener on every address", socket_on("0.0.0.0", SOCK_STREAM, true), "1"},
      {"two descriptors announced", unique_fd(::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0)), "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.fd) << "the socket could not be made";
    User user;
    auto serving = serve_on(user, c.fd, c.count);
    ASSERT_TRUE(serving.has_value()) << serving.error();
    const auto outcome = serving->wait(command_limit);
    EXPECT_EQ(failure_of(outcome), "CLI_LISTEN_FAILED");
    EXPECT_FALSE(std::filesystem::exists(user.data_dir() / "router-state.json"));
    EXPECT_TRUE(lock_is_free(user.data_dir() / "serve.lock"));
  }

  // Variables a parent left for itself change nothing: serve binds --listen.
  User user;
  const auto port = free_port();
  auto serving = user.start({"serve", "--listen", "127.0.0.1:" + std::to_string(port)},
                            {"LISTEN_PID=" + std::to_string(::getpid()), "LISTEN_FDS=1"});
  ASSERT_TRUE(serving.has_value()) << serving.error();
  const auto line = serving->read_line(command_limit);
  ASSERT_TRUE(line.has_value()) << serving->wait(1s);
  EXPECT_EQ(*line, R"({"listen_addr":"127.0.0.1:)" + std::to_string(port) + R"(","state":"listening"})");
  serving->signal(SIGTERM);
  EXPECT_EQ(serving->wait(command_limit).exit_status, 0);
}

// Requests one after another, from before a restart to after it: each is
// answered, by the old serve or the new one, and none is refused.
TEST_F(ActivationTest, ARestartOnTheHeldSocketRefusesNoRequest) {
  User user;
  // The test holds the socket, as the service manager does.
  const auto manager = socket_on("127.0.0.1", SOCK_STREAM, true);
  ASSERT_TRUE(manager);
  const auto port = port_of(manager);
  SequentialClient client(port);

  auto first = serve_on(user, manager);
  ASSERT_TRUE(first.has_value()) << first.error();
  const pid_t first_pid = first->pid();
  ASSERT_TRUE(first->read_line(command_limit).has_value()) << first->wait(1s);
  EXPECT_TRUE(client.wait_for_answers(first_pid, 3));
  first->signal(SIGTERM);
  const auto stopped = first->wait(command_limit);
  EXPECT_EQ(stopped.exit_status, 0) << stopped;

  // Sent while no serve runs: it waits in the held socket's queue.
  PendingRequest between(port);
  auto second = serve_on(user, manager);
  ASSERT_TRUE(second.has_value()) << second.error();
  const pid_t second_pid = second->pid();
  ASSERT_TRUE(second->read_line(command_limit).has_value()) << second->wait(1s);
  EXPECT_EQ(pid_in(between.answer(command_limit)), second_pid);
  EXPECT_TRUE(client.wait_for_answers(second_pid, 3));

  client.stop();
  second->signal(SIGTERM);
  const auto ended = second->wait(command_limit);
  EXPECT_EQ(ended.exit_status, 0) << ended;
  const auto failures = client.failures();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  for (const pid_t pid : client.answered_by()) {
    EXPECT_TRUE(pid == first_pid || pid == second_pid) << pid;
  }
}

}  // namespace
}  // namespace e2e
