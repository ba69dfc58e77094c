#include "socket_activation.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tarnwheel_router::socket_activation {
namespace {

// The first descriptor a service manager passes; the ones before it are
// standard input, output and error.
constexpr int first_descriptor = 3;

// Only plain decimal digits: a sign, a space or a suffix means the value
// was not written by a service manager.
std::optional<long long> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<tarnwheel::unique_fd, ActivationError> take_listener(pid_t self) {
  const std::optional<long long> pid = decimal(std::getenv("LISTEN_PID"));
  const std::optional<long long> count = decimal(std::getenv("LISTEN_FDS"));
  (void)::unsetenv("LISTEN_PID");
  (void)::unsetenv("LISTEN_FDS");
  (void)::unsetenv("LISTEN_FDNAMES");

  // Variables inherited from a parent that was itself activated name that
  // parent, not us.
  if (!pid || *pid != self) return tarnwheel::unique_fd();
  if (count != 1) return std::unexpected(ActivationError::CountInvalid);
  const int flags = ::fcntl(first_descriptor, F_GETFD);
  if (flags < 0 || ::fcntl(first_descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(ActivationError::DescriptorMissing);
  }
  return tarnwheel::unique_fd(first_descriptor);
}

}  // namespace tarnwheel_router::socket_activation
