#include "router_contract/cli_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router_identity/platform.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace router_contract::cli_state {
namespace {

namespace fs = std::filesystem;
namespace platform = router_identity::platform;

TEST(DefaultDirectory, PrefersANonEmptyStateHome) {
  struct Case {
    const char* home;
    std::optional<const char*> state_home;
    const char* expected;
  };
  const Case cases[] = {
      {"/home/u", std::nullopt, "/home/u/.local/state/tarnwheel-router"},
      {"/home/u/", std::nullopt, "/home/u/.local/state/tarnwheel-router"},
      {"/home/u", "/xdg/state", "/xdg/state/tarnwheel-router"},
      {"/home/u", "/xdg/state/", "/xdg/state/tarnwheel-router"},
      {"/home/u", "", "/home/u/.local/state/tarnwheel-router"},
      {"", std::nullopt, ".local/state/tarnwheel-router"},
      {"", "relative", "relative/tarnwheel-router"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "home=" << c.home << " state=" << c.state_home.value_or("(none)"));
    std::optional<fs::path> state_home;
    if (c.state_home) state_home = *c.state_home;
    EXPECT_EQ(default_directory(c.home, state_home).native(), c.expected);
  }
}

process::ProcessIdentity sample_identity() { return {4242, "987654", "/usr/bin/tarnwheel-router"}; }

constexpr std::string_view sample_json =
    R"({"schema_version":1,"pid":4242,"listen_addr":"127.0.0.1:19099","process_started_at":"987654",)"
    R"("process_executable":"/usr/bin/tarnwheel-router","owner":"cli","router_version":"0.6.0",)"
    R"("deployment_id":"tarnwheel-production","management_protocol_version":"4",)"
    R"("upstream_auth":"per_user_mtls","auth_protocol_version":"1"})";

TEST(ProcessRecord, IsWrittenCompactlyInItsKeyOrder) {
  const auto record = ProcessRecord::create(sample_identity(), "127.0.0.1:19099", "0.6.0", "tarnwheel-production");
  EXPECT_EQ(record.to_json(), sample_json);

  auto back = ProcessRecord::parse(record.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
}

// Replaces the first occurrence of from in the sample record.
std::string edited(std::string_view from, std::string_view to) {
  std::string text(sample_json);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(ProcessRecord, ParsingRefusesAnythingButTheExactRecord) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing key", edited(R"("owner":"cli",)", "")},
      {"extra key", edited(R"("owner":"cli",)", R"("owner":"cli","note":"x",)")},
      {"repeated key", edited(R"("owner":"cli",)", R"("owner":"cli","owner":"cli",)")},
      {"pid as text", edited(R"("pid":4242)", R"("pid":"4242")")},
      {"pid beyond 32 bits", edited(R"("pid":4242)", R"("pid":2147483648)")},
      {"negative schema version", edited(R"("schema_version":1)", R"("schema_version":-1)")},
      {"fractional schema version", edited(R"("schema_version":1)", R"("schema_version":1.0)")},
      {"start time as number", edited(R"("process_started_at":"987654")", R"("process_started_at":987654)")},
      {"null text", edited(R"("upstream_auth":"per_user_mtls")", R"("upstream_auth":null)")},
      {"not an object", "[]"},
      {"trailing text", std::string(sample_json) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ProcessRecord::parse(c.text));
  }
  EXPECT_TRUE(ProcessRecord::parse(std::string(sample_json) + "\n"));
}

class RecordGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / record_file_name;
    record_ = ProcessRecord::create(sample_identity(), "127.0.0.1:19099", "0.6.0", "tarnwheel-production");
  }

  void write(std::string_view text) { ASSERT_TRUE(platform::atomic_write(path_, text)); }

  tarnwheel::testing::TempDir temp_{"record-guard"};
  fs::path dir_ = temp_.path();
  fs::path path_;
  ProcessRecord record_;
};

TEST_F(RecordGuardTest, RemovesItsOwnUnchangedRecord) {
  write(record_.to_json());
  { RecordGuard guard(path_, record_); }
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RecordGuardTest, LeavesARecordThatIsNotItsOwn) {
  ProcessRecord other = record_;
  other.pid = 4243;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"another process's record", [&] { write(other.to_json()); }},
      {"one field edited", [&] { write(edited(R"("listen_addr":"127.0.0.1:19099")", R"("listen_addr":"127.0.0.1:1")")); }},
      {"extra key", [&] { write(edited(R"("owner":"cli",)", R"("owner":"cli","note":"x",)")); }},
      {"not JSON", [&] { write("garbage"); }},
      {"own record, mode 0644",
       [&] {
         write(record_.to_json());
         ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
       }},
      {"symlink to own record",
       [&] {
         const fs::path target = dir_ / "elsewhere.json";
         ASSERT_TRUE(platform::atomic_write(target, record_.to_json()));
         fs::create_symlink(target, path_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(path_, ec);
    c.make();
    { RecordGuard guard(path_, record_); }
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
  }
}

TEST_F(RecordGuardTest, AbsentRecordIsNoError) {
  {
    RecordGuard guard(path_, record_);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    guard.release();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_empty(dir_)) << "releasing made a file";
    // The release is spent on the absent record: the same record written
    // now is someone else's, and the guard's end leaves it alone.
    write(record_.to_json());
  }
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(RecordGuardTest, ReleasesOnceAndOnlyFromItsLastOwner) {
  write(record_.to_json());
  std::optional<RecordGuard> first(std::in_place, path_, record_);
  RecordGuard second(std::move(*first));
  first.reset();
  EXPECT_TRUE(fs::exists(path_)) << "a moved-from guard removed the record";

  second.release();
  EXPECT_FALSE(fs::exists(path_));
  // A later record of the same content written by someone else stays.
  write(record_.to_json());
  second.release();
  EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
}  // namespace router_contract::cli_state
