/*
 * Creates a uniquely named directory under the system's temporary path and removes it with its
 * contents on destruction.
 */
#include "tarnwheel/testing/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tarnwheel::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  std::error_code ec;
  // mkdtemp replaces the X's in place, so pattern must be writable.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = std::filesystem::canonical(pattern, ec);
  if (path_.empty() || ec) {
    std::fprintf(stderr, "cannot make a temporary directory %s\n", pattern.c_str());
    std::abort();
  }
}

TempDir::~TempDir() {
  // Filesystem errors land here instead of being thrown from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarnwheel::testing
