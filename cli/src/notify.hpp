// notify: tells a service manager that serve is ready or stopping, as a
// service of Type=notify expects. The manager names its socket in
// NOTIFY_SOCKET (a path, or "@name" for the abstract namespace); without it
// there is nobody to tell and the calls succeed without sending anything.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace tarnwheel_router::notify {

enum class NotifyError : std::uint8_t {
  AddressInvalid,  // NOTIFY_SOCKET is neither an absolute path nor "@name", or too long
  SocketFailed,    // no datagram socket could be made
  SendFailed,      // the datagram did not reach the manager's socket
};

// After the listening line is out: "READY=1".
[[nodiscard]] std::expected<void, NotifyError> notify_ready();
// As soon as the stop begins: "STOPPING=1".
[[nodiscard]] std::expected<void, NotifyError> notify_stopping();

// One datagram with `state` to the socket named by `address` (the value of
// NOTIFY_SOCKET). The two calls above use it.
[[nodiscard]] std::expected<void, NotifyError> send_state(std::string_view address, std::string_view state);

}  // namespace tarnwheel_router::notify
