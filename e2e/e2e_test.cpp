// The identity commands of the real binary against the development stack:
// what they print, how they exit, and what the stack saw.
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "stack_test.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tarnwheel::testing::Outcome;
using tarnwheel::testing::Process;
// Used as a lower and an upper bound: a login approved right away cannot finish before one period,
// while a login that fails at its start must end well inside it.
constexpr auto poll_period = 5s;

// A value that is not a string gives "", so a field of the wrong type shows up as a failed
// comparison in the test instead of an exception from as_string().
[[nodiscard]] std::string text_of(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// Gives -1 for a value that is not a number. A number that int64 cannot hold exactly still makes
// to_number throw.
[[nodiscard]] std::int64_t number_of(const boost::json::value& value) {
  return value.is_number() ? value.to_number<std::int64_t>() : -1;
}

// A file that cannot be opened reads as an empty string, so callers that care about the difference
// check for existence first.
[[nodiscard]] std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The expected summary of a user without an identity. The tests compare whole summaries, so the
// empty user, device, expiry and error are asserted too. The flag also selects the phase:
// disconnected(4, true) expects generation 4, phase "revocation_pending" and revocation_pending
// set.
[[nodiscard]] Summary disconnected(std::uint64_t generation, bool revocation_pending = false) {
  return Summary{generation, revocation_pending ? "revocation_pending" : "disconnected", {}, {}, {},
                 revocation_pending, {}};
}

// A command that prints one line and exits 0 with nothing on standard error.
[[nodiscard]] std::expected<Summary, std::string> summary_of(const Outcome& outcome) {
  // Rendered before the checks so that the error text carries the complete outcome, whichever of
  // the conditions failed.
  std::ostringstream text;
  text << outcome;
  if (!outcome.finished || outcome.exit_status != 0 || outcome.lines.size() != 1 || !outcome.err.empty()) {
    return std::unexpected("expected one summary line and exit status 0, got " + text.str());
  }
  // front() needs a non-empty list, which the size check above has established.
  return parse_summary(outcome.lines.front());
}



// Follows one login through its three visible stages, comparing what the router prints with the
// stack's own record at each of them.
TEST_F(EndToEnd, ApprovedLoginPrintsTheAnnouncementThenTheConnectedSummary) {
  User user;
  auto fresh = user.status();
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  // The starting generation is not pinned. It is taken from the answer itself and serves as the
  // base for the later comparisons.
  EXPECT_EQ(*fresh, disconnected(fresh->generation));

  auto login = begin_login(user);
  ASSERT_TRUE(login.has_value()) << login.error();
  const auto& announced = login->announcement;
  const auto transaction = stack_->transaction(announced.transaction);
  ASSERT_TRUE(transaction.has_value()) << "the stack does not know " << announced.transaction;
  EXPECT_EQ(announced.short_code, text_of(transaction->at("short_code")));
  EXPECT_EQ(text_of(transaction->at("status")), "pending");

  auto waiting = user.status();
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  // Starting a login raises the generation by one and shows no user or device yet. The summary
  // after approval must carry this same generation, so connecting does not raise it again.
  EXPECT_EQ(*waiting, (Summary{fresh->generation + 1, "authorizing", {}, {}, {}, false, {}}));

  ASSERT_TRUE(stack_->post("/approve?transaction=" + announced.transaction));
  auto connected = connected_after(*login);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  // The approval was posted as soon as the login was seen waiting, so an earlier finish would mean
  // that the router did not keep to the period.
  EXPECT_GE(Clock::now() - login->announced, poll_period) << "polled before the first period was over";

  const auto certificates = stack_->certificates();
  ASSERT_EQ(certificates.size(), 1u);
  // The device comes from the transaction and the expiry from the issued certificate, so both are
  // checked against the stack's values and not against the router's own output.
  EXPECT_EQ(*connected, (Summary{waiting->generation, "connected", "devstack-user",
                                 text_of(transaction->at("device_id")), number_of(certificates[0].at("not_after")),
                                 false, {}}));
  EXPECT_EQ(stack_->requests("start"), 1u);
  // The approval arrived before the first poll was due, so that one poll already brings the
  // certificate.
  EXPECT_EQ(stack_->requests("poll"), 1u);

  auto later = user.status();
  ASSERT_TRUE(later.has_value()) << later.error();
  // A later process must read back exactly what the login printed, which shows that the connected
  // state was stored.
  EXPECT_EQ(*later, *connected);
}

// Runs each refusal with a new user on the shared stack. The login must print its announcement,
// then one error line, and leave the same code behind for status.
TEST_F(EndToEnd, RefusedLoginsEndWithTheirCodeAndShowItInStatus) {
  enum class Refusal { Deny, Expire, Cancel };
  struct Case {
    std::string_view name;
    Refusal refusal;
    std::string_view code;
    std::string_view phase;
    std::string_view service_status;  // what the stack holds for the login afterwards
  };
  // Denied and expired logins end alike for the user, although the stack keeps different states
  // for them. In the third row the stack's record stays "pending", because the switch changes the
  // answer to a poll and not the transaction.
  static constexpr std::array cases = {
      Case{"denied", Refusal::Deny, "CERT_REAUTH_REQUIRED", "reauth_required", "denied"},
      Case{"expired", Refusal::Expire, "CERT_REAUTH_REQUIRED", "reauth_required", "expired"},
      // The stack cancels only through the device; a switch gives its answer.
      Case{"cancelled", Refusal::Cancel, "CLIENT_CERT_REJECTED", "rejected", "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    auto login = begin_login(user);
    ASSERT_TRUE(login.has_value()) << login.error();
    const std::string& transaction = login->announcement.transaction;
    switch (c.refusal) {
      case Refusal::Deny: ASSERT_TRUE(stack_->post("/deny?transaction=" + transaction)); break;
      case Refusal::Expire: ASSERT_TRUE(stack_->post("/expire?transaction=" + transaction)); break;
      case Refusal::Cancel:
        // "times":1 limits the switch to a single poll, which is the first one this login sends.
        ASSERT_TRUE(stack_->post("/mode", R"({"endpoint":"poll","code":"ENROLL_CANCELLED","times":1})"));
        break;
    }
    // Read before the first poll is due, to get the generation that the refused login must still
    // have at the end.
    auto waiting = user.status();
    ASSERT_TRUE(waiting.has_value()) << waiting.error();

    const Outcome outcome = login->process.wait(command_limit);
    ASSERT_TRUE(outcome.finished && outcome.exit_status == 1 && outcome.lines.size() == 2 && outcome.err.empty())
        << outcome;
    EXPECT_EQ(code_in(outcome.lines[1]), c.code);

    auto after = user.status();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(*after, (Summary{waiting->generation, std::string(c.phase), {}, {}, {}, false, std::string(c.code)}));
    const auto held = stack_->transaction(transaction);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(text_of(held->at("status")), c.service_status);
  }
}

// The machine's OpenSSL configuration (OPENSSL_CONF here) applies to the
// router's TLS contexts: one whose policy allows no cipher the service offers
// cannot reach it.
constexpr std::string_view no_common_cipher_policy = R"(openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_configuration
[ssl_configuration]
system_default = tls_policy
[tls_policy]
Ciphersuites = TLS_AES_128_CCM_8_SHA256
CipherString = aNULL
)";

// Covers three ways of not reaching the service: a trust file that does not match, a TLS policy
// without a common cipher, and a stopped stack. All three must look the same to the user.
TEST_F(EndToEnd, LoginFailsAtOnceWhenTheServiceIsUntrustedOrDown) {
  struct Case {
    std::string_view name;
    std::string_view trust_file;    // in the stack's state directory
    std::string_view openssl_conf;  // the machine's OpenSSL configuration; none when empty
    bool stack_down;
  };
  // The client root is a real authority, just not the one of the servers.
  static constexpr std::array cases = {
      Case{"untrusted server certificate", "client-root.pem", "", false},
      Case{"system policy with no cipher the service offers", "server-root.pem", no_common_cipher_policy, false},
      Case{"service down", "server-root.pem", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopping the stack affects every later iteration as well, so the case that does this has to
    // stay last in the table.
    if (c.stack_down) stack_->stop();
    User user;
    auto fresh = user.status();
    ASSERT_TRUE(fresh.has_value()) << fresh.error();

    std::vector<std::string> env = {"SSL_CERT_FILE=" + (state_dir() / c.trust_file).string()};
    // Declared outside the if below, so that the directory lives until the login that reads the
    // configuration has finished.
    const tarnwheel::testing::TempDir conf_dir("tarnwheel-e2e-conf");
    if (!c.openssl_conf.empty()) {
      const auto conf = conf_dir.path() / "openssl.cnf";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the router starts.
      std::ofstream(conf) << c.openssl_conf;
      env.push_back("OPENSSL_CONF=" + conf.string());
    }
    const Outcome login = user.run({"login", "--no-browser"}, env);
    EXPECT_EQ(failure_of(login), "CERT_SERVICE_UNAVAILABLE");
    // Failing within one period shows that the login gave up at its first request instead of going
    // on to wait and poll.
    EXPECT_LT(login.elapsed, poll_period);
    // A stopped stack cannot be asked for its counters. In the other cases the connection fails
    // during the TLS handshake, so no start request is ever counted.
    if (!c.stack_down) {
      EXPECT_EQ(stack_->requests("start"), 0u);
    }
    auto after = user.status();
    ASSERT_TRUE(after.has_value()) << after.error();
    // The failed attempt still uses up one generation, and its code stays visible although the
    // phase is back to "disconnected".
    EXPECT_EQ(*after, (Summary{fresh->generation + 1, "disconnected", {}, {}, {}, false, "CERT_SERVICE_UNAVAILABLE"}));

    // The login never started at the service, so there is nothing to cancel there.
    auto out = summary_of(user.run({"logout"}));
    ASSERT_TRUE(out.has_value()) << out.error();
    // The logout takes another generation and clears the error code. With a fresh generation of 0,
    // the failed login gives 1 and the logout 2. Nothing is left pending, even while the stack is
    // down.
    EXPECT_EQ(*out, disconnected(fresh->generation + 2));
  }
}

// A slow-down answer is not a refusal: the login has to record it, keep waiting and still succeed
// on a later poll.
TEST_F(EndToEnd, SlowDownAnswersKeepTheLoginPollingUntilApproved) {
  constexpr int slow_downs = 2;
  // Set before the login starts, so that its first two polls are the ones that get this answer.
  ASSERT_TRUE(stack_->post("/mode", R"({"endpoint":"poll","code":"ENROLL_SLOW_DOWN","times":2})"));
  User user;
  auto login = begin_login(user);
  ASSERT_TRUE(login.has_value()) << login.error();
  ASSERT_TRUE(stack_->post("/approve?transaction=" + login->announcement.transaction));

  // Once the second poll was answered, the first answer is on record.
  const auto give_up = Clock::now() + 3 * poll_period;
  while (stack_->requests("poll") < slow_downs && Clock::now() < give_up) std::this_thread::sleep_for(100ms);
  // The exact count holds because the loop looks every 100 ms, while the third poll is a whole
  // period away. That gap also leaves time to read the status below.
  ASSERT_EQ(stack_->requests("poll"), static_cast<std::uint64_t>(slow_downs));
  auto waiting = user.status();
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_EQ(waiting->phase, "authorizing");
  EXPECT_EQ(waiting->error_code, "IDENTITY_BUSY");

  auto connected = connected_after(*login);
  ASSERT_TRUE(connected.has_value()) << connected.error();
  // Success must clear the IDENTITY_BUSY that the slow-down answers had left in the status.
  EXPECT_EQ(connected->error_code, std::nullopt);
  EXPECT_EQ(stack_->requests("poll"), static_cast<std::uint64_t>(slow_downs + 1));
  // Two slow-downs and the final poll make three periods, so with 5 s each the login takes at
  // least 15 s. The approval at the start does not shorten this.
  EXPECT_GE(Clock::now() - login->announced, (slow_downs + 1) * poll_period);
}

// Each row combines the display variables, the ways to switch the browser off and whether a helper
// is installed, and says whether the helper must have run.
TEST_F(EndToEnd, BrowserIsStartedOnlyWithADisplayAndWithoutNoBrowser) {
  struct Case {
    std::string_view name;
    std::string_view arg;  // besides "login"; empty for none
    std::array<std::string_view, 2> env;
    bool browser_installed;
    bool opened;
  };
  // An empty string in env means that the slot is unused, while "DISPLAY=" is passed on and sets
  // the variable to an empty value. The second row relies on this difference: a display that is
  // set but empty still opens the browser.
  static constexpr std::array cases = {
      Case{"DISPLAY", "", {"DISPLAY=:0", ""}, true, true},
      Case{"empty DISPLAY", "", {"DISPLAY=", ""}, true, true},
      Case{"WAYLAND_DISPLAY only", "", {"WAYLAND_DISPLAY=wayland-0", ""}, true, true},
      Case{"--no-browser", "--no-browser", {"DISPLAY=:0", ""}, true, false},
      Case{"MTLS_ROUTER_NO_BROWSER", "", {"DISPLAY=:0", "MTLS_ROUTER_NO_BROWSER=true"}, true, false},
      Case{"no display", "", {"", ""}, true, false},
      Case{"no xdg-open on the path", "", {"DISPLAY=:0", ""}, false, false},
  };
  // With automatic approval no login needs a request of its own, so they can all wait for their
  // first poll at the same time.
  ASSERT_TRUE(stack_->post("/settings", R"({"auto_approve":true})"));

  // Separate users and transactions, so the logins run side by side.
  std::vector<User> users(cases.size());
  // Keeps one entry per case, empty where the login did not start, so that index i means the same
  // case in users, logins and cases.
  std::vector<std::optional<Running>> logins;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.browser_installed) users[i].install_browser();
    std::vector<std::string> args;
    if (!c.arg.empty()) args.emplace_back(c.arg);
    std::vector<std::string> env;
    for (auto e : c.env) {
      if (!e.empty()) env.emplace_back(e);
    }
    auto login = begin_login(users[i], args, env);
    // EXPECT and not ASSERT, so that one login that fails to start does not keep the remaining
    // cases from being tested.
    EXPECT_TRUE(login.has_value()) << c.name << ": " << login.error();
    logins.push_back(login ? std::optional<Running>(std::move(*login)) : std::nullopt);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!logins[i]) continue;
    auto connected = connected_after(*logins[i]);
    EXPECT_TRUE(connected.has_value()) << connected.error();
    // Looked at once the login is over, at least one poll period after its start. That gives a
    // helper time to write its record, and gives weight to a missing record where none is
    // expected.
    const bool recorded = std::filesystem::exists(users[i].browser_record());
    EXPECT_EQ(recorded, c.opened);
    if (c.opened && recorded) {
      // The whole file is compared. The helper appends, so a second launch would make the content
      // differ.
      EXPECT_EQ(read_file(users[i].browser_record()), "1 " + logins[i]->announcement.verification_uri + "\n");
    }
  }
}

// Checks that the router reaps the helper while it is still running itself. Waiting for the login
// to end would prove nothing, since its children are gone from its side by then.
TEST_F(EndToEnd, BrowserHelperThatExitsLeavesNoDefunctChildWhileTheLoginPolls) {
  User user;
  user.install_browser();  // records its argument and exits at once
  auto login = begin_login(user, {}, {"DISPLAY=:0"});
  ASSERT_TRUE(login.has_value()) << login.error();
  const pid_t router = login->process.pid();
  ASSERT_GT(router, 0);

  // First waits until the helper has really run. Without this, the later check for no children
  // could pass before the helper was even started.
  const auto opened_by = Clock::now() + command_limit;
  while (!std::filesystem::exists(user.browser_record()) && Clock::now() < opened_by) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(user.browser_record())) << "the browser helper was not started";

  // Once the helper has exited nothing of it may stay behind, while the
  // login still waits for approval.
  const auto gone_by = Clock::now() + poll_period;
  while (!children(router).empty() && Clock::now() < gone_by) std::this_thread::sleep_for(50ms);
  // A last look after the loop, which ends either because no child is left or because its time is
  // up. left.front() is evaluated only when the assertion fails, and then the list is not empty.
  const auto left = children(router);
  EXPECT_TRUE(left.empty()) << "the router still has a child: " << left.front();
  auto waiting = user.status();
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  // A router that had exited would have no children either. The phase shows that the login is
  // still in progress.
  EXPECT_EQ(waiting->phase, "authorizing");
}

// A renewal and a logout at the same moment: whichever wins, no certificate
// that a renewal made for the device may stay alive at the service.
TEST_F(EndToEnd, RenewalRacingALogoutLeavesNoIssuedCertificateUnrevoked) {
  struct Round {
    std::string_view name;
    // The logout lands while the relay's answer is held back, and its flush
    // asks for the renewal's certificate before it exists (a busy answer
    // stands in for that); otherwise both commands just start together.
    bool forced;
    // How long to wait before starting the logout, counted from the renewal's start, or in the
    // forced round from the moment the relay has been asked.
    std::chrono::milliseconds logout_after;
  };
  // The first round fixes the order of events. The other four only shift the logout by 0 to 150
  // ms, so that it can hit different points of the renewal, and either command may win.
  static constexpr std::array rounds = {
      Round{"logout between issue and install", true, 0ms}, Round{"together", false, 0ms},
      Round{"logout 20 ms later", false, 20ms},             Round{"logout 60 ms later", false, 60ms},
      Round{"logout 150 ms later", false, 150ms},
  };
  // Six-day certificates are inside their last week from the start.
  ASSERT_TRUE(stack_->post("/settings", R"({"auto_approve":true,"leaf_validity_seconds":518400})"));
  std::vector<User> users(rounds.size());
  std::vector<std::optional<Running>> logins;
  // All logins are started before the first one is awaited, so they spend the poll period together
  // and not one after another.
  for (auto& user : users) {
    auto login = begin_login(user);
    ASSERT_TRUE(login.has_value()) << login.error();
    logins.emplace_back(std::move(*login));
  }
  // devices[i] belongs to rounds[i]. The final check uses this to find the round from a
  // certificate's device.
  std::vector<std::string> devices;
  for (auto& login : logins) {
    auto connected = connected_after(*login);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    devices.push_back(connected->device_id.value_or(""));
  }
  // Each renewal must outlive the certificate before it.
  ASSERT_TRUE(stack_->post("/settings", R"({"leaf_validity_seconds":518500})"));

  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    SCOPED_TRACE(r.name);
    if (r.forced) {
      // Holds the relay's answer back for three seconds, which is the window in which the logout
      // below has to land.
      ASSERT_TRUE(stack_->post("/mode", R"({"endpoint":"renew","delay_seconds":3,"times":1})"));
    }
    // The count just before this renewal, so that requests from earlier rounds cannot be taken for
    // the one awaited below.
    const std::uint64_t renewals_before = stack_->requests("renew");
    // Started without waiting for its end, because the logout has to overlap with it.
    auto renew = users[i].start({"identity", "renew"});
    ASSERT_TRUE(renew.has_value()) << renew.error();
    if (r.forced) {
      const auto issued_by = Clock::now() + command_limit;
      while (stack_->requests("renew") == renewals_before && Clock::now() < issued_by) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_GT(stack_->requests("renew"), renewals_before) << "the renewal never reached the relay";
      // Set only after the relay was reached. A renewal sends its own recover request before it
      // asks the relay, and an earlier switch would have spent its single busy answer on that one
      // instead of on the logout's.
      ASSERT_TRUE(stack_->post("/mode", R"({"endpoint":"recover","code":"ENROLL_CAPACITY_REACHED","times":1})"));
    }
    std::this_thread::sleep_for(r.logout_after);
    auto logout = summary_of(users[i].run({"logout"}));
    EXPECT_TRUE(logout.has_value()) << logout.error();
    const Outcome renewed = renew->wait(command_limit);
    if (r.forced) {
      // The logout came first, so the renewal must not install the certificate that the relay
      // finally hands over.
      EXPECT_EQ(failure_of(renewed), "CERT_OPERATION_CONFLICT");
    } else {
      // Either side may win here, so both a summary and an error line are accepted, as long as the
      // command finished with exactly one line.
      EXPECT_TRUE(renewed.finished && renewed.lines.size() == 1) << renewed;
    }
    ASSERT_TRUE(stack_->post("/reset"));
  }

  std::size_t renewed_certificates = 0;
  for (const auto& certificate : stack_->certificates()) {
    const std::string device = text_of(certificate.at("device_id"));
    // An unknown device gives the end of the list, here index 5, which equals rounds.size() and
    // fails the assertion below before the index is used.
    const auto round = std::find(devices.begin(), devices.end(), device) - devices.begin();
    ASSERT_LT(static_cast<std::size_t>(round), rounds.size()) << "a certificate for an unknown device: " << device;
    // A certificate issued at login has a null operation_id, one made by a renewal carries a
    // value.
    const bool from_renewal = !certificate.at("operation_id").is_null();
    renewed_certificates += from_renewal ? 1 : 0;
    // Where the logout's flush ran first, it revoked the login's certificate too.
    if (from_renewal || rounds[static_cast<std::size_t>(round)].forced) {
      EXPECT_TRUE(certificate.at("revoked").as_bool())
          << rounds[static_cast<std::size_t>(round)].name << ": serial " << text_of(certificate.at("serial"))
          << (from_renewal ? " issued by a renewal" : " issued at login") << " is still valid";
    }
  }
  // Without at least one renewed certificate the loop above would have had nothing of interest to
  // check and would pass for no reason.
  EXPECT_GE(renewed_certificates, 1u);
}

// Takes one device through a successful renewal, a busy service, a lost answer and the recovery of
// the lost certificate. The steps build on each other, and the counters at the end cover all four.
TEST_F(EndToEnd, RenewalInTheLastWeekRecoversFirstThenRenewsAtTheRelay) {
  // Six-day certificates are inside their last week from the start.
  ASSERT_TRUE(stack_->post("/settings", R"({"leaf_validity_seconds":518400})"));
  User user;
  auto enrolled = enroll(user);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  // Each renewal must outlive the certificate before it, even within one second.
  ASSERT_TRUE(stack_->post("/settings", R"({"leaf_validity_seconds":518500})"));

  auto renewed = summary_of(user.run({"identity", "renew"}));
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  ASSERT_TRUE(renewed->expires_at.has_value());
  // The validity is raised by 100 seconds before further certificates are issued, so the expiry
  // time is enough to tell them apart.
  const auto issued = certificate_expiring_at(*renewed->expires_at);
  ASSERT_TRUE(issued.has_value()) << "the stack issued no certificate expiring at " << *renewed->expires_at;
  EXPECT_FALSE(issued->at("operation_id").is_null());
  EXPECT_EQ(*renewed, (Summary{enrolled->generation + 1, "connected", enrolled->user_id, enrolled->device_id,
                               renewed->expires_at, false, {}}));
  EXPECT_GT(*renewed->expires_at, *enrolled->expires_at);
  EXPECT_EQ(stack_->requests("recover"), 1u);
  EXPECT_EQ(stack_->requests("renew"), 1u);

  // A failed attempt leaves the renewal in progress.
  ASSERT_TRUE(stack_->post("/settings", R"({"leaf_validity_seconds":518600})"));
  ASSERT_TRUE(stack_->post("/mode", R"({"endpoint":"recover","code":"ENROLL_CAPACITY_REACHED","times":1})"));
  // The busy answer hits the recover request, so the attempt stops before it reaches the relay and
  // the renew count stays at 1.
  EXPECT_EQ(failure_of(user.run({"identity", "renew"})), "IDENTITY_BUSY");
  auto renewing = user.status();
  ASSERT_TRUE(renewing.has_value()) << renewing.error();
  EXPECT_EQ(renewing->phase, "renewing");
  EXPECT_EQ(renewing->error_code, "IDENTITY_BUSY");
  // The certificate from the last successful renewal stays in place while a new one is being
  // sought.
  EXPECT_EQ(renewing->expires_at, renewed->expires_at);

  // The relay issues but its answer is unreadable: the certificate exists only at the service.
  ASSERT_TRUE(stack_->post("/mode", R"({"endpoint":"renew","extra_key":true,"times":1})"));
  EXPECT_EQ(failure_of(user.run({"identity", "renew"})), "CLIENT_CERT_REJECTED");
  // One from the login, one from the first renewal and the one whose answer could not be read.
  EXPECT_EQ(stack_->certificates().size(), 3u);
  auto lost = user.status();
  ASSERT_TRUE(lost.has_value()) << lost.error();
  EXPECT_EQ(lost->phase, "rejected");
  EXPECT_EQ(lost->expires_at, renewed->expires_at);

  // The next attempt recovers that certificate without a new renewal.
  auto recovered = summary_of(user.run({"identity", "renew"}));
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(recovered->phase, "connected");
  EXPECT_EQ(recovered->error_code, std::nullopt);
  ASSERT_TRUE(recovered->expires_at.has_value());
  EXPECT_GT(*recovered->expires_at, *renewed->expires_at);
  EXPECT_TRUE(certificate_expiring_at(*recovered->expires_at).has_value());
  EXPECT_EQ(stack_->certificates().size(), 3u);
  // Each of the four attempts asked for a recovery first: the success, the busy one, the
  // unreadable one and the last. Only the first and the third went on to the relay, hence two
  // renewals.
  EXPECT_EQ(stack_->requests("recover"), 4u);
  EXPECT_EQ(stack_->requests("renew"), 2u);
}

TEST_F(EndToEnd, RenewalBeforeTheLastWeekIsAConflictAndSendsNothing) {
  User user;
  auto enrolled = enroll(user);  // thirty-day certificate
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();

  EXPECT_EQ(failure_of(user.run({"identity", "renew"})), "CERT_OPERATION_CONFLICT");
  // Both counters at zero show that the refusal is decided from the stored certificate, without
  // asking the service.
  EXPECT_EQ(stack_->requests("recover"), 0u);
  EXPECT_EQ(stack_->requests("renew"), 0u);
  auto after = user.status();
  ASSERT_TRUE(after.has_value()) << after.error();
  // The refused command leaves no trace: same generation, same phase and no error code.
  EXPECT_EQ(*after, *enrolled);
}

// Eight seconds leave room for the login's first poll and still let the test wait for the real
// expiry.
TEST_F(EndToEnd, ExpiredCertificateShowsExpiredAndNeedsANewLogin) {
  ASSERT_TRUE(stack_->post("/settings", R"({"leaf_validity_seconds":8})"));
  User user;
  auto enrolled = enroll(user);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  ASSERT_TRUE(enrolled->expires_at.has_value());

  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*enrolled->expires_at));
  // A guard for the sleep below: if the short validity had not taken effect, the test would
  // otherwise sleep for days.
  ASSERT_LT(expiry - std::chrono::system_clock::now(), 30s);
  // The extra 100 ms put the clock clearly past the expiry second before the status is read.
  std::this_thread::sleep_until(expiry + 100ms);
  // Only the phase may differ. User, device, expiry and generation stay as they were at login.
  Summary expired = *enrolled;
  expired.phase = "expired";
  auto seen = user.status();
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, expired);

  EXPECT_EQ(failure_of(user.run({"identity", "renew"})), "CERT_REAUTH_REQUIRED");
  EXPECT_EQ(stack_->requests("recover"), 0u);
  auto after = user.status();
  ASSERT_TRUE(after.has_value()) << after.error();
  // Unlike a refused login, the refused renewal does not store its code, so the status is the same
  // as before.
  EXPECT_EQ(*after, expired);
}

TEST_F(EndToEnd, LogoutRevokesAtTheService) {
  User user;
  auto enrolled = enroll(user);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();

  auto out = summary_of(user.run({"logout"}));
  ASSERT_TRUE(out.has_value()) << out.error();
  // One generation later, with the user, device and expiry gone from the summary.
  EXPECT_EQ(*out, disconnected(enrolled->generation + 1));
  const auto certificates = stack_->certificates();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_TRUE(certificates[0].at("revoked").as_bool());
  EXPECT_EQ(stack_->requests("revoke"), 1u);

  auto after = user.status();
  ASSERT_TRUE(after.has_value()) << after.error();
  // Read by a new process, which shows that the logout was stored and that no revocation is left
  // over.
  EXPECT_EQ(*after, *out);
}

TEST_F(EndToEnd, LogoutWithAnUnresponsiveServiceReturnsInTimeAndALaterLogoutRevokes) {
  User user;
  auto enrolled = enroll(user);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  // The service holds its answer far beyond the logout's budget and revokes nothing.
  ASSERT_TRUE(stack_->post(
      "/mode", R"({"endpoint":"revoke","code":"DEVSTACK_UNAVAILABLE","status":503,"delay_seconds":15,"times":1})"));

  const Outcome first = user.run({"logout"});
  // The stack would hold its answer for 15 seconds, so a return within 3 shows that the router
  // gave up waiting by itself.
  EXPECT_LT(first.elapsed, 3s) << first;  // a 2-second budget plus the local work
  auto pending = summary_of(first);
  // summary_of also requires exit status 0: a logout that could not revoke in time still counts as
  // a success.
  ASSERT_TRUE(pending.has_value()) << pending.error();
  // The local identity is already gone, and the pending flag is what remains to tell a later
  // logout that there is still something to revoke.
  EXPECT_EQ(*pending, disconnected(enrolled->generation + 1, true));
  EXPECT_FALSE(stack_->certificates().at(0).at("revoked").as_bool());
  auto waiting = user.status();
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_EQ(*waiting, *pending);

  // The switch was good for one answer and the first logout has used it, so this revocation is
  // answered normally.
  auto second = summary_of(user.run({"logout"}));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->phase, "disconnected");
  EXPECT_FALSE(second->revocation_pending);
  EXPECT_TRUE(stack_->certificates().at(0).at("revoked").as_bool());
  // One request from each logout: the first was counted although nothing was revoked.
  EXPECT_EQ(stack_->requests("revoke"), 2u);
}

// Two processes share one data directory here: the logout has to cancel the transaction at the
// service, and the waiting login has to notice this and end.
TEST_F(EndToEnd, LogoutDuringALoginCancelsItAndEndsItWithAConflict) {
  User user;
  auto login = begin_login(user);
  ASSERT_TRUE(login.has_value()) << login.error();
  auto waiting = user.status();
  ASSERT_TRUE(waiting.has_value()) << waiting.error();

  auto out = summary_of(user.run({"logout"}));
  ASSERT_TRUE(out.has_value()) << out.error();
  // The login raised the generation by one and the logout raises it again, so the waiting login no
  // longer matches the stored state.
  EXPECT_EQ(*out, disconnected(waiting->generation + 1));
  const auto held = stack_->transaction(login->announcement.transaction);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(text_of(held->at("status")), "cancelled");

  // Nothing signals the login process from here. It has to end on its own within the limit, with
  // the announcement as its first line and the error as its second.
  const Outcome outcome = login->process.wait(command_limit);
  ASSERT_TRUE(outcome.finished && outcome.exit_status == 1 && outcome.lines.size() == 2 && outcome.err.empty())
      << outcome;
  EXPECT_EQ(code_in(outcome.lines[1]), "CERT_OPERATION_CONFLICT");
  EXPECT_EQ(stack_->requests("poll"), 0u) << "the login polled a login that was given up";
}

}  // namespace
}  // namespace e2e
