// serve of the real binary against the development stack: its listening
// line and process record, requests through it to the relay's test upstream,
// its access log, the local-caller refusals, and every way it stops.
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "stack_test.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Ends with the line feed the router sends, because both the body comparison and the logged byte
// count (70 here) cover the whole body.
constexpr std::string_view no_identity_body =
    "{\"code\":\"CLIENT_CERT_REQUIRED\",\"error\":\"client certificate required\"}\n";

// A file that cannot be opened reads as an empty string, which the throwing boost::json::parse
// then rejects, so a missing record still fails the test.
[[nodiscard]] std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A running serve, past its listening line.
struct Serving {
  Process process;
  std::uint16_t port = 0;
  std::string listening;  // the line itself
};

class ServeTest : public EndToEnd {
 protected:
  // Starts serve on a port chosen beforehand and returns only once its first line has arrived, so
  // a caller can connect at once without polling. When no line comes within command_limit, the
  // process's outcome becomes the error text.
  [[nodiscard]] std::expected<Serving, std::string> serve(const User& user,
                                                          const std::vector<std::string>& extra_env = {}) {
    const auto port = free_port();
    auto process = user.start({"serve", "--listen", "127.0.0.1:" + std::to_string(port)}, extra_env);
    if (!process) return std::unexpected(process.error());
    auto line = process->read_line(command_limit);
    if (!line) {
      std::ostringstream text;
      text << "no listening line: " << process->wait(1s);
      return std::unexpected(text.str());
    }
    return Serving{std::move(*process), port, std::move(*line)};
  }

  // The records of the relay's test upstream, oldest first.
  [[nodiscard]] std::vector<boost::json::object> upstream_requests() {
    // A failed control request gives an empty list instead of an error; callers assert the
    // expected count first, so it cannot pass unnoticed.
    std::vector<boost::json::object> out;
    auto reply = stack_->control("GET", "/control/upstream/requests");
    if (!reply || reply->status != 200) return out;
    const auto parsed = boost::json::parse(reply->body);
    for (const auto& entry : parsed.as_array()) out.push_back(entry.as_object());
    return out;
  }
};

// Probes by trying to take the lock itself. A flock belongs to the open file description, so this
// fresh descriptor conflicts with a lock another process still holds, and LOCK_NB turns that
// conflict into an immediate false. Closing the descriptor gives the probe's own lock back.
[[nodiscard]] bool lock_is_free(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;  // never taken
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Keeps just the lines of standard error that parse as JSON objects; other text there is skipped,
// so the counts in the tests are counts of JSON records.
[[nodiscard]] std::vector<boost::json::object> access_lines(const std::string& err) {
  std::vector<boost::json::object> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (!ec && value.is_object()) out.push_back(value.as_object());
  }
  return out;
}

TEST_F(ServeTest, ListensPublishesItsRecordAnswersLocallyAndStopsOnEitherSignal) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    // A fresh user for each signal, so the second round cannot find a record or lock file left by
    // the first.
    User user;
    auto serving = serve(user);
    ASSERT_TRUE(serving.has_value()) << serving.error();
    const auto address = "127.0.0.1:" + std::to_string(serving->port);
    EXPECT_EQ(serving->listening, R"({"listen_addr":")" + address + R"(","state":"listening"})");

    // The record exists as soon as the line is out.
    const auto record_path = user.data_dir() / "router-state.json";
    const auto record = boost::json::parse(read_file(record_path)).as_object();
    EXPECT_EQ(record.at("pid").to_number<pid_t>(), serving->process.pid());
    EXPECT_EQ(record.at("listen_addr").as_string(), address);
    EXPECT_EQ(std::filesystem::status(record_path).permissions(), std::filesystem::perms(0600));

    // The query must not keep the path from being recognised as local: the answer comes from serve
    // itself and names the same pid as the record.
    auto version = request(serving->port, http::verb::get, "/version?x=1");
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->status, 200u);
    const auto about = boost::json::parse(version->body).as_object();
    EXPECT_EQ(about.at("pid").to_number<pid_t>(), serving->process.pid());
    EXPECT_EQ(about.at("upstream_auth").as_string(), "per_user_mtls");

    auto health = request(serving->port, http::verb::get, "/health");
    ASSERT_TRUE(health.has_value()) << health.error();
    // A degraded upstream still answers 200; the trouble is told in the body alone.
    EXPECT_EQ(health->status, 200u);
    EXPECT_EQ(health->body, R"({"error":"upstream probe failed","status":"degraded","upstream":"unreachable"})"
                            "\n");

    // This user never enrolled, so the request ends in serve with a 401. The token in the query is
    // there for the log check below, which expects the bare path.
    auto proxied = request(serving->port, http::verb::get, "/anything?token=secret");
    ASSERT_TRUE(proxied.has_value()) << proxied.error();
    EXPECT_EQ(proxied->status, 401u);
    EXPECT_EQ(proxied->body, no_identity_body);

    serving->process.signal(signal);
    const auto outcome = serving->process.wait(command_limit);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    // The outcome still includes the line that serve() already read, so one line means that
    // nothing was printed after it, even while stopping.
    EXPECT_TRUE(outcome.lines.size() == 1) << outcome;
    EXPECT_FALSE(std::filesystem::exists(record_path));
    EXPECT_TRUE(lock_is_free(user.data_dir() / "serve.lock"));

    // One access line, for the proxied request only, without its query.
    const auto logged = access_lines(outcome.err);
    // Four requests' worth of traffic is not needed here: /version and /health were answered above
    // too, and neither may leave a line.
    ASSERT_EQ(logged.size(), 1u) << outcome.err;
    EXPECT_EQ(logged[0].at("method").as_string(), "GET");
    EXPECT_EQ(logged[0].at("path").as_string(), "/anything");
    EXPECT_EQ(logged[0].at("status").to_number<int>(), 401);
    EXPECT_EQ(logged[0].at("bytes").to_number<std::size_t>(), no_identity_body.size());
  }
}

TEST_F(ServeTest, ProxiedRequestsReachTheRelayWithTheDeviceCertificate) {
  User user;
  // Enrolling comes before serve starts, so the router has an identity from its first request on.
  auto enrolled = enroll(user);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  auto serving = serve(user);
  ASSERT_TRUE(serving.has_value()) << serving.error();

  auto answer = request(serving->port, http::verb::post, "/echo/path?q=1",
                        {{"x-tarnwheel-user", "forged"}, {"content-type", "text/plain"}}, "hello");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);

  const auto seen = upstream_requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto certificates = stack_->certificates();
  ASSERT_EQ(certificates.size(), 1u);
  // The stack has issued exactly one certificate, so equal serials prove that the request
  // travelled with this user's own.
  EXPECT_EQ(seen[0].at("client_serial").as_string(), certificates[0].at("serial").as_string());
  EXPECT_EQ(seen[0].at("framing").as_string(), "content-length");
  // The body "hello" in base64url without padding: 5 bytes are 40 bits, which take 7 characters.
  EXPECT_EQ(seen[0].at("body_base64url").as_string(), "aGVsbG8");

  // The relay's verdict reaches the identity: a rejection shows in status,
  // and a logout leaves the next request without a certificate.
  ASSERT_TRUE(stack_->post("/control/upstream/script",
                           R"({"answers":[{"kind":"certificate_status","certificate_status":"rejected"}]})"));
  // The scripted verdict rides on an otherwise successful answer. The client sees the 200 but not
  // the certificate status header, which is meant for the router; only the phase in the status
  // changes.
  auto rejected = request(serving->port, http::verb::get, "/after");
  ASSERT_TRUE(rejected.has_value()) << rejected.error();
  EXPECT_EQ(rejected->status, 200u);
  EXPECT_EQ(rejected->headers.count("x-tarnwheel-certificate-status"), 0u);
  auto status = user.status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->phase, "rejected");

  // The script held a single answer, so this request gets an ordinary one, and that alone brings
  // the phase back from rejected to connected, with no new login.
  auto accepted = request(serving->port, http::verb::get, "/again");
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  status = user.status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->phase, "connected");

  // Logout runs as a separate command while serve keeps running, so the 401 below shows that the
  // running router notices the lost identity without a restart.
  ASSERT_EQ(user.run({"logout"}).exit_status, 0);
  auto after_logout = request(serving->port, http::verb::get, "/later");
  ASSERT_TRUE(after_logout.has_value()) << after_logout.error();
  EXPECT_EQ(after_logout->status, 401u);
  EXPECT_EQ(after_logout->body, no_identity_body);

  serving->process.signal(SIGTERM);
  const auto outcome = serving->process.wait(command_limit);
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
  const auto logged = access_lines(outcome.err);
  // One line each for /echo/path, /after, /again and /later. The last never reached the relay but
  // is logged all the same.
  ASSERT_EQ(logged.size(), 4u) << outcome.err;
  EXPECT_EQ(logged[0].at("method").as_string(), "POST");
  EXPECT_EQ(logged[0].at("path").as_string(), "/echo/path");
  EXPECT_EQ(logged[0].at("status").to_number<int>(), 200);
}

TEST_F(ServeTest, ForeignCallersAreRefusedBeforeAnythingElse) {
  User user;
  auto serving = serve(user);
  ASSERT_TRUE(serving.has_value()) << serving.error();
  const auto port = serving->port;
  const std::string refused = R"({"code":"LOCAL_ORIGIN_REFUSED","error":"local origin refused"})"
                              "\n";
  // The user has no identity, so the two statuses tell how far a request got: 403 means the origin
  // check refused it, 401 means it passed that check and stopped only at the missing certificate.
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // The first and last rows carry the same foreign Host. With a plain path it is refused, even for
  // the local /version; with an absolute target naming that same host it is a normal proxy request
  // and passes.
  const Case cases[] = {
      {"foreign host", "/version", {{"host", "rebound.example"}}, 403},
      {"foreign origin", "/x", {{"origin", "https://evil.example"}}, 403},
      {"null origin", "/x", {{"origin", "null"}}, 403},
      {"cross-site fetch", "/x", {{"sec-fetch-site", "cross-site"}}, 403},
      {"loopback name", "/x", {{"host", "localhost:" + std::to_string(port)}}, 401},
      {"loopback origin", "/x", {{"origin", "http://127.0.0.1:" + std::to_string(port)}}, 401},
      {"absolute form for a proxy user", "http://rebound.example/x", {{"host", "rebound.example"}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = request(port, http::verb::get, c.target, c.headers);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer->body, refused);
    }
  }

  // Another local user: a client that runs as nobody.
  if (::geteuid() == 0) {
    // Only root can switch to another user, hence the check around this block. The child leaves
    // through _exit on every path, so it never runs the destructors or the fixture's teardown that
    // belong to the parent.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group. Exit status 2 marks a failed switch and 1 a wrong answer, and either fails the
      // parent's check.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto answer = request(port, http::verb::get, "/version");
      const bool ok = answer && answer->status == 403 &&
                      answer->body == R"({"code":"LOCAL_CLIENT_REFUSED","error":"local client refused"})"
                                      "\n";
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user was not refused";
  }

  serving->process.signal(SIGTERM);
  const auto outcome = serving->process.wait(command_limit);
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
  // Every refusal is logged, so the user can see it.
  std::size_t refusals = 0;
  for (const auto& line : access_lines(outcome.err)) refusals += line.at("status").to_number<int>() == 403;
  // Four rows of the table expect 403, and the request made as nobody adds a fifth when the test
  // runs as root. The rows answered with 401 are logged too but add nothing to the sum.
  EXPECT_EQ(refusals, ::geteuid() == 0 ? 5u : 4u) << outcome.err;
}

TEST_F(ServeTest, OneServePerDataDirectoryAndAnAddressInUseFailsCleanly) {
  User user;
  auto first = serve(user);
  ASSERT_TRUE(first.has_value()) << first.error();

  // A different free port, so the shared data directory is the only thing the two processes can
  // clash over.
  const auto second = user.run({"serve", "--listen", "127.0.0.1:" + std::to_string(free_port())});
  EXPECT_EQ(failure_of(second), "IDENTITY_BUSY");
  // The second serve does not give up at once; it keeps waiting for several seconds before it
  // reports the identity as busy.
  EXPECT_GE(second.elapsed, 4s);
  auto still = request(first->port, http::verb::get, "/version");
  ASSERT_TRUE(still.has_value()) << still.error();
  EXPECT_EQ(still->status, 200u);

  // The reverse case: a separate user has a data directory of its own, so only the port clashes.
  // The failed start must leave neither a record nor a held lock behind.
  User other;
  const auto taken = other.run({"serve", "--listen", "127.0.0.1:" + std::to_string(first->port)});
  EXPECT_EQ(failure_of(taken), "CLI_LISTEN_FAILED");
  EXPECT_FALSE(std::filesystem::exists(other.data_dir() / "router-state.json"));
  EXPECT_TRUE(lock_is_free(other.data_dir() / "serve.lock"));

  first->process.signal(SIGTERM);
  EXPECT_EQ(first->process.wait(command_limit).exit_status, 0);
}

// What a service manager of Type=notify hears: ready once the listening
// line is out, stopping when the stop begins.
TEST_F(ServeTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  User user;
  tarnwheel::testing::TempDir dir("notify");
  const auto path = (dir.path() / "notify.sock").string();
  // The socket has to be bound before serve starts, since the ready message goes to this path. As
  // a datagram socket it keeps the messages apart, so one recv yields exactly one of them.
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one byte of the zeroed sun_path remains as the terminator.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Without this limit a message that never comes would hang the test; with it, recv fails after
  // 30 seconds and receive returns an empty string, which fails the comparison.
  const timeval limit{30, 0};
  ::setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto receive = [manager] {
    std::string text(256, '\0');
    const auto got = ::recv(manager, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
  };

  auto serving = serve(user, {"NOTIFY_SOCKET=" + path});
  ASSERT_TRUE(serving.has_value()) << serving.error();
  EXPECT_EQ(receive(), "READY=1");
  serving->process.signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(serving->process.wait(command_limit).exit_status, 0);
  ::close(manager);
}

TEST_F(ServeTest, AStopThatMustCutAConnectionFailsAfterTheGrace) {
  User user;
  auto serving = serve(user);
  ASSERT_TRUE(serving.has_value()) << serving.error();
  // One answered request first: a connection still in the listener's
  // backlog is not the router's yet, and the stop would not wait for it.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), serving->port));
  const timeval limit{30, 0};
  ::setsockopt(idle.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Version 11 is HTTP/1.1, where a connection stays open unless one side says otherwise. That
  // matters here: the socket must still be open when the signal arrives, or the stop would have
  // nothing to cut.
  http::request<http::string_body> ask{http::verb::get, "/version", 11};
  ask.set(http::field::host, "127.0.0.1:" + std::to_string(serving->port));
  http::write(idle, ask);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(idle, buffer, answer);
  ASSERT_EQ(answer.result_int(), 200u);
  ASSERT_TRUE(answer.keep_alive());

  // Taken before the signal is sent, so the measured time cannot come out shorter than the wait it
  // checks.
  const auto stop_asked = Clock::now();
  serving->process.signal(SIGTERM);
  const auto outcome = serving->process.wait(command_limit);
  EXPECT_EQ(outcome.exit_status, 1) << outcome;
  // The listening line and then the error line. Even though the stop fails, the record must be
  // gone and the lock free, as after a clean one.
  ASSERT_EQ(outcome.lines.size(), 2u) << outcome;
  EXPECT_EQ(code_in(outcome.lines.back()), "CLI_SHUTDOWN_FAILED");
  EXPECT_GE(Clock::now() - stop_asked, 4s);
  EXPECT_FALSE(std::filesystem::exists(user.data_dir() / "router-state.json"));
  EXPECT_TRUE(lock_is_free(user.data_dir() / "serve.lock"));
}

}  // namespace
}  // namespace e2e
