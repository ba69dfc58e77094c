// The front end seen two ways: options() and command_for() called directly,
// for outcomes that leave no trace outside the process, and the real
// executable run with a controlled environment for everything it prints.
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "error.hpp"
#include "options.hpp"
#include "tarnwheel/testing/process.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace tarnwheel_router {
namespace {

// Compared byte for byte with the whole of standard output, so a build with other settings needs
// this text changed too. The line feed is a separate literal because \n inside a raw string would
// be two plain characters.
constexpr std::string_view version_line =
    R"({"auth_protocol_version":"1","commit":"1db9923","deployment_id":"tarnwheel-production",)"
    R"("management_protocol_version":"4","target":"x86_64-unknown-linux-gnu","upstream_auth":"per_user_mtls",)"
    R"("version":"0.6.0"})"
    "\n";
// The same line answers every kind of bad argument: it does not say which word, option or variable
// was refused. The tests rely on that and compare the full output.
constexpr std::string_view invalid_line = R"({"code":"CLI_INVALID_ARGUMENTS","error":"operation could not complete"})" "\n";

// A short list of C strings; unused slots stay null.
using Strings = std::array<const char*, 6>;

// Turns a fixed table row into the list a caller would really pass. Null slots are dropped but
// empty strings are kept, so {"", "serve"} gives two words while {} gives none; several cases
// depend on that difference.
std::vector<std::string> to_vector(const Strings& strings) {
  std::vector<std::string> out;
  for (const char* s : strings) {
    if (s != nullptr) out.emplace_back(s);
  }
  return out;
}

// An environment of "NAME=value" entries.
Environment fake_environment(const Strings& vars) {
  // The transparent comparator lets the lookup below search by string_view without building a
  // string for the key.
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& entry : to_vector(vars)) {
    // Splits at the first equals sign, so a value may contain more of them. "HOME=" stores an
    // empty value, which is not the same as leaving HOME out: the lookup then returns an empty
    // string instead of nullopt. Each entry must contain an equals sign for the split to make
    // sense.
    const auto eq = entry.find('=');
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The map is captured by value because the returned function outlives this call; a reference
  // would dangle.
  return [values](const char* name) -> std::optional<std::string> {
    const auto found = values.find(std::string_view(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Runs options() inside the test process with a lookup built from the row alone, so outcomes such
// as the chosen data directory can be read from the result. Nothing is dispatched or started.
std::expected<Options, Error> parse(const Strings& args, const Strings& env) {
  const std::vector<std::string> list = to_vector(args);
  return options(list, fake_environment(env));
}

// Pins the code strings that callers match on. Errors of the front end itself carry the CLI_
// prefix, while wrapped identity errors bring codes of their own.
TEST(ErrorCode, EveryVariantHasItsCode) {
  using router_identity::IdentityError;
  struct Case {
    Error error;
    std::string_view code;
  };
  // Being constexpr, the table also requires that errors can be built at compile time, including
  // those made through Error::Identity. CLIENT_CERT_REJECTED stands in two rows on purpose, for
  // two different identity errors.
  constexpr std::array<Case, 12> cases{{
      {Error::InvalidArguments, "CLI_INVALID_ARGUMENTS"},
      {Error::ListenFailed, "CLI_LISTEN_FAILED"},
      {Error::StateUnavailable, "CLI_STATE_UNAVAILABLE"},
      {Error::ShutdownFailed, "CLI_SHUTDOWN_FAILED"},
      {Error::Identity(IdentityError::StorageUnavailable), "IDENTITY_STORAGE_UNAVAILABLE"},
      {Error::Identity(IdentityError::StateInvalid), "IDENTITY_STATE_INVALID"},
      {Error::Identity(IdentityError::Busy), "IDENTITY_BUSY"},
      {Error::Identity(IdentityError::OperationConflict), "CERT_OPERATION_CONFLICT"},
      {Error::Identity(IdentityError::CertificateInvalid), "CLIENT_CERT_REJECTED"},
      {Error::Identity(IdentityError::ServiceUnavailable), "CERT_SERVICE_UNAVAILABLE"},
      {Error::Identity(IdentityError::ReauthRequired), "CERT_REAUTH_REQUIRED"},
      {Error::Identity(IdentityError::CertificateRejected), "CLIENT_CERT_REJECTED"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code(), c.code);
  }
  // Same code, still distinct values: one is refused locally, one remotely.
  EXPECT_NE(Error::Identity(IdentityError::CertificateInvalid), Error::Identity(IdentityError::CertificateRejected));
}

// Covers the order of sources: the flag, then MTLS_ROUTER_DATA_DIR, then XDG_STATE_HOME, then the
// home directory. A source that is present but empty is refused for the first two and skipped for
// the state home.
TEST(Options, DataDirectoryResolution) {
  struct Case {
    const char* name;
    Strings env;
    Strings args;
    const char* data_dir;  // null: InvalidArguments
  };
  // The array size must match the rows: too small does not compile, too large leaves zeroed rows
  // that run as cases. An empty HOME stops the search before USERPROFILE and gives a relative
  // path. A state home without any home is refused although the path would not need one. Bytes
  // that are not UTF-8 make a variable count as unset but make a flag an error; the last four rows
  // each break a different encoding rule, so checking lead bytes alone would not catch them all.
  constexpr std::array<Case, 19> cases{{
      {"state home wins over home", {"XDG_STATE_HOME=/s", "HOME=/h"}, {"serve"}, "/s/tarnwheel-router"},
      {"empty state home falls back", {"XDG_STATE_HOME=", "HOME=/h"}, {"serve"}, "/h/.local/state/tarnwheel-router"},
      {"home with trailing separator", {"HOME=/h/"}, {"serve"}, "/h/.local/state/tarnwheel-router"},
      {"user profile when home is unset", {"USERPROFILE=/u"}, {"serve"}, "/u/.local/state/tarnwheel-router"},
      {"empty home still counts as set", {"HOME=", "USERPROFILE=/u"}, {"serve"}, ".local/state/tarnwheel-router"},
      {"non-UTF-8 state home is ignored", {"XDG_STATE_HOME=/s\xff", "HOME=/h"}, {"serve"},
       "/h/.local/state/tarnwheel-router"},
      {"state home alone is not enough", {"XDG_STATE_HOME=/s"}, {"serve"}, nullptr},
      {"nothing set", {}, {"serve"}, nullptr},
      {"variable is taken as is", {"MTLS_ROUTER_DATA_DIR=/d", "HOME=/h"}, {"serve"}, "/d"},
      {"empty variable", {"MTLS_ROUTER_DATA_DIR=", "HOME=/h"}, {"serve"}, nullptr},
      {"flag beats an empty variable", {"MTLS_ROUTER_DATA_DIR="}, {"--data-dir", "/x", "serve"}, "/x"},
      {"later flag wins", {"HOME=/h"}, {"--data-dir", "/x", "--data-dir", "/y", "serve"}, "/y"},
      {"empty flag", {"HOME=/h"}, {"--data-dir", "", "serve"}, nullptr},
      {"flag value may begin with a dash", {}, {"--data-dir", "-d", "serve"}, "-d"},
      {"UTF-8 flag value", {}, {"--data-dir", "/d\xc3\xa9", "serve"}, "/d\xc3\xa9"},
      {"invalid byte in flag value", {}, {"--data-dir", "/d\xff", "serve"}, nullptr},
      {"overlong encoding in flag value", {}, {"--data-dir", "/d\xc0\xaf", "serve"}, nullptr},
      {"surrogate in flag value", {}, {"--data-dir", "/d\xed\xa0\x80", "serve"}, nullptr},
      {"truncated sequence in flag value", {}, {"--data-dir", "/d\xe2\x82", "serve"}, nullptr},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.args, c.env);
    // The fatal assertions guard the access that follows, since reading error() or the value of
    // the wrong state is undefined. They also end the whole test, so rows after the first such
    // failure are not run.
    if (c.data_dir == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), Error::InvalidArguments);
    } else {
      ASSERT_TRUE(parsed.has_value());
      // Paths are compared component by component, so a doubled separator, as from a home of
      // "/h/", would not be noticed here.
      EXPECT_EQ(parsed->data_dir, std::filesystem::path(c.data_dir));
    }
  }
}

TEST(Options, ListenAddress) {
  struct Case {
    Strings env;
    Strings args;
    const char* listen;  // null: InvalidArguments
  };
  constexpr std::array<Case, 29> cases{{
      {{"HOME=/h"}, {"serve"}, "127.0.0.1:19099"},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:8080", "serve"}, "127.0.0.1:8080"},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:1", "serve"}, "127.0.0.1:1"},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:65535", "serve"}, "127.0.0.1:65535"},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:0", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:65536", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:99999999999999999999", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:+80", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:-1", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:0x50", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:80 ", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", " 127.0.0.1:80", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.1", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "localhost:8080", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "[::1]:8080", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "[::ffff:127.0.0.1]:8080", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "[127.0.0.1]:8080", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "0.0.0.0:8080", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.2:8080", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.1:8080", "serve"}, nullptr},
      {{"HOME=/h"}, {"--listen", "127.0.0.01:8080", "serve"}, nullptr},
      // The value of --listen is whatever follows, even another option.
      {{"HOME=/h"}, {"--listen", "--data-dir", "/d", "serve"}, nullptr},
      {{"HOME=/h", "MTLS_ROUTER_LISTEN=127.0.0.1:7000"}, {"serve"}, "127.0.0.1:7000"},
      {{"HOME=/h", "MTLS_ROUTER_LISTEN=127.0.0.2:7000"}, {"serve"}, nullptr},
      {{"HOME=/h", "MTLS_ROUTER_LISTEN=127.0.0.2:7000"}, {"--listen", "127.0.0.1:7001", "serve"}, "127.0.0.1:7001"},
      {{"HOME=/h", "MTLS_ROUTER_LISTEN=127.0.0.1:70\xff"}, {"serve"}, "127.0.0.1:19099"},
      {{"HOME=/h"}, {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2", "serve"}, "127.0.0.1:2"},
  }};
  for (const Case& c : cases) {
    // Labels the row with the value under test: the flag's value when the row starts with
    // --listen, otherwise the second variable. The first row has neither, and Message prints its
    // null pointer as (null). The comparison reads args[0] as a string, so a row must have at
    // least one argument.
    SCOPED_TRACE(::testing::Message() << (c.args[0] == std::string_view("--listen") ? c.args[1] : c.env[1]));
    const auto parsed = parse(c.args, c.env);
    if (c.listen == nullptr) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), Error::InvalidArguments);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->listen, c.listen);
    }
  }
}

// The variable matters for login alone, and the flag is refused with any other command tried here.
// That refusal comes from options() itself, before the words are dispatched.
TEST(Options, BrowserFlagAndVariable) {
  enum class Expect { Open, NoBrowser, Invalid };
  struct Case {
    const char* name;
    Strings env;
    Strings args;
    Expect expect;
  };
  // An empty or non-UTF-8 variable counts as unset, and beyond that just the lower-case words true
  // and false are accepted. A flag settles the question before the variable is judged, so
  // --no-browser succeeds even with the variable set to yes. With identity status the variable is
  // true, yet no_browser stays false, because the variable is not consulted.
  constexpr std::array<Case, 19> cases{{
      {"login, variable unset", {"HOME=/h"}, {"login"}, Expect::Open},
      {"login, variable empty", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER="}, {"login"}, Expect::Open},
      {"login, variable true", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=true"}, {"login"}, Expect::NoBrowser},
      {"login, variable false", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=false"}, {"login"}, Expect::Open},
      {"login, variable not UTF-8", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=\xff"}, {"login"}, Expect::Open},
      {"login, variable TRUE", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=TRUE"}, {"login"}, Expect::Invalid},
      {"login, variable 1", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=1"}, {"login"}, Expect::Invalid},
      {"login, variable yes", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=yes"}, {"login"}, Expect::Invalid},
      {"flag", {"HOME=/h"}, {"login", "--no-browser"}, Expect::NoBrowser},
      {"flag =true", {"HOME=/h"}, {"--no-browser=true", "login"}, Expect::NoBrowser},
      {"flag =false beats variable", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=true"}, {"login", "--no-browser=false"},
       Expect::Open},
      {"flag beats a bad variable", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=yes"}, {"login", "--no-browser"},
       Expect::NoBrowser},
      {"later flag wins", {"HOME=/h"}, {"--no-browser", "login", "--no-browser=false"}, Expect::Open},
      {"flag with another value", {"HOME=/h"}, {"login", "--no-browser=maybe"}, Expect::Invalid},
      {"flag with logout", {"HOME=/h"}, {"logout", "--no-browser"}, Expect::Invalid},
      {"flag with serve", {"HOME=/h"}, {"serve", "--no-browser=false"}, Expect::Invalid},
      {"flag with login and another word", {"HOME=/h"}, {"login", "now", "--no-browser"}, Expect::Invalid},
      {"serve ignores the variable", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=yes"}, {"serve"}, Expect::Open},
      {"status ignores the variable", {"HOME=/h", "MTLS_ROUTER_NO_BROWSER=true"}, {"identity", "status"},
       Expect::Open},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.args, c.env);
    if (c.expect == Expect::Invalid) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), Error::InvalidArguments);
    } else {
      ASSERT_TRUE(parsed.has_value());
      // One comparison serves both valid outcomes: Open expects false and NoBrowser expects true.
      EXPECT_EQ(parsed->no_browser, c.expect == Expect::NoBrowser);
    }
  }
}

// Options may stand between the words of a command. Taking --listen and its value out of the first
// list must leave "identity" and "status" next to each other, or the two-word command would not be
// found.
TEST(Options, WordsKeepTheirOrderAndEmptyArguments) {
  const auto parsed = parse({"identity", "--listen", "127.0.0.1:9", "status"}, {"HOME=/h"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->words, (std::vector<std::string>{"identity", "status"}));
  EXPECT_EQ(parsed->listen, "127.0.0.1:9");

  // The empty argument has to survive parsing. If it were dropped, the list would shrink to
  // "serve" and start the router, where the dispatch test below expects a refusal.
  const auto with_empty = parse({"", "serve"}, {"HOME=/h"});
  ASSERT_TRUE(with_empty.has_value());
  EXPECT_EQ(with_empty->words, (std::vector<std::string>{"", "serve"}));
}

// The whole list has to match, including its length, order and letter case, so a valid command
// with a further word is refused and not cut short. --version and --help reach dispatch as
// ordinary words, which is why each is accepted alone but not beside another command.
TEST(Dispatch, WordsMatchExactly) {
  struct Case {
    Strings words;
    std::optional<Command> command;
  };
  constexpr std::array<Case, 20> cases{{
      {{"--version"}, Command::Version},
      {{"--help"}, Command::Help},
      {{"help"}, Command::Help},
      {{"help", "serve"}, std::nullopt},
      {{"serve", "--help"}, std::nullopt},
      {{"login"}, Command::Login},
      {{"logout"}, Command::Logout},
      {{"serve"}, Command::Serve},
      {{"identity", "renew"}, Command::IdentityRenew},
      {{"identity", "status"}, Command::IdentityStatus},
      {{}, std::nullopt},
      {{"identity"}, std::nullopt},
      {{"identity", "renew", "now"}, std::nullopt},
      {{"status", "identity"}, std::nullopt},
      {{"Login"}, std::nullopt},
      {{"SERVE"}, std::nullopt},
      {{"", "serve"}, std::nullopt},
      {{""}, std::nullopt},
      {{"--version", "login"}, std::nullopt},
      {{"login", "--version"}, std::nullopt},
  }};
  for (const Case& c : cases) {
    const std::vector<std::string> words = to_vector(c.words);
    // Printed as a list, so that a row with no words and a row with one empty word can be told
    // apart in a failure message.
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(command_for(words), c.command);
  }
}

// ---------------------------------------------------------------------------
// The real executable.

struct Outcome {
  // The default also marks a process that could not be started: it equals neither 0 nor 1, so the
  // caller's status check fails as well.
  int status = -1;  // exit status, or minus the signal number
  std::string out;
  std::string err;
};

using Stdout = tarnwheel::testing::Launch::Stdout;

// GoogleTest builds a new fixture for each test, so each test has its own scratch directory, but
// the rows of one table share it. A file left by one row therefore makes the emptiness check fail
// for the rows after it too.
class Executable : public ::testing::Test {
 protected:
  // "@" at the start of an argument, or of the value in a NAME=value
  // entry, stands for the scratch directory.
  std::string expand(std::string_view text) const {
    // npos stands for "no placeholder found", in which case the text is returned unchanged.
    std::size_t at = std::string_view::npos;
    if (text.starts_with('@')) {
      // The start of the text is tried first, then the position after the first equals sign. An
      // "@" anywhere else is left alone, and an entry with nothing after its equals sign is
      // harmless, since substr at the very end gives an empty view.
      at = 0;
    } else if (const auto eq = text.find('='); eq != std::string_view::npos && text.substr(eq + 1).starts_with('@')) {
      at = eq + 1;
    }
    if (at == std::string_view::npos) return std::string(text);
    // For "XDG_STATE_HOME=@/state" the placeholder is at index 15, so the result is the first 15
    // characters, the scratch path and then "/state".
    return std::string(text.substr(0, at)) + scratch_.path().string() + std::string(text.substr(at + 1));
  }

  // Since the executable also starts in this directory, the check catches files made under a
  // relative path as well as under an expanded home.
  bool scratch_is_empty() const { return std::filesystem::is_empty(scratch_.path()); }

  // Runs the executable in the scratch directory with exactly this
  // environment and at most ten seconds to finish.
  Outcome run(const Strings& arg_list, const Strings& env_list, Stdout mode = Stdout::Pipe,
              std::optional<rlim_t> fd_limit = std::nullopt) const {
    // The arguments and variables are expanded just before the start, because the scratch path is
    // not known when the constexpr tables are built. The first element of argv is the program
    // itself, so a row lists just what follows it.
    tarnwheel::testing::Launch launch;
    launch.argv.push_back(TARNWHEEL_ROUTER_BINARY);
    for (const std::string& a : to_vector(arg_list)) launch.argv.push_back(expand(a));
    for (const std::string& e : to_vector(env_list)) launch.env.push_back(expand(e));
    launch.cwd = scratch_.path();
    launch.stdout_to = mode;
    launch.fd_limit = fd_limit;
    auto process = tarnwheel::testing::Process::start(launch);
    // Recorded with ADD_FAILURE because a fatal assertion cannot be used in a function that
    // returns a value. The caller goes on with a default Outcome.
    if (!process) {
      ADD_FAILURE() << process.error();
      return {};
    }
    const auto outcome = process->wait(std::chrono::seconds(10));
    // A timeout marks the test as failed but still returns what was collected, so the later
    // comparisons can show how far the program got.
    if (!outcome.finished) ADD_FAILURE() << "the executable did not finish within 10 seconds";
    // A signal is stored as a negative number to keep it apart from exit codes: death by SIGPIPE,
    // number 13 on Linux, gives -13, while an ordinary refusal gives 1.
    return Outcome{outcome.signal != 0 ? -outcome.signal : outcome.exit_status, outcome.out, outcome.err};
  }

  tarnwheel::testing::TempDir scratch_{"cli_test"};
};

// Checks the full path from the command line to the printed line and exit status. The serve rows
// must all be refused, because a router that really started would run into the time limit.
TEST_F(Executable, ArgumentsAndEnvironment) {
  struct Case {
    const char* name;
    Strings args;
    Strings env;
    std::string_view out;
    int status;
  };
  constexpr std::array<Case, 33> cases{{
      {"no arguments", {}, {"HOME=@"}, invalid_line, 1},
      {"version", {"--version"}, {"HOME=@"}, version_line, 0},
      {"version with state home creates nothing", {"--version"}, {"HOME=@", "XDG_STATE_HOME=@/state"}, version_line, 0},
      {"version in a hostile environment",
       {"--version", "--no-browser"},
       {"MTLS_ROUTER_LISTEN=not an address", "MTLS_ROUTER_NO_BROWSER=yes", "XDG_STATE_HOME=@"},
       version_line,
       0},
      {"version with an empty data directory", {"--version", "--data-dir", ""}, {"HOME=@"}, version_line, 0},
      {"version with a bad listen flag", {"--listen", "0.0.0.0:1", "--version"}, {"HOME=@"}, version_line, 0},
      {"version then --listen without value", {"--version", "--listen"}, {"HOME=@"}, invalid_line, 1},
      {"version and login", {"--version", "login"}, {"HOME=@"}, invalid_line, 1},
      {"login and version", {"login", "--version"}, {"HOME=@"}, invalid_line, 1},
      {"version twice", {"--version", "--version"}, {"HOME=@"}, invalid_line, 1},
      {"--data-dir without value", {"serve", "--data-dir"}, {"HOME=@"}, invalid_line, 1},
      {"listen port 0", {"--listen", "127.0.0.1:0", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"listen host name", {"--listen", "localhost:8080", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"listen IPv6 loopback", {"--listen", "[::1]:8080", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"listen any address", {"--listen", "0.0.0.0:8080", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"listen takes --data-dir as its value", {"--listen", "--data-dir", "@/d", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"bad listen variable", {"serve"}, {"HOME=@", "MTLS_ROUTER_LISTEN=127.0.0.2:80"}, invalid_line, 1},
      {"browser flag with a value", {"login", "--no-browser=maybe"}, {"HOME=@"}, invalid_line, 1},
      {"browser flag with logout", {"logout", "--no-browser"}, {"HOME=@"}, invalid_line, 1},
      {"browser variable yes for login", {"login"}, {"HOME=@", "MTLS_ROUTER_NO_BROWSER=yes"}, invalid_line, 1},
      {"empty data directory variable", {"identity", "status"}, {"HOME=@", "MTLS_ROUTER_DATA_DIR="}, invalid_line, 1},
      {"no home at all", {"identity", "status"}, {}, invalid_line, 1},
      {"state home without home", {"serve"}, {"XDG_STATE_HOME=@"}, invalid_line, 1},
      {"identity alone", {"identity"}, {"HOME=@"}, invalid_line, 1},
      {"identity renew with a third word", {"identity", "renew", "now"}, {"HOME=@"}, invalid_line, 1},
      {"capitalised login", {"Login"}, {"HOME=@"}, invalid_line, 1},
      {"empty word before serve", {"", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"empty word alone", {""}, {"HOME=@"}, invalid_line, 1},
      {"non-UTF-8 word", {"\xff"}, {"HOME=@"}, invalid_line, 1},
      {"non-UTF-8 data directory", {"--data-dir", "@/\xff", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"unknown option", {"-x", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"option with an equals sign", {"--listen=127.0.0.1:80", "serve"}, {"HOME=@"}, invalid_line, 1},
      {"lone dash", {"-", "serve"}, {"HOME=@"}, invalid_line, 1},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.args, c.env);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    // Refusals are reported on standard output like results, so anything on standard error would
    // be stray output.
    EXPECT_EQ(outcome.err, "");
    // Neither the version nor a refused command may create anything, not
    // even under a relative data directory.
    EXPECT_TRUE(scratch_is_empty());
  }
}

// The one output that is not JSON: text for people, in any environment,
// naming every command, option and variable, and where to read more.
TEST_F(Executable, HelpPrintsTheUsage) {
  // This output is the reference for the accepted variants below, which must print the same bytes.
  const Outcome help = run({"help"}, {"HOME=@"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: tarnwheel-router ")) << help.out;
  EXPECT_TRUE(help.out.ends_with("\n"));
  for (const char* named :
       {"login", "logout", "identity status", "identity renew", "serve", "--version", "--help, help", "--data-dir",
        "--listen", "--no-browser", "MTLS_ROUTER_DATA_DIR", "MTLS_ROUTER_LISTEN", "MTLS_ROUTER_NO_BROWSER",
        "XDG_STATE_HOME", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS",
        "man tarnwheel-router", "README.md"}) {
    // Presence alone is tested, so the text may be reordered or reworded without touching this
    // list.
    EXPECT_NE(help.out.find(named), std::string::npos) << named;
  }
  // Long lines would wrap in a terminal of the usual width.
  std::size_t start = 0;
  // The length leaves out the line feed, so 79 fits a terminal of 80 columns with one to spare.
  // Text after the last line feed would not be measured; the check above that the output ends with
  // one rules that out.
  for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << help.out.substr(start, end - start);
  }

  struct Case {
    const char* name;
    Strings args;
    Strings env;
  };
  // Like --version, help does not depend on usable settings: the second row has no home, an empty
  // data directory variable and a listen address that cannot be parsed.
  constexpr std::array<Case, 3> same{{
      {"--help", {"--help"}, {"HOME=@"}},
      {"in a hostile environment", {"--help"}, {"MTLS_ROUTER_LISTEN=not an address", "MTLS_ROUTER_DATA_DIR="}},
      {"with options", {"--listen", "0.0.0.0:1", "help"}, {"HOME=@"}},
  }};
  for (const Case& c : same) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.args, c.env);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, help.out);
  }
  // Help has to be the sole word, so asking for it twice or together with a command is an error
  // and not a request for more specific help. The short form is not known at all.
  constexpr std::array<Case, 4> refused{{
      {"short form", {"-h"}, {"HOME=@"}},
      {"with a command", {"serve", "--help"}, {"HOME=@"}},
      {"twice", {"--help", "help"}, {"HOME=@"}},
      {"as an option value", {"--help=yes"}, {"HOME=@"}},
  }};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.args, c.env);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, invalid_line);
  }
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(Executable, UnwritableStandardOutputFails) {
  // A full device fails the flush; a pipe without a reader fails the write
  // and must not kill the process with SIGPIPE.
  for (const char* command : {"--version", "--help"}) {
    // Both commands are tried on both outputs because JSON lines and plain text are printed
    // through different functions that must fail in the same way.
    for (const Stdout mode : {Stdout::DevFull, Stdout::ClosedPipe}) {
      SCOPED_TRACE(std::string(command) + (mode == Stdout::DevFull ? " to /dev/full" : " to a closed pipe"));
      const Outcome outcome = run({command}, {"HOME=@"}, mode);
      // The exit status is the only sign of the failure, as the error line would have to go to the
      // same broken output. A process killed by SIGPIPE would show up here as -13 instead of 1.
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err, "");
    }
  }
}

// When the event loop cannot be created, no command has run yet, so this failure is a plain
// message on standard error and not a JSON line.
TEST_F(Executable, RuntimeFailureIsReportedOnStandardError) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe of its own; without
  // spare descriptors it reports its own checks as failures.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  // Room to load the program but not for the event loop's descriptors.
  const Outcome outcome = run({"--version"}, {"HOME=@"}, Stdout::Pipe, 4);
  EXPECT_EQ(outcome.status, 1);
  // Standard output must stay empty, so a program reading JSON lines from it sees no partial or
  // unexpected text.
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Failed building the Runtime\n");
}

}  // namespace
}  // namespace tarnwheel_router
