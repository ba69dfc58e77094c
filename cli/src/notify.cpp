#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tarnwheel/unique_fd.hpp"

namespace tarnwheel_router::notify {
namespace {

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::expected<UnixAddress, NotifyError> unix_address(std::string_view text) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  const bool abstract = !text.empty() && text.front() == '@';
  if (!abstract && (text.empty() || text.front() != '/')) return std::unexpected(NotifyError::AddressInvalid);
  // An abstract name must not be empty, and neither kind may hold a NUL
  // that would cut it short or name another socket.
  if (text.size() < 2 || text.find('\0') != std::string_view::npos) {
    return std::unexpected(NotifyError::AddressInvalid);
  }
  // A path needs room for its terminating NUL; an abstract name does not,
  // its length is given exactly.
  const std::size_t room = sizeof(out.address.sun_path) - (abstract ? 0 : 1);
  if (text.size() > room) return std::unexpected(NotifyError::AddressInvalid);
  std::memcpy(out.address.sun_path, text.data(), text.size());
  if (abstract) out.address.sun_path[0] = '\0';
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return out;
}

std::expected<void, NotifyError> notify(std::string_view state) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr) return {};
  return send_state(address, state);
}

}  // namespace

std::expected<void, NotifyError> send_state(std::string_view address, std::string_view state) {
  auto target = unix_address(address);
  if (!target) return std::unexpected(target.error());
  tarnwheel::unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(NotifyError::SocketFailed);
  // A datagram arrives whole or not at all, so a short count is a failure.
  const ssize_t sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&target->address), target->length);
  if (sent < 0 || static_cast<std::size_t>(sent) != state.size()) return std::unexpected(NotifyError::SendFailed);
  return {};
}

std::expected<void, NotifyError> notify_ready() { return notify("READY=1"); }

std::expected<void, NotifyError> notify_stopping() { return notify("STOPPING=1"); }

}  // namespace tarnwheel_router::notify
