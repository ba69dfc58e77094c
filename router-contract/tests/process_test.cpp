#include "router_contract/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwheel/testing/temp_dir.hpp"

extern char** environ;

namespace router_contract::process {
namespace {

namespace fs = std::filesystem;
using tarnwheel::testing::TempDir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The start time (field 22 of proc(5)) of a stat line whose name is known,
// so the name's own parentheses cannot mislead it.
std::string start_time_field(const std::string& stat, std::string_view name) {
  const std::string head = std::string("(") + std::string(name) + ") ";
  const auto at = stat.find(head);
  EXPECT_NE(at, std::string::npos) << stat;
  std::istringstream fields(stat.substr(at + head.size()));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Ends and reaps a child whatever the test's outcome.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(Inspect, DescribesThisProcess) {
  auto self = inspect(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  const std::string stat = read_all("/proc/self/stat");
  const std::string name = read_all("/proc/self/comm");
  EXPECT_EQ(self->start_time, start_time_field(stat, name.substr(0, name.size() - 1)));
  EXPECT_EQ(self->executable, fs::canonical("/proc/self/exe").string());
}

TEST(Inspect, PidsThatNameNoProcessAreNotRunning) {
  for (const std::int32_t pid : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(pid);
    auto result = inspect(pid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), InspectError::NotRunning);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto ended = inspect(child);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), InspectError::NotRunning);
}

TEST(Inspect, NameWithClosingParenthesisAndSpaceStillGivesTheStartTime) {
  // Numbers after ") " would be misread as fields if the first ") " were used.
  constexpr std::string_view name = "x) 1 2 ) 3 4";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_NAME, std::string(name).c_str(), 0, 0, 0);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  Child child(pid);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto identity = inspect(pid);
  ASSERT_TRUE(identity);
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_EQ(identity->start_time, start_time_field(stat, name));
  EXPECT_EQ(identity->executable, fs::canonical("/proc/self/exe").string());
}

TEST(Inspect, DeletedExecutableKeepsItsPathWithoutTheKernelMark) {
  const TempDir dir("process-test");
  const fs::path copy = dir.path() / "sleep copy";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);

  std::string program = copy.string();
  std::string seconds = "30";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  Child child(pid);

  // Bounded wait for the exec to replace the forked image.
  const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::error_code ec;
  while (fs::read_symlink(exe, ec) != copy && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fs::read_symlink(exe), copy);

  fs::remove(copy);
  ASSERT_EQ(fs::read_symlink(exe).string(), copy.string() + " (deleted)");
  auto identity = inspect(pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->executable, copy.string());
}

TEST(NormalizeExecutable, MakesAbsoluteCleansAndResolvesOnlyTheParent) {
  const TempDir dir("process-test");
  const fs::path real = dir.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  fs::create_symlink("/bin/sleep", real / "prog-link");
  const std::string d = dir.path().string();
  const std::string cwd = fs::current_path().string();

  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {d + "/link/prog", d + "/real/prog"},
      {d + "/link/./x/../prog-link", d + "/real/prog-link"},  // the final link stays as named
      {" \t" + d + "/real/prog (deleted)\n", d + "/real/prog"},
      {d + "/real/prog (deleted) (deleted)", d + "/real/prog (deleted)"},
      {"/no-such-dir-x/../no-such-dir-y//prog/", "/no-such-dir-y/prog"},
      {"no-such-relative-dir/prog", cwd + "/no-such-relative-dir/prog"},
      {"/", "/"},
      // Ill-formed UTF-8: each maximal bad subsequence becomes one U+FFFD.
      {"/no-such-dir/\xC3(\xE2\x82x\xF0\x9F\x98", "/no-such-dir/\xEF\xBF\xBD(\xEF\xBF\xBDx\xEF\xBF\xBD"},
      // Six bytes that start no valid sequence (a surrogate lead included).
      {"/no-such-dir/\xFF\xC0\x80\xED\xA0\x80", "/no-such-dir/" + repeat(replacement, 6)},
      {"/no-such-dir/caf\xC3\xA9\xF0\x9F\x98\x80", "/no-such-dir/caf\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = normalize_executable(c.input);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
  }

  for (const std::string_view blank : {"", "  \n\t "}) {
    auto result = normalize_executable(blank);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), InspectError::Unreadable);
  }
}

TEST(CleanPath, IsPurelyTextual) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  constexpr Case cases[] = {
      {"/usr/./bin/../lib//x/", "/usr/lib/x"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"", "."},
      {".", "."},
      {"a/..", "."},
      {"../a", "a"},
      {"./a/./b/.", "a/b"},
      {"//x//y//", "/x/y"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(clean_path(fs::path(c.input)).native(), c.expected);
  }
}

}  // namespace
}  // namespace router_contract::process
