// Private files for the identity and the front end: a private directory, an
// inter-process lock with a bounded wait, an all-or-nothing file replacement
// and a bounded read. A private file is a regular file of mode 0600 owned by
// the effective user, never reached through a symbolic link. Every call
// blocks; callers on an event loop run them on its blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router_identity/error.hpp"
#include "tarnwheel/secret.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace router_identity::platform {

inline constexpr std::size_t read_limit = 524288;
// How long Lock::acquire waits for a lock held elsewhere.
inline constexpr std::chrono::seconds lock_wait{5};
// Prefix of the staged file that atomic_write renames onto its target.
inline constexpr std::string_view stage_prefix = ".identity-stage-";

// Creates path and missing parents (mode 0700), then makes sure it is a
// directory of this user with mode 0700.
[[nodiscard]] std::expected<void, IdentityError> directory(const std::filesystem::path& path);

// An exclusive flock on a private lock file; released and closed on
// destruction. acquire waits for up to wait before giving Busy. Each
// acquisition opens its own descriptor, so it also excludes a second holder
// inside the same process. The lock file is never removed.
class Lock {
 public:
  [[nodiscard]] static std::expected<Lock, IdentityError> acquire(const std::filesystem::path& path,
                                                                   std::chrono::milliseconds wait = lock_wait);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  struct Gate;
  [[nodiscard]] static std::shared_ptr<Gate> gate_for(const std::filesystem::path& path);
  Lock(std::filesystem::path path, tarnwheel::unique_fd fd, std::shared_ptr<Gate> gate) noexcept
      : path_(std::move(path)), fd_(std::move(fd)), gate_(std::move(gate)) {}
  void release() noexcept;

  std::filesystem::path path_;
  tarnwheel::unique_fd fd_;
  // Held with the file lock: threads of this process queue here.
  std::shared_ptr<Gate> gate_;
};

// Replaces path with bytes through a staged file, fsync, rename and a fsync
// of the directory. Readers see the old or the new contents, never a mix.
[[nodiscard]] std::expected<void, IdentityError> atomic_write(const std::filesystem::path& path,
                                                              std::string_view bytes);

// Removes every file of dir whose name starts with stage_prefix: what a
// writer killed between staging and renaming left behind, the whole new
// contents in a private file. Only a caller holding the lock that every
// writer of dir takes may call it, or it could pull a staged file from under
// a running write. Failures are ignored; the next writer tries again.
void remove_staged(const std::filesystem::path& dir);

// The bytes of a private file, or nullopt when it does not exist. A file
// longer than read_limit is StateInvalid, never truncated.
[[nodiscard]] std::expected<std::optional<tarnwheel::SecretBuffer>, IdentityError> read(
    const std::filesystem::path& path);

// What the file system says of a name, precise enough that a change of the
// file shows: its device, inode, size and modification and change times to
// the nanosecond. Two writes within one tick of the file clock that also
// reuse the inode look the same; a DirectoryWatch sees those.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::uint32_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::uint32_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One statx of path, never following a final symbolic link; a missing file
// is a stamp that does not exist. Does not block on locks.
[[nodiscard]] std::expected<FileStamp, IdentityError> stamp(const std::filesystem::path& path);

// Tells whether anything happened to one name in a directory since the last
// look: written, replaced by a rename, removed, its mode changed. It asks
// the kernel (inotify) and never waits. After the directory itself is moved
// or removed, or when the kernel dropped events, every look says changed.
class DirectoryWatch {
 public:
  [[nodiscard]] static std::expected<DirectoryWatch, IdentityError> create(const std::filesystem::path& dir,
                                                                            std::string name);

  // Drains what the kernel queued; true when any of it concerns the name or
  // cannot be read as sure news about other names.
  [[nodiscard]] bool changed();

 private:
  DirectoryWatch(tarnwheel::unique_fd fd, std::string name) noexcept : fd_(std::move(fd)), name_(std::move(name)) {}

  tarnwheel::unique_fd fd_;
  std::string name_;
  bool lost_ = false;
};

}  // namespace router_identity::platform
