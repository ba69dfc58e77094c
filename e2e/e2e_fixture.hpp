// End-to-end harness: runs the real tarnwheel-router binary of this build,
// with an environment of our own, against a real tarnwheel-devstack started
// on the ports the router was built for, and reads both back: the router's
// exact output lines and the stack's own account of what it was asked.
//
// Every wait here is bounded; a process still running when its test ends is
// killed and reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "tarnwheel/testing/process.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace e2e {

using Clock = std::chrono::steady_clock;

// The development stack, started on the ports compiled into the router.
class Devstack {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Devstack>, std::string> start();
  Devstack(const Devstack&) = delete;
  Devstack& operator=(const Devstack&) = delete;
  ~Devstack();

  // A control request; the answer's status and body, or why it failed.
  struct Reply {
    unsigned status = 0;
    std::string body;
  };
  [[nodiscard]] std::expected<Reply, std::string> control(std::string_view method, std::string_view target,
                                                          std::string_view body = {});
  // control() that must answer 200.
  [[nodiscard]] ::testing::AssertionResult post(std::string_view target, std::string_view body = {});
  // The stack's /state document.
  [[nodiscard]] std::expected<boost::json::value, std::string> state();
  // Requests counted so far for one route ("start", "poll", "recover", ...).
  [[nodiscard]] std::uint64_t requests(std::string_view route);
  // The stack's record of one login transaction or one certificate.
  [[nodiscard]] std::optional<boost::json::object> transaction(std::string_view id);
  [[nodiscard]] std::vector<boost::json::object> certificates();

  // SIGTERM, then a bounded wait.
  void stop();

 private:
  Devstack(tarnwheel::testing::Process process, std::uint16_t control_port);
  std::optional<tarnwheel::testing::Process> process_;
  std::uint16_t control_port_ = 0;
};

// The printed connection summary, read strictly: all seven keys, their types,
// compact text with sorted keys.
struct Summary {
  std::uint64_t generation = 0;
  std::string phase;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> expires_at;
  bool revocation_pending = false;
  std::optional<std::string> error_code;
  bool operator==(const Summary&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Summary& summary);
[[nodiscard]] std::expected<Summary, std::string> parse_summary(std::string_view line);

// The login's first line: exactly "short_code" then "verification_uri".
struct Announcement {
  std::string short_code;
  std::string verification_uri;
  std::string transaction;  // taken from verification_uri
};
[[nodiscard]] std::expected<Announcement, std::string> parse_announcement(std::string_view line);

// The error line: exactly {"code":...,"error":"operation could not complete"}.
[[nodiscard]] std::expected<std::string, std::string> parse_error_code(std::string_view line);

// A user of the router: a home, a data directory and a search path of our
// own, so nothing of the machine's user leaks in.
class User {
 public:
  User();
  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  [[nodiscard]] const std::filesystem::path& bin_dir() const noexcept { return bin_dir_; }
  [[nodiscard]] std::filesystem::path browser_record() const { return root_.path() / "browser-opened"; }
  // Puts a stand-in "xdg-open" on the search path that appends its
  // argument to browser_record().
  void install_browser() const;

  // args after the program name; --data-dir is added. extra_env as NAME=VALUE,
  // replacing a variable of the same name.
  [[nodiscard]] tarnwheel::testing::Launch launch(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extra_env = {}) const;
  // Starts launch(args, extra_env).
  [[nodiscard]] std::expected<tarnwheel::testing::Process, std::string> start(
      const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) const;
  [[nodiscard]] tarnwheel::testing::Outcome run(const std::vector<std::string>& args,
                                                const std::vector<std::string>& extra_env = {},
                                                Clock::duration limit = std::chrono::seconds(30)) const;
  // identity status, which must succeed with one summary line.
  [[nodiscard]] std::expected<Summary, std::string> status() const;

 private:
  tarnwheel::testing::TempDir root_{"tarnwheel-e2e"};
  std::filesystem::path data_dir_;
  std::filesystem::path bin_dir_;
};

// A child process and its state letter from /proc ('Z': exited, never waited for).
struct Child {
  pid_t pid = 0;
  char state = 0;
};
std::ostream& operator<<(std::ostream& out, const Child& child);
[[nodiscard]] std::vector<Child> children(pid_t parent);

// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();

// What a local client got back from the router.
struct Answer {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
};

// One request to 127.0.0.1:port on a fresh connection; the whole exchange,
// connecting included, is bounded by limit.
[[nodiscard]] std::expected<Answer, std::string> request(std::uint16_t port, boost::beast::http::verb method,
                                                         std::string target,
                                                         std::vector<std::pair<std::string, std::string>> headers = {},
                                                         std::string body = {},
                                                         Clock::duration limit = std::chrono::seconds(30));

[[nodiscard]] std::string_view enroll_url();
[[nodiscard]] std::filesystem::path router_binary();
[[nodiscard]] std::filesystem::path state_dir();

}  // namespace e2e
