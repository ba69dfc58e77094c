// socket_activation: the listening socket a service manager hands to serve.
// The manager keeps the socket open while serve restarts, so a client that
// connects in between waits in its queue instead of being refused. It passes
// the socket as descriptor 3 and says so in LISTEN_PID (the process meant)
// and LISTEN_FDS (how many descriptors follow 3). Whether the descriptor is
// a socket the router may listen on is checked where the router starts
// (router_core::startup::adopt_listener).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "tarnwheel/unique_fd.hpp"

namespace tarnwheel_router::socket_activation {

enum class ActivationError : std::uint8_t {
  CountInvalid,       // meant for us, but not exactly one descriptor
  DescriptorMissing,  // meant for us, but descriptor 3 is not open
};

// Reads LISTEN_PID and LISTEN_FDS and removes them, and LISTEN_FDNAMES,
// from the environment so that no child takes them for its own. An empty
// descriptor when they are absent or meant for another process; otherwise
// descriptor 3, made close-on-exec. Changes the environment: call it before
// any other thread runs.
[[nodiscard]] std::expected<tarnwheel::unique_fd, ActivationError> take_listener(pid_t self);

}  // namespace tarnwheel_router::socket_activation
