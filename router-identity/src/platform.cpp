#include "router_identity/platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace router_identity::platform {

using tarnwheel::SecretBuffer;
using tarnwheel::unique_fd;

namespace {

using Result = std::expected<void, IdentityError>;

constexpr auto lock_poll = std::chrono::milliseconds(20);

// Asked once: this program never changes its user, and the store checks
// ownership several times per transaction.
[[nodiscard]] uid_t owner() {
  static const uid_t euid = ::geteuid();
  return euid;
}

[[nodiscard]] Result check_private_status(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(IdentityError::StateInvalid);
  if ((st.st_mode & 0777) != 0600) return std::unexpected(IdentityError::StateInvalid);
  if (st.st_uid != owner()) return std::unexpected(IdentityError::StateInvalid);
  return {};
}

// The opened file itself: checking the descriptor leaves no window between
// a look at the path and the open.
[[nodiscard]] std::expected<struct stat, IdentityError> check_private_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IdentityError::StorageUnavailable);
  if (auto ok = check_private_status(st); !ok) return std::unexpected(ok.error());
  return st;
}

// Why an open failed: something under the name that is not a private file
// (a link, a directory, another user's file) is StateInvalid, as it would be
// once opened; anything else is StorageUnavailable.
[[nodiscard]] IdentityError open_failure(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IdentityError::StorageUnavailable;
  if (auto ok = check_private_status(st); !ok) return ok.error();
  return IdentityError::StorageUnavailable;
}

[[nodiscard]] bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

[[nodiscard]] std::expected<std::string, IdentityError> stage_name() {
  try {
    boost::uuids::random_generator generate;
    return std::string(stage_prefix) + boost::uuids::to_string(generate());
  } catch (...) {
    // The system's random source failed; nothing has been created yet.
    return std::unexpected(IdentityError::StorageUnavailable);
  }
}

// Steps between creating the staged file and making the rename durable; the
// caller removes the staged file whatever happens here.
[[nodiscard]] Result write_staged(const std::filesystem::path& staged, const std::filesystem::path& target,
                                  const std::filesystem::path& parent, std::string_view bytes) {
  unique_fd file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(IdentityError::StorageUnavailable);
  if (!write_all(file.get(), bytes)) return std::unexpected(IdentityError::StorageUnavailable);
  if (::fsync(file.get()) != 0) return std::unexpected(IdentityError::StorageUnavailable);
  if (!file.close()) return std::unexpected(IdentityError::StorageUnavailable);
  if (::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(IdentityError::StorageUnavailable);
  unique_fd dir(::open(parent.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dir) return std::unexpected(IdentityError::StorageUnavailable);
  if (::fsync(dir.get()) != 0) return std::unexpected(IdentityError::StorageUnavailable);
  if (!dir.close()) return std::unexpected(IdentityError::StorageUnavailable);
  return {};
}

}  // namespace

Result directory(const std::filesystem::path& path) {
  // Create each missing level ourselves: the library's create_directories
  // would use mode 0777 for the parents.
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part.has_root_directory()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(IdentityError::StorageUnavailable);
    }
  }
  if (path.empty()) return std::unexpected(IdentityError::StorageUnavailable);

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IdentityError::StorageUnavailable);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IdentityError::StateInvalid);
  if (st.st_uid != owner()) return std::unexpected(IdentityError::StateInvalid);
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(IdentityError::StorageUnavailable);
  return {};
}

// flock() tells processes apart but makes threads of one process poll for
// each other; they wait here instead, each in turn, and are woken at once.
// A flag under a mutex rather than a semaphore: the gate may be left by
// another thread than the one that entered it, and libstdc++'s timed
// semaphore wait spins and sleeps instead of sleeping on the futex.
struct Lock::Gate {
  std::mutex mutex;
  std::condition_variable left;
  bool held = false;

  [[nodiscard]] bool enter_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    if (!left.wait_until(lock, deadline, [this] { return !held; })) return false;
    held = true;
    return true;
  }
  void leave() {
    {
      const std::lock_guard lock(mutex);
      held = false;
    }
    left.notify_one();
  }
};

std::shared_ptr<Lock::Gate> Lock::gate_for(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Lock::Gate>, std::less<>> gates;
  const std::lock_guard guard(mutex);
  const std::string key = path.lexically_normal().string();
  if (auto found = gates.find(key); found != gates.end()) {
    if (auto gate = found->second.lock()) return gate;
  }
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  auto gate = std::make_shared<Lock::Gate>();
  gates[key] = gate;
  return gate;
}

std::expected<Lock, IdentityError> Lock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  // O_NOFOLLOW refuses a link under the name and O_NONBLOCK keeps a FIFO from
  // blocking the open; the check of what was opened refuses both, and a
  // file created under a restrictive umask. An existing file is not changed.
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(open_failure(path));
  if (auto checked = check_private_fd(fd.get()); !checked) return std::unexpected(checked.error());

  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto gate = gate_for(path);
  if (!gate->enter_until(deadline)) return std::unexpected(IdentityError::Busy);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return Lock(path, std::move(fd), std::move(gate));
    if (std::chrono::steady_clock::now() >= deadline) {
      gate->leave();
      return std::unexpected(IdentityError::Busy);
    }
    std::this_thread::sleep_for(lock_poll);
  }
}

Lock::Lock(Lock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), gate_(std::move(other.gate_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() noexcept {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
  if (gate_) std::exchange(gate_, nullptr)->leave();
}

Result atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return std::unexpected(IdentityError::StorageUnavailable);

  auto name = stage_name();
  if (!name) return std::unexpected(name.error());
  const std::filesystem::path staged = parent / *name;

  const Result written = write_staged(staged, path, parent, bytes);
  // After a successful rename this finds nothing; after a failure it keeps
  // the directory free of half-written leftovers.
  (void)::unlink(staged.c_str());
  return written;
}

void remove_staged(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    // unlink takes the name itself: a link is removed, not what it names.
    if (entry.filename().native().starts_with(stage_prefix)) (void)::unlink(entry.c_str());
  }
}

std::expected<std::optional<SecretBuffer>, IdentityError> read(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SecretBuffer>{};
    return std::unexpected(open_failure(path));
  }
  auto checked = check_private_fd(fd.get());
  if (!checked) return std::unexpected(checked.error());
  const struct stat& st = *checked;

  // One byte past the limit tells an oversized file from one exactly at it.
  constexpr std::size_t cap = read_limit + 1;
  const auto expected_size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  SecretBuffer buffer;
  buffer.resize(std::min(cap, expected_size + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      if (used == cap) break;
      buffer.resize(std::min(cap, used * 2));
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IdentityError::StorageUnavailable);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > read_limit) return std::unexpected(IdentityError::StateInvalid);
  buffer.resize(used);
  return std::optional<SecretBuffer>(std::move(buffer));
}

std::expected<FileStamp, IdentityError> stamp(const std::filesystem::path& path) {
  struct statx st {};
  constexpr unsigned wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, wanted, &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::unexpected(IdentityError::StorageUnavailable);
  }
  if ((st.stx_mask & wanted) != wanted) return std::unexpected(IdentityError::StorageUnavailable);
  return FileStamp{
      .exists = true,
      .device = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor,
      .inode = st.stx_ino,
      .size = st.stx_size,
      .modified_s = st.stx_mtime.tv_sec,
      .modified_ns = st.stx_mtime.tv_nsec,
      .changed_s = st.stx_ctime.tv_sec,
      .changed_ns = st.stx_ctime.tv_nsec,
  };
}

std::expected<DirectoryWatch, IdentityError> DirectoryWatch::create(const std::filesystem::path& dir,
                                                                    std::string name) {
  unique_fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::unexpected(IdentityError::StorageUnavailable);
  // Everything that can give the name other contents or another file.
  constexpr std::uint32_t events = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (::inotify_add_watch(fd.get(), dir.c_str(), events) < 0) return std::unexpected(IdentityError::StorageUnavailable);
  return DirectoryWatch(std::move(fd), std::move(name));
}

bool DirectoryWatch::changed() {
  bool seen = lost_;
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Anything but "nothing queued" leaves the watch unable to vouch.
      if (errno != EAGAIN) lost_ = true;
      return seen || lost_;
    }
    if (got == 0) {
      lost_ = true;
      return true;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const std::size_t next = at + sizeof event + event.len;
      if (next > static_cast<std::size_t>(got)) {
        lost_ = true;
        return true;
      }
      if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) lost_ = true;
      // The name is NUL-padded to len.
      const std::string_view named(buffer.data() + at + sizeof event, ::strnlen(buffer.data() + at + sizeof event, event.len));
      if (event.len == 0 || named == name_) seen = true;
      at = next;
    }
  }
}

}  // namespace router_identity::platform
