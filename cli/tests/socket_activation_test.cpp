// take_listener() reads this test process's own environment and its
// descriptor 3, which the fixture sets up for each case and restores after.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "socket_activation.hpp"

namespace tarnwheel_router::socket_activation {
namespace {

class TakeListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the test runner keeps at 3 is put aside.
    if (::fcntl(3, F_GETFD) >= 0) saved_ = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    ::close(3);
  }
  void TearDown() override {
    ::close(3);
    if (saved_ >= 0) {
      ::dup2(saved_, 3);
      ::close(saved_);
    }
  }

  // Descriptor 3 open as a service manager leaves it: inherited, so not
  // close-on-exec.
  static void open_descriptor_3() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd != 3) {
      ASSERT_EQ(::dup2(fd, 3), 3);
      ::close(fd);
    }
    ASSERT_EQ(::fcntl(3, F_SETFD, 0), 0);
  }

  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }

  int saved_ = -1;
};

TEST_F(TakeListener, OnlyExactlyOneDescriptorMeantForThisProcess) {
  enum class Expect { Nothing, Descriptor, CountInvalid, DescriptorMissing };
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  const std::string signed_self = "+" + self;
  struct Case {
    const char* name;
    const char* pid;  // nullptr: unset
    const char* fds;  // nullptr: unset
    bool descriptor_open;
    Expect expect;
  };
  const Case cases[] = {
      {"no variables", nullptr, nullptr, true, Expect::Nothing},
      {"meant for another process", other.c_str(), "1", true, Expect::Nothing},
      {"process id with a sign", signed_self.c_str(), "1", true, Expect::Nothing},
      {"count without a process id", nullptr, "1", true, Expect::Nothing},
      {"one descriptor", self.c_str(), "1", true, Expect::Descriptor},
      {"two descriptors", self.c_str(), "2", true, Expect::CountInvalid},
      {"no descriptor", self.c_str(), "0", true, Expect::CountInvalid},
      {"count missing", self.c_str(), nullptr, true, Expect::CountInvalid},
      {"count not a number", self.c_str(), "1x", true, Expect::CountInvalid},
      {"descriptor 3 not open", self.c_str(), "1", false, Expect::DescriptorMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::close(3);
    if (c.descriptor_open) open_descriptor_3();
    set("LISTEN_PID", c.pid);
    set("LISTEN_FDS", c.fds);
    set("LISTEN_FDNAMES", "router");

    auto taken = take_listener(::getpid());

    // Whatever the outcome, a child of ours must not see them.
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    switch (c.expect) {
      case Expect::Nothing:
        ASSERT_TRUE(taken);
        EXPECT_FALSE(*taken);
        // Not ours, so left as it was.
        if (c.descriptor_open) {
          EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0);
        }
        break;
      case Expect::Descriptor:
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->get(), 3);
        EXPECT_NE(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0);
        (void)taken->release();  // closed by the next case
        break;
      case Expect::CountInvalid:
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), ActivationError::CountInvalid);
        break;
      case Expect::DescriptorMissing:
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), ActivationError::DescriptorMissing);
        break;
    }
  }
}

}  // namespace
}  // namespace tarnwheel_router::socket_activation
