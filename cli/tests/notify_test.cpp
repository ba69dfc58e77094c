// The notices go to a datagram socket that the test binds itself, by path
// and in the abstract namespace, so what arrives is what a service manager
// would read.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "notify.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace tarnwheel_router::notify {
namespace {

// A bound datagram socket; `address` is written as NOTIFY_SOCKET spells it.
class Listener {
 public:
  // The address must be non-empty, since its first character picks the kind, and must fit
  // `sun_path`, with a byte to spare for a path's NUL. A constructor has no result to return, so a
  // failed socket or bind shows only in `bound()`, which tests assert before sending.
  explicit Listener(std::string address) : address_(std::move(address)) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address_.data(), address_.size());
    // An abstract name is every byte the length covers, so padding must not be counted: "@ab"
    // binds three bytes, a NUL and then "ab". A longer length would name a different socket.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (address_.front() == '@') {
      un.sun_path[0] = '\0';
    } else {
      ++length;  // the path's terminating NUL
    }
    bound_ = socket_ && ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&un), length) == 0;
  }
  // Binding a path leaves a file behind that would make a later bind to it fail. An abstract name
  // has no file and goes away when the socket closes.
  ~Listener() {
    if (address_.front() == '/') ::unlink(address_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] bool bound() const { return bound_; }
  [[nodiscard]] const std::string& address() const { return address_; }

  // The next datagram, or nothing when none came within a second.
  [[nodiscard]] std::optional<std::string> receive() const {
    // The time limit turns a notice that never came into a failed comparison instead of a hung
    // test.
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) return std::nullopt;
    std::array<char, 256> buffer{};
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  tarnwheel::unique_fd socket_;
  bool bound_ = false;
};

// The process id keeps test processes running at the same time from binding each other's names.
std::string scratch_path(std::string_view name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

std::string abstract_name(std::string_view name) { return "@" + std::string(name) + "-" + std::to_string(::getpid()); }

class NotifyTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so a value left set would reach the next test.
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifyTest, ReadyAndStoppingReachTheNamedSocket) {
  const std::array<std::string, 2> addresses = {scratch_path("tarnwheel-notify"), abstract_name("tarnwheel-notify")};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    Listener listener(address);
    ASSERT_TRUE(listener.bound());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", address.c_str(), 1), 0);
    ASSERT_TRUE(notify_ready().has_value());
    // Reading after each call ties the notice to the call that sent it; two sends before a read
    // could hide a swap.
    EXPECT_EQ(listener.receive(), "READY=1");
    ASSERT_TRUE(notify_stopping().has_value());
    EXPECT_EQ(listener.receive(), "STOPPING=1");
  }
}

TEST_F(NotifyTest, WithoutAManagerNothingIsSentAndNothingFails) {
  ::unsetenv("NOTIFY_SOCKET");
  // Having no manager counts as success, so callers need no special case when run by hand.
  EXPECT_TRUE(notify_ready().has_value());
  EXPECT_TRUE(notify_stopping().has_value());
}

// The longest names that fit: a path leaves room for its NUL, an abstract
// name is exactly as long as given, so an off-by-one names another socket.
TEST_F(NotifyTest, LongestAddressesOfEachKindAreReached) {
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
  std::string path = scratch_path("n");
  // With the 108 bytes Linux gives `sun_path`, the path grows to 107 characters and its NUL takes
  // the last byte. The scratch path must start out shorter than that, because the subtraction is
  // unsigned.
  path += std::string(room - 1 - path.size(), 'p');
  std::string abstract = abstract_name("n");
  // The '@' stands for the leading NUL, so it counts towards the size and the name fills all 108
  // bytes.
  abstract += std::string(room - abstract.size(), 'a');
  for (const auto& address : {path, abstract}) {
    SCOPED_TRACE(address);
    Listener listener(address);
    ASSERT_TRUE(listener.bound());
    ASSERT_TRUE(send_state(address, "READY=1").has_value());
    EXPECT_EQ(listener.receive(), "READY=1");
  }
}

TEST_F(NotifyTest, BadAddressesAreErrorValues) {
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path);
  struct Case {
    std::string address;
    NotifyError error;
  };
  // The explicit length 8 keeps the NUL inside "/tmp/a\0b"; a plain literal would stop after six
  // characters. The two long addresses are each one byte over the limit: 108 path characters leave
  // no room for the NUL, and '@' plus 108 makes 109. The last two are well formed but nobody is
  // bound there, so the error has to come from sending.
  const std::array cases = {
      Case{"", NotifyError::AddressInvalid},
      Case{"relative/socket", NotifyError::AddressInvalid},
      Case{"vsock:2:1234", NotifyError::AddressInvalid},
      Case{"@", NotifyError::AddressInvalid},
      Case{std::string("/tmp/a\0b", 8), NotifyError::AddressInvalid},
      Case{"/" + std::string(room - 1, 'p'), NotifyError::AddressInvalid},
      Case{"@" + std::string(room, 'a'), NotifyError::AddressInvalid},
      Case{scratch_path("tarnwheel-notify-nobody"), NotifyError::SendFailed},
      Case{abstract_name("tarnwheel-notify-nobody"), NotifyError::SendFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto sent = send_state(c.address, "READY=1");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), c.error);
  }
}

TEST_F(NotifyTest, ABadNotifySocketIsReportedByTheCalls) {
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "relative/socket", 1), 0);
  // The address error must come back through the call that reads the environment, not be taken for
  // a missing manager.
  const auto ready = notify_ready();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), NotifyError::AddressInvalid);
}

}  // namespace
}  // namespace tarnwheel_router::notify
