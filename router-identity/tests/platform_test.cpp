/*
 * Checks private directories, lock files, atomic replacement, bounded reads and change detection
 * against a real filesystem. The tests build their files under the fixture's temporary directory,
 * call the platform function, then look at the outcome with plain system calls such as lstat and
 * flock, so the code under test doesn't vouch for itself. Expected errors follow one scheme:
 * StateInvalid for something present but of the wrong type, owner, mode or length,
 * StorageUnavailable for a path that can't be reached or replaced, and Busy for a lock wait that
 * ran out. Several cases give files to another user, which on Linux takes the privilege to chown.
 */
#include "router_identity/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwheel/testing/temp_dir.hpp"

namespace router_identity::platform {

using tarnwheel::unique_fd;

namespace {

namespace fs = std::filesystem;

// Must differ from the uid the tests run as, or the cases about another user's files would hand
// over nothing and see no refusal.
constexpr uid_t other_uid = 65534;

class PlatformTest : public ::testing::Test {
 protected:

  // Returns void because the ASSERT macros can only be used in void functions.
  static void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    {
      // The inner scope closes the stream, and so flushes the bytes, before the mode is set.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(out.good());
    }
    // Creation is filtered by the umask and truncation keeps an old file's mode, so only an
    // explicit chmod gives exactly the requested bits.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file
  // type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes 0600.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Asks the kernel directly, through a descriptor of its own, whether
  // someone holds the lock, so these checks need no 5-second wait.
  static bool held_elsewhere(const fs::path& path) {
    // A flock belongs to the open file description, so this fresh open conflicts even with a lock
    // held by the same process. Read access is enough for flock.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    // On success the probe itself holds the lock for a moment; closing fd on return gives it back.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
    // Any other errno would mean the probe failed, not that the lock is taken.
    EXPECT_EQ(errno, EWOULDBLOCK);
    return true;
  }

  // Directory order is unspecified, so callers compare the result only with an empty or one-name
  // list. A leftover staged file would show up here as an extra name.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  }

  tarnwheel::testing::TempDir temp_{"platform-test"};
  // Initialized from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
};

// Restores the process umask when the test ends, whatever happens in it.
class UmaskScope {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it also affects other threads while the scope lives.
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  // A copy would restore the mask a second time, possibly after a later change.
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// ---- directory ----

TEST_F(PlatformTest, DirectoryCreatesEveryMissingLevelPrivately) {
  const fs::path target = dir_ / "a" / "b" / "c";
  // With no umask to strip bits, 0700 on the new levels can only come from directory() itself.
  UmaskScope umask(0);
  ASSERT_TRUE(directory(target));
  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", target}) {
    SCOPED_TRACE(level.string());
    EXPECT_TRUE(fs::is_directory(level));
    EXPECT_EQ(mode_of(level), 0700u);
  }
}

TEST_F(PlatformTest, DirectoryTightensAnExistingDirectoryAndLeavesItsContents) {
  const fs::path target = dir_ / "data";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // mkdir is subject to the umask: under 077 the directory would start as 0700 and the tightening
  // would go untested.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  write_file(target / "keep", "x", 0644);

  ASSERT_TRUE(directory(target));
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target / "keep"), 0644u);
}

TEST_F(PlatformTest, DirectoryRefusesWhatIsNotAPrivateDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    IdentityError expected;
  };
  const std::vector<Case> cases = {
      {"symlink to a directory",
       [&](const fs::path& p) { fs::create_directory_symlink(dir_, p); },
       IdentityError::StateInvalid},
      {"regular file", [](const fs::path& p) { write_file(p, "x"); }, IdentityError::StateInvalid},
      {"directory of another user",
       [](const fs::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
       },
       IdentityError::StateInvalid},
      {"parent is a regular file",
       [](const fs::path& p) { write_file(p, "x"); },
       IdentityError::StorageUnavailable},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = dir_ / ("case" + std::to_string(i++));
    c.make(made);
    // The expected error also picks the path to try. Only the case with a regular file as parent
    // expects StorageUnavailable, and there the call must go one level below the file.
    const fs::path target = c.expected == IdentityError::StorageUnavailable ? made / "sub" : made;
    // Taken after the setup, so the later comparison shows that a refusal didn't tighten the mode
    // of something it rejected.
    const mode_t before = mode_of(made);
    const auto result = directory(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(mode_of(made), before);
  }
}

// ---- Lock ----

TEST_F(PlatformTest, LockCreatesAPrivateLockFileAndHoldsItUntilDropped) {
  const fs::path path = dir_ / "identity.lock";
  {
    auto lock = Lock::acquire(path);
    ASSERT_TRUE(lock);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(held_elsewhere(path));
  }
  // Leaving the scope dropped the lock, but the file stays on disk for the next holder.
  EXPECT_FALSE(held_elsewhere(path));
  EXPECT_TRUE(fs::exists(path));

  // An existing private lock file is reused.
  auto again = Lock::acquire(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(held_elsewhere(path));
}

TEST_F(PlatformTest, LockMovesWithItsOwner) {
  const fs::path first_path = dir_ / "first.lock";
  const fs::path second_path = dir_ / "second.lock";
  auto acquired = Lock::acquire(first_path);
  ASSERT_TRUE(acquired);
  // The optional lets the test destroy the moved-from object at a chosen point, while the lock is
  // still owned elsewhere.
  std::optional<Lock> first(std::move(*acquired));
  Lock moved(std::move(*first));
  first.reset();  // the moved-from lock must not unlock
  EXPECT_TRUE(held_elsewhere(first_path));

  auto second = Lock::acquire(second_path);
  ASSERT_TRUE(second);
  *second = std::move(moved);  // drops what second held, keeps the first
  EXPECT_FALSE(held_elsewhere(second_path));
  EXPECT_TRUE(held_elsewhere(first_path));
}

// Threads of one process take the lock in turn, each alone while it holds
// it, and a lock dropped on another thread than the one that took it frees it.
TEST_F(PlatformTest, ThreadsOfOneProcessTakeTheLockInTurn) {
  const fs::path path = dir_ / "identity.lock";
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads of 50 rounds make 200 acquisitions, using the default wait.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lock = Lock::acquire(path);
        // A failed attempt never entered, so it must skip the counter changes below to keep them
        // balanced.
        if (!lock) {
          ++failures;
          continue;
        }
        // fetch_add returns the count before this thread entered; anything but 0 means another
        // thread is inside too.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        // Must come before the lock is destroyed at the end of the iteration, or the next holder
        // could see a stale count and report a false overlap.
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);

  auto taken = Lock::acquire(path);
  ASSERT_TRUE(taken);
  // The lock moves into the closure and then into a local that dies on the new thread. The lambda
  // is mutable because moving out of a capture changes it, and join makes sure the release has
  // happened before the check.
  std::thread([held = std::move(*taken)]() mutable { Lock dropped(std::move(held)); }).join();
  EXPECT_FALSE(held_elsewhere(path));
  EXPECT_TRUE(Lock::acquire(path));
}

TEST_F(PlatformTest, LockRefusesALockFileThatIsNotPrivateAndLeavesIt) {
  const fs::path target = dir_ / "target";
  // The target is itself private, so the symlink case below can be refused only for being a link.
  write_file(target, "", 0600);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The mode must be exactly 0600: 0700 gives nothing to group or others and is still refused. The
  // directory is made with mode 0600 so that its type alone is at stake.
  const std::vector<Case> cases = {
      {"mode 0644", [](const fs::path& p) { write_file(p, "", 0644); }},
      {"mode 0700", [](const fs::path& p) { write_file(p, "", 0700); }},
      {"symlink to a private file", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"directory", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0600), 0); }},
      {"owned by another user",
       [](const fs::path& p) {
         write_file(p, "", 0600);
         ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / ("case" + std::to_string(i++) + ".lock");
    c.make(path);
    const mode_t before = mode_of(path);
    auto lock = Lock::acquire(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), IdentityError::StateInvalid);
    EXPECT_EQ(mode_of(path), before);
  }
  // The refused attempt through the symlink must not leave the target locked.
  EXPECT_FALSE(held_elsewhere(target));
}

// Taking a lock doesn't create parent directories; that is left to directory().
TEST_F(PlatformTest, LockInAMissingDirectoryIsStorageUnavailable) {
  auto lock = Lock::acquire(dir_ / "missing" / "identity.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), IdentityError::StorageUnavailable);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(PlatformTest, LockFileCreatedUnderARestrictiveUmaskIsRefused) {
  const fs::path path = dir_ / "identity.lock";
  {
    // Strips the owner's write bit at creation: 0600 & ~0200 leaves 0400. The new file then fails
    // the check for exactly 0600 and stays behind as it is.
    UmaskScope umask(0200);
    auto lock = Lock::acquire(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), IdentityError::StateInvalid);
  }
  EXPECT_EQ(mode_of(path), 0400u);
}

TEST_F(PlatformTest, SecondHolderInTheSameProcessGetsBusyThenSucceedsAfterRelease) {
  const fs::path path = dir_ / "identity.lock";
  auto acquired = Lock::acquire(path);
  ASSERT_TRUE(acquired);
  std::optional<Lock> first(std::move(*acquired));

  // A short wait stands in for the 5-second default: the bound is the same code.
  constexpr auto wait = std::chrono::milliseconds(100);
  // The steady clock can't jump when the system time is adjusted, which would falsify the measured
  // wait.
  const auto start = std::chrono::steady_clock::now();
  auto second = Lock::acquire(path, wait);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), IdentityError::Busy);
  // Only a lower bound is checked, since a loaded machine may return later than asked.
  EXPECT_GE(waited, wait);

  first.reset();
  EXPECT_TRUE(Lock::acquire(path));
}

TEST_F(PlatformTest, WaiterGetsTheLockWhenAnotherProcessReleasesIt) {
  const fs::path path = dir_ / "identity.lock";
  int ready[2];
  int released[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(released), 0);

  // Neither process holds the lock at the fork. One taken before it would be shared through the
  // inherited descriptor and the two sides wouldn't compete.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays 1 unless the child gets the lock, so the parent learns of a failure from the exit
    // status. The child leaves through _exit, which skips the fixture's destructors and keeps the
    // parent's directory in place.
    int status = 1;
    {
      auto lock = Lock::acquire(path);
      if (lock) {
        (void)!::write(ready[1], "L", 1);
        // Keeps the lock long enough for the parent to start waiting, yet well inside the default
        // wait of 5 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written while still holding the lock: the parent must see it.
        (void)!::write(released[1], "R", 1);
        status = 0;
      }
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  ::close(released[1]);

  // The parent has closed its write ends, so if the child dies early this read returns 0 at end of
  // file instead of blocking.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto lock = Lock::acquire(path);
  ASSERT_TRUE(lock);
  pollfd pfd{released[0], POLLIN, 0};
  // The zero timeout asks only whether the release byte has already arrived, without giving it
  // time to.
  EXPECT_EQ(::poll(&pfd, 1, 0), 1) << "lock was granted while the other process still held it";

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(released[0]);
}

// ---- atomic_write ----

TEST_F(PlatformTest, AtomicWriteReplacesThePrivateFileAndLeavesNoStagedFile) {
  const fs::path path = dir_ / "state.json";
  ASSERT_TRUE(atomic_write(path, "first contents"));
  // Shorter than the first contents, so an overwrite in place without truncation would show as
  // "secondcontents".
  ASSERT_TRUE(atomic_write(path, "second"));

  auto bytes = read(path);
  ASSERT_TRUE(bytes);
  // The result has two layers: the outer one tells success from error, the inner one a present
  // file from an absent one.
  ASSERT_TRUE(*bytes);
  EXPECT_EQ((*bytes)->view(), "second");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(PlatformTest, FailedAtomicWriteLeavesNoStagedFile) {
  // The rename fails because the target is a non-empty directory.
  const fs::path path = dir_ / "state.json";
  // A failure caused by the target's type also happens for root, who would pass a permission
  // check.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  write_file(path / "inside", "old");

  const auto result = atomic_write(path, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), IdentityError::StorageUnavailable);
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(PlatformTest, AtomicWriteWithoutAParentCreatesNothing) {
  // The bare name has an empty parent path and is refused, not taken as relative to the working
  // directory.
  for (const fs::path& path : {dir_ / "missing" / "state.json", fs::path("state.json")}) {
    SCOPED_TRACE(path.string());
    const auto result = atomic_write(path, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IdentityError::StorageUnavailable);
  }
  EXPECT_TRUE(entries().empty());
}

// ---- read ----

TEST_F(PlatformTest, ReadOfAMissingFileIsAbsent) {
  auto bytes = read(dir_ / "state.json");
  ASSERT_TRUE(bytes);
  // Absence is a successful answer with no bytes, not an error.
  EXPECT_FALSE(*bytes);
}

TEST_F(PlatformTest, ReadReturnsWholeFilesUpToTheLimitAndRefusesLonger) {
  // The sizes straddle the limit: a file of exactly read_limit bytes is still returned, one byte
  // more is refused outright and not cut short.
  constexpr std::size_t sizes[] = {0, 1, 4096, read_limit - 1, read_limit, read_limit + 1, 3 * read_limit};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The pattern repeats every 23 bytes, which doesn't divide common block sizes. A block dropped
    // or read twice would shift the letters: 4096 % 23 is 2, so the text would be off by two.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    const fs::path path = dir_ / ("file" + std::to_string(size));
    write_file(path, content);

    auto bytes = read(path);
    if (size > read_limit) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), IdentityError::StateInvalid);
    } else {
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(*bytes);
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print the whole contents.
      EXPECT_TRUE((*bytes)->view() == content);
    }
  }
}

TEST_F(PlatformTest, ReadRefusesWhatIsNotAPrivateFile) {
  const fs::path target = dir_ / "target";
  write_file(target, "secret");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    IdentityError expected;
  };
  // Too few permissions are refused like too many: 0400 fails just as 0644 does. The symlink's
  // target is private, so only the link itself can be the reason.
  const std::vector<Case> cases = {
      {"symlink to a private file", [&](const fs::path& p) { fs::create_symlink(target, p); },
       IdentityError::StateInvalid},
      {"mode 0644", [](const fs::path& p) { write_file(p, "x", 0644); }, IdentityError::StateInvalid},
      {"mode 0400", [](const fs::path& p) { write_file(p, "x", 0400); }, IdentityError::StateInvalid},
      {"owned by another user",
       [](const fs::path& p) {
         write_file(p, "x");
         ASSERT_EQ(::chown(p.c_str(), other_uid, other_uid), 0);
       },
       IdentityError::StateInvalid},
      {"directory", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0600), 0); },
       IdentityError::StateInvalid},
      // Would block an open without O_NONBLOCK if it were ever opened.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, IdentityError::StateInvalid},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / ("case" + std::to_string(i++));
    c.make(path);
    auto bytes = read(path);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.expected);
  }

  // A path through a regular file cannot even be examined.
  auto through_file = read(target / "state.json");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), IdentityError::StorageUnavailable);
}


// ---- stamp and watch ----

TEST_F(PlatformTest, StampTellsFilesApartAndAMissingOneFromBoth) {
  const fs::path path = dir_ / "state.json";
  const auto missing = stamp(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  write_file(path, "one");
  const auto first = stamp(path);
  ASSERT_TRUE(first && first->exists);
  EXPECT_EQ(first->size, 3u);
  // Stamps of an untouched file compare equal, which is what makes them usable for spotting a
  // change.
  EXPECT_EQ(stamp(path), first);
  // Replaced by a rename while the old file lives on elsewhere: another inode.
  write_file(dir_ / "next", "two");
  ASSERT_EQ(::link(path.c_str(), (dir_ / "kept").c_str()), 0);
  ASSERT_EQ(::rename((dir_ / "next").c_str(), path.c_str()), 0);
  // Both contents are 3 bytes long, so the size can't tell the files apart and the inode has to.
  const auto second = stamp(path);
  ASSERT_TRUE(second && second->exists);
  EXPECT_NE(second->inode, first->inode);
  // A link is stamped itself, never what it points to.
  ASSERT_EQ(::symlink("kept", (dir_ / "link").c_str()), 0);
  // The link resolves to "kept", which shares the first file's inode, so following it would give
  // exactly the inode ruled out below.
  const auto link = stamp(dir_ / "link");
  ASSERT_TRUE(link && link->exists);
  EXPECT_NE(link->inode, first->inode);
}

TEST_F(PlatformTest, DirectoryWatchSeesEveryChangeOfItsNameAndOnlyThat) {
  const fs::path path = dir_ / "state.json";
  write_file(path, "first");
  auto watch = DirectoryWatch::create(dir_, "state.json");
  ASSERT_TRUE(watch);
  // The write made before the watch existed is not reported.
  EXPECT_FALSE(watch->changed());
  struct Case {
    const char* name;
    std::function<void()> act;
    bool changed;
  };
  // The cases run in order on the same file and build on each other. The read comes before the
  // change to 0644, after which read would refuse the file, and the rewrite keeps the length at 5
  // bytes so that size alone can't reveal it.
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"read", [&] { EXPECT_TRUE(read(path)); }, false},
      {"another name written", [&] { write_file(dir_ / "identity.lock", "x"); }, false},
      {"a lock taken beside it", [&] { EXPECT_TRUE(Lock::acquire(dir_ / "identity.lock")); }, false},
      {"rewritten in place, same length", [&] { write_file(path, "again"); }, true},
      {"mode changed", [&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }, true},
      {"replaced by a rename", [&] { EXPECT_TRUE(atomic_write(path, "third")); }, true},
      {"removed", [&] { fs::remove(path); }, true},
      {"created", [&] { write_file(path, "fourth"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    // Asking also uses up the news, so the second call must report nothing until something else
    // happens.
    EXPECT_EQ(watch->changed(), c.changed);
    EXPECT_FALSE(watch->changed()) << "news is told once";
  }

  // Once the directory itself is gone, nothing can be vouched for.
  const fs::path moved = dir_.parent_path() / (dir_.filename().string() + "-moved");
  // The new name is a sibling, which keeps the rename within one filesystem.
  fs::rename(dir_, moved);
  EXPECT_TRUE(watch->changed());
  // Unlike an ordinary change, this answer isn't used up by asking: it stays true while the
  // directory is away.
  EXPECT_TRUE(watch->changed());
  // Puts the directory back under the path that temp_ holds before the fixture is torn down.
  fs::rename(moved, dir_);
}

}  // namespace
}  // namespace router_identity::platform
