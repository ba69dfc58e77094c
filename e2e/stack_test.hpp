// The fixture every end-to-end test shares: a development stack started
// for each test and stopped after it, and the login steps that enroll a user.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace e2e {

using namespace std::chrono_literals;
using tarnwheel::testing::Outcome;
using tarnwheel::testing::Process;

inline constexpr auto command_limit = 30s;

// The code of an error line, or what was there instead.
[[nodiscard]] inline std::string code_in(std::string_view line) {
  auto code = parse_error_code(line);
  return code ? *code : code.error();
}

// The code of a command that prints one error line and exits 1 with nothing
// on standard error, or a description of what it did instead.
[[nodiscard]] inline std::string failure_of(const Outcome& outcome) {
  std::ostringstream text;
  text << outcome;
  if (!outcome.finished || outcome.exit_status != 1 || outcome.lines.size() != 1 || !outcome.err.empty()) {
    return "expected one error line and exit status 1, got " + text.str();
  }
  return code_in(outcome.lines.front());
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Devstack::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    stack_ = std::move(*started);
  }

  void TearDown() override {
    if (stack_) stack_->stop();
  }

  // A login running in the background, past its announcement.
  struct Running {
    Process process;
    Announcement announcement;
    Clock::time_point announced;
  };
  [[nodiscard]] std::expected<Running, std::string> begin_login(const User& user,
                                                                std::vector<std::string> args = {"--no-browser"},
                                                                const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), "login");
    auto process = user.start(args, env);
    if (!process) return std::unexpected(process.error());
    const auto line = process->read_line(command_limit);
    if (!line) {
      std::ostringstream text;
      text << "no announcement: " << process->wait(1s);
      return std::unexpected(text.str());
    }
    auto announcement = parse_announcement(*line);
    if (!announcement) return std::unexpected(announcement.error());
    return Running{std::move(*process), std::move(*announcement), Clock::now()};
  }

  // The second and last line of a login that must succeed.
  [[nodiscard]] static std::expected<Summary, std::string> connected_after(Running& login) {
    const Outcome outcome = login.process.wait(command_limit);
    std::ostringstream text;
    text << outcome;
    if (!outcome.finished || outcome.exit_status != 0 || outcome.lines.size() != 2 || !outcome.err.empty()) {
      return std::unexpected("expected an approved login's two lines, got " + text.str());
    }
    auto summary = parse_summary(outcome.lines[1]);
    if (summary && summary->phase != "connected") return std::unexpected("login ended unconnected: " + text.str());
    return summary;
  }

  // A login approved at the stack as soon as it is announced.
  [[nodiscard]] std::expected<Summary, std::string> enroll(const User& user) {
    auto login = begin_login(user);
    if (!login) return std::unexpected(login.error());
    if (auto approved = stack_->post("/approve?transaction=" + login->announcement.transaction); !approved) {
      return std::unexpected(approved.message());
    }
    return connected_after(*login);
  }

  [[nodiscard]] std::optional<boost::json::object> certificate_expiring_at(std::int64_t not_after) {
    for (auto& certificate : stack_->certificates()) {
      const auto& at = certificate.at("not_after");
      if (at.is_number() && at.to_number<std::int64_t>() == not_after) return certificate;
    }
    return std::nullopt;
  }

  std::unique_ptr<Devstack> stack_;
};

}  // namespace e2e
