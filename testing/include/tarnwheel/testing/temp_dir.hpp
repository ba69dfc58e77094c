// TempDir: a fresh directory of the test's own under the system's temporary
// directory, removed with everything in it when the owner goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwheel::testing {

class TempDir {
 public:
  // Aborts when no directory can be made: nothing can be tested without it.
  explicit TempDir(std::string_view prefix = "tarnwheel-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Canonical, so it compares equal to the paths the kernel reports.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwheel::testing
