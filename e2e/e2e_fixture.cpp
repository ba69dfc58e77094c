/*
 * Runs the processes that the end-to-end tests need and turns what they print into checked values.
 * Devstack starts the local stack on the ports compiled into the router, learns the control port
 * from the stack's first output line, and sends its later queries through control(). User gives a
 * router process its own directories and environment: launch() builds the command, and start(),
 * run() and status() build on one another from there. The parse functions go through object_of, so
 * a line that is valid JSON but not in the exact printed form is an error. Failures mostly come
 * back as error text in std::expected, for the test to print.
 */
#include "e2e_fixture.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/json.hpp"

namespace e2e {

using namespace std::chrono_literals;
using tarnwheel::testing::Outcome;
using tarnwheel::testing::Process;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// parse_error_code demands this exact text, so a changed wording in the router fails the tests,
// and failures are told apart by "code" alone.
constexpr std::string_view operation_failed = "operation could not complete";
constexpr std::string_view verify_path = "/enroll/native/verify?transaction=";

[[nodiscard]] std::optional<std::uint16_t> port_of(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_port()) return std::nullopt;
  return url->port_number();
}

// The value's text exactly as the front end must print it.
[[nodiscard]] bool printed_canonically(const boost::json::value& value, std::string_view line) {
  // Writes the parsed value again and compares bytes, so a stray space or keys out of order count
  // as a difference even though the value is the same.
  return tarnwheel::json::write_sorted(value) == line;
}

// The parse functions below share these checks, each with its own message. As the line is known to
// have sorted keys once this succeeds, callers may rely on the order in which the object's members
// come.
[[nodiscard]] std::expected<boost::json::object, std::string> object_of(std::string_view line) {
  auto value = tarnwheel::json::parse(line);
  if (!value) return std::unexpected("not one JSON value: " + std::string(line));
  if (!value->is_object()) return std::unexpected("not a JSON object: " + std::string(line));
  if (!printed_canonically(*value, line)) return std::unexpected("not compact with sorted keys: " + std::string(line));
  return value->as_object();
}

// Null and a wrong type both return nullopt; only the wrong type clears ok. Nothing here sets ok
// back to true, so a caller can read several fields and test the flag once at the end.
[[nodiscard]] std::optional<std::string> optional_string(const boost::json::value& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) ok = false;
  return value.is_string() ? std::optional<std::string>(std::string(value.as_string())) : std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Child& child) {
  return out << "pid " << child.pid << " state " << child.state;
}

// Finds direct children only, by reading the parent's pid from each process's stat file. A child
// that has exited but has not been waited for is still in /proc and is listed, with state Z. If
// /proc cannot be opened the list is empty.
std::vector<Child> children(pid_t parent) {
  std::vector<Child> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only directories named by digits are processes. The test for an empty name is needed because
    // all_of is true for an empty range, and stoi below would then throw.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto name_end = stat.rfind(')');
    // A process may end between the listing and the read; its text is then empty, has no
    // parenthesis, and is skipped.
    if (name_end == std::string::npos) continue;
    // Cutting after the last parenthesis keeps odd names out of the fields: "42 (a) b) S 7 ..."
    // leaves " S 7 ...", which reads as state S and parent 7.
    std::istringstream rest(stat.substr(name_end + 1));
    Child child{static_cast<pid_t>(std::stoi(name)), 0};
    pid_t ppid = 0;
    if (rest >> child.state >> ppid && ppid == parent) out.push_back(child);
  }
  return out;
}

// The kernel picks the port when 0 is bound. The acceptor closes on return, so the port is free
// but not reserved, and the caller should bind it soon.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Makes one request on a connection of its own, with connect, write and read chained as nested
// handlers. Any HTTP status counts as an answer; an error means that no complete response came.
// The error begins with the step that failed, and callers may match on it: the activation test
// tries again while it starts with "connect:".
std::expected<Answer, std::string> request(std::uint16_t port, http::verb method, std::string target,
                                           std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                           Clock::duration limit) {
  http::request<http::string_body> out{method, target, 11};
  out.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces a field of the same name, so a caller can override Host, and of two headers
  // with one name the later stays.
  for (auto& [name, value] : headers) out.set(name, value);
  out.body() = std::move(body);
  // prepare_payload adds Content-Length. With an empty body it is not called, so even a POST then
  // goes out without that field.
  if (!out.body().empty()) out.prepare_payload();

  // Asynchronous, so the loop's run_for bounds it: a blocking socket with
  // a receive time-out would not, as Asio polls on after it.
  asio::io_context io;
  // The handlers hold references to these locals. After a time-out the pending ones are destroyed
  // with io without being called, so none runs once the function has returned.
  asio::ip::tcp::socket socket(io);
  beast::flat_buffer buffer;
  http::response<http::string_body> in;
  // Stands unless a handler replaces it, so it is what the caller sees when the limit passes in
  // the middle of a step.
  std::string failure = "no answer in time";
  bool answered = false;
  socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code connected) {
    if (connected) {
      failure = "connect: " + connected.message();
      return;
    }
    http::async_write(socket, out, [&](boost::system::error_code written, std::size_t) {
      if (written) {
        failure = "write: " + written.message();
        return;
      }
      http::async_read(socket, buffer, in, [&](boost::system::error_code read, std::size_t) {
        if (read) {
          failure = "read: " + read.message();
          return;
        }
        answered = true;
      });
    });
  });
  // Returns as soon as the chain ends, whether by an answer or by an error; the full limit is
  // spent only when a step hangs.
  io.run_for(limit);
  if (!answered) return std::unexpected(failure);
  return Answer{in.result_int(), in.base(), std::move(in.body())};
}

std::string_view enroll_url() { return tarnwheel::build::enroll_url; }
fs::path router_binary() { return TARNWHEEL_E2E_ROUTER; }
fs::path state_dir() { return TARNWHEEL_E2E_STATE_DIR; }

// ---- Devstack ----------------------------------------------------------------

std::expected<std::unique_ptr<Devstack>, std::string> Devstack::start() {
  // The router has these addresses compiled in, so the stack must listen on exactly their ports.
  // An address without an explicit port means that the build does not point at a local stack.
  const auto enroll_port = port_of(tarnwheel::build::enroll_url);
  const auto relay_port = port_of(tarnwheel::build::relay_url);
  if (!enroll_port || !relay_port) {
    return std::unexpected("this router was not built against a local stack: " + std::string(enroll_url()));
  }
  // Control port 0 leaves the choice to the stack, which reports the result as control_url in its
  // first line.
  auto process = Process::start({.argv = {TARNWHEEL_E2E_DEVSTACK, "--state-dir", state_dir().string(), "--enroll-port",
                                          std::to_string(*enroll_port), "--relay-port", std::to_string(*relay_port),
                                          "--control-port", "0"},
                                 .env = {"PATH=/usr/bin:/bin"}});
  if (!process) return std::unexpected(process.error());
  const auto line = process->read_line(20s);
  if (!line) {
    std::ostringstream text;
    text << process->wait(2s);
    return std::unexpected("the development stack did not start (are its ports in use?): " + text.str());
  }
  boost::system::error_code ec;
  const auto addresses = boost::json::parse(*line, ec);
  // If parsing failed, addresses is null and not an object, so both lookups yield nothing, and the
  // check of ec can wait until the end.
  const auto* control = addresses.is_object() ? addresses.as_object().if_contains("control_url") : nullptr;
  const auto control_port = control != nullptr && control->is_string()
                                ? port_of(std::string_view(control->as_string()))
                                : std::nullopt;
  if (ec || !control_port) return std::unexpected("unexpected first line from the stack: " + *line);
  return std::unique_ptr<Devstack>(new Devstack(std::move(*process), *control_port));
}

Devstack::Devstack(Process process, std::uint16_t control_port)
    : process_(std::move(process)), control_port_(control_port) {}

Devstack::~Devstack() { stop(); }

// May be called more than once: reset() empties process_, so a later call, the destructor's
// included, returns at once. SIGTERM comes first to let the stack shut down itself, with up to ten
// seconds to do so.
void Devstack::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  (void)process_->wait(10s);
  process_.reset();
}

// Sends one request to the stack's control port and blocks until it ends. A status other than 200
// is still a Reply; only a transport failure is an error.
std::expected<Devstack::Reply, std::string> Devstack::control(std::string_view method, std::string_view target,
                                                              std::string_view body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = std::string(body);
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  // Starts as an error so that only a finished read can clear it: the read handler stores its own
  // result, which is empty on success.
  boost::system::error_code failure = asio::error::would_block;

  // Set once, so the ten seconds cover connect, write and read together. On expiry the pending
  // operation completes with an error, which lets io.run() return.
  stream.expires_after(10s);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), control_port_);
  stream.async_connect(endpoint, [&](boost::system::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    http::async_write(stream, request, [&](boost::system::error_code write_ec, std::size_t) {
      if (write_ec) {
        failure = write_ec;
        return;
      }
      http::async_read(stream, buffer, response,
                       [&](boost::system::error_code read_ec, std::size_t) { failure = read_ec; });
    });
  });
  io.run();
  if (failure) return std::unexpected("control " + std::string(target) + ": " + failure.message());
  return Reply{response.result_int(), std::move(response.body())};
}

::testing::AssertionResult Devstack::post(std::string_view target, std::string_view body) {
  auto reply = control("POST", target, body);
  if (!reply) return ::testing::AssertionFailure() << reply.error();
  // The status and body go into the assertion message, so a failed test shows why the stack
  // refused.
  if (reply->status != 200) {
    return ::testing::AssertionFailure() << "POST " << target << " answered " << reply->status << ": " << reply->body;
  }
  return ::testing::AssertionSuccess();
}

// A value returned from here is an object, which is why the callers below use as_object() without
// a check. The HTTP status is not looked at.
std::expected<boost::json::value, std::string> Devstack::state() {
  auto reply = control("GET", "/state");
  if (!reply) return std::unexpected(reply.error());
  boost::system::error_code ec;
  auto value = boost::json::parse(reply->body, ec);
  if (ec || !value.is_object()) return std::unexpected("unreadable /state: " + reply->body);
  return value;
}

// Returns 0 for a route not yet counted and also when the state could not be read, so a test
// expecting 0 cannot tell the two apart.
std::uint64_t Devstack::requests(std::string_view route) {
  const auto document = state();
  if (!document) return 0;
  const auto* requests = document->as_object().if_contains("requests");
  const auto* count = requests != nullptr && requests->is_object() ? requests->as_object().if_contains(route) : nullptr;
  if (count == nullptr) return 0;
  // Boost.JSON parses an integer that fits in int64 as int64 and uses uint64 only above that, so a
  // usual count such as 3 takes the second branch.
  return count->is_uint64() ? count->as_uint64() : static_cast<std::uint64_t>(count->to_number<std::int64_t>());
}

// The result is a copy, since the document it comes from ends with this call. An unknown id and an
// unreadable state both give nullopt, but a state without "transactions" makes at() throw.
std::optional<boost::json::object> Devstack::transaction(std::string_view id) {
  const auto document = state();
  if (!document) return std::nullopt;
  for (const auto& entry : document->as_object().at("transactions").as_array()) {
    if (entry.as_object().at("transaction").as_string() == id) return entry.as_object();
  }
  return std::nullopt;
}

// Each call fetches the state anew and keeps the order of the stack's list. It is empty when the
// state could not be read, so tests should check the size before indexing.
std::vector<boost::json::object> Devstack::certificates() {
  std::vector<boost::json::object> out;
  const auto document = state();
  if (!document) return out;
  for (const auto& entry : document->as_object().at("certificates").as_array()) out.push_back(entry.as_object());
  return out;
}

// ---- Output lines ------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const Summary& s) {
  // Quotes mark a value that is present: a missing one prints as null, the string null as "null".
  const auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("null"); };
  return out << "{generation " << s.generation << ", phase \"" << s.phase << "\", user_id " << text(s.user_id)
             << ", device_id " << text(s.device_id) << ", expires_at "
             << (s.expires_at ? std::to_string(*s.expires_at) : "null") << ", revocation_pending "
             << (s.revocation_pending ? "true" : "false") << ", error_code " << text(s.error_code) << "}";
}

std::expected<Summary, std::string> parse_summary(std::string_view line) {
  auto object = object_of(line);
  if (!object) return std::unexpected(object.error());
  static constexpr std::string_view keys[] = {"device_id",  "error_code",         "expires_at", "generation",
                                              "phase",      "revocation_pending", "user_id"};
  // The count and the loop together mean exactly these keys. Six right keys and a foreign one pass
  // the count, but the loop then misses the seventh.
  if (object->size() != std::size(keys)) return std::unexpected("a summary has exactly seven keys: " + std::string(line));
  for (auto key : keys) {
    if (!object->contains(key)) return std::unexpected("summary without \"" + std::string(key) + "\": " + std::string(line));
  }
  Summary s;
  // Collects type errors from all the fields, so one check at the end covers them and no partly
  // filled Summary is returned.
  bool ok = true;
  const auto& generation = object->at("generation");
  // Both integer kinds must be accepted, as a small number such as 5 may be held as int64. A
  // negative or fractional generation is refused.
  if (generation.is_uint64()) {
    s.generation = generation.as_uint64();
  } else if (generation.is_int64() && generation.as_int64() >= 0) {
    s.generation = static_cast<std::uint64_t>(generation.as_int64());
  } else {
    ok = false;
  }
  const auto& phase = object->at("phase");
  if (phase.is_string()) s.phase = std::string(phase.as_string());
  else ok = false;
  s.user_id = optional_string(object->at("user_id"), ok);
  s.device_id = optional_string(object->at("device_id"), ok);
  s.error_code = optional_string(object->at("error_code"), ok);
  const auto& expires_at = object->at("expires_at");
  // Null leaves expires_at unset and is valid; a string or a fraction such as 1.5 is not.
  if (expires_at.is_int64()) s.expires_at = expires_at.as_int64();
  else if (!expires_at.is_null()) ok = false;
  const auto& pending = object->at("revocation_pending");
  if (pending.is_bool()) s.revocation_pending = pending.as_bool();
  else ok = false;
  if (!ok) return std::unexpected("a summary value has the wrong type: " + std::string(line));
  return s;
}

std::expected<Announcement, std::string> parse_announcement(std::string_view line) {
  auto object = object_of(line);
  if (!object) return std::unexpected(object.error());
  // The size is tested first so that begin() and next() point at real members. Their positions are
  // fixed because object_of has already insisted on sorted keys.
  if (object->size() != 2 || object->begin()->key() != "short_code" ||
      std::next(object->begin())->key() != "verification_uri" || !object->at("short_code").is_string() ||
      !object->at("verification_uri").is_string()) {
    return std::unexpected("not an announcement: " + std::string(line));
  }
  Announcement a{std::string(object->at("short_code").as_string()),
                 std::string(object->at("verification_uri").as_string()), {}};
  const std::string prefix = std::string(enroll_url()) + std::string(verify_path);
  if (!a.verification_uri.starts_with(prefix)) {
    return std::unexpected("approval address not at the enrollment service: " + a.verification_uri);
  }
  // All that follows the prefix is the id: an address ending in "?transaction=t1" gives "t1". A
  // further parameter would become part of it.
  a.transaction = a.verification_uri.substr(prefix.size());
  return a;
}

// Returns the code alone, after checking that the line holds nothing but "code" and the fixed
// error text.
std::expected<std::string, std::string> parse_error_code(std::string_view line) {
  auto object = object_of(line);
  if (!object) return std::unexpected(object.error());
  const auto* code = object->if_contains("code");
  const auto* error = object->if_contains("error");
  if (object->size() != 2 || code == nullptr || !code->is_string() || error == nullptr || !error->is_string() ||
      error->as_string() != operation_failed) {
    return std::unexpected("not an error line: " + std::string(line));
  }
  return std::string(code->as_string());
}

// ---- User --------------------------------------------------------------------

User::User() : data_dir_(root_.path() / "data"), bin_dir_(root_.path() / "bin") {
  // Only home and bin are made here. The data directory does not exist yet when the first command
  // is given its path.
  fs::create_directory(root_.path() / "home");
  fs::create_directory(bin_dir_);
}

void User::install_browser() const {
  const fs::path script = bin_dir_ / "xdg-open";
  {
    std::ofstream out(script);
    // launch() sets PATH to this directory alone, so the script names its shell by full path and
    // uses printf, which common shells have built in. The record's path stands in single quotes
    // and must not contain one.
    out << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" << browser_record().string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

tarnwheel::testing::Launch User::launch(const std::vector<std::string>& args,
                                        const std::vector<std::string>& extra_env) const {
  std::vector<std::string> argv{router_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--data-dir");
  argv.push_back(data_dir_.string());
  std::vector<std::string> env{"HOME=" + (root_.path() / "home").string(), "PATH=" + bin_dir_.string(),
                               // The stack's servers chain to this root, not to a public one.
                               "SSL_CERT_FILE=" + (state_dir() / "server-root.pem").string()};
  // An extra entry replaces the default of the same name instead of standing beside it, so the
  // variable occurs once.
  for (const auto& extra : extra_env) {
    // The '=' is kept in the prefix so that "PATH=" does not match "PATHS=x". Entries must have
    // the form NAME=value: without '=' the prefix is empty and would match all of env.
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  return {.argv = std::move(argv), .env = std::move(env)};
}

std::expected<Process, std::string> User::start(const std::vector<std::string>& args,
                                                const std::vector<std::string>& extra_env) const {
  return Process::start(launch(args, extra_env));
}

Outcome User::run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  Clock::duration limit) const {
  auto process = start(args, extra_env);
  if (!process) {
    // A failed start becomes an Outcome with its defaults and the reason in err, so callers handle
    // one type and still see the cause.
    Outcome failed;
    failed.err = process.error();
    return failed;
  }
  return process->wait(limit);
}

std::expected<Summary, std::string> User::status() const {
  const Outcome outcome = run({"identity", "status"});
  // Success means exactly one line of output and nothing on the error stream, so even a warning
  // beside a good summary makes this fail.
  if (!outcome.finished || outcome.exit_status != 0 || outcome.lines.size() != 1 || !outcome.err.empty()) {
    std::ostringstream text;
    text << "identity status failed: " << outcome;
    return std::unexpected(text.str());
  }
  return parse_summary(outcome.lines.front());
}

}  // namespace e2e
