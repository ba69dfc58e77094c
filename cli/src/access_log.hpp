// The access log of serve: one compact JSON line per proxied request on
// standard error. Lines are handed to a thread of their own, so a slow
// terminal, a full pipe or a reader that went away never holds up the
// router; when the queue is full a line is dropped instead.
#pragma once

#include <cstddef>
#include <memory>

#include "router_core/proxy.hpp"
#include "tarnwheel/secret.hpp"

namespace tarnwheel_router {

class AccessLogWriter {
 public:
  explicit AccessLogWriter(int fd, std::size_t capacity = 4096);
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;
  // Waits a moment for queued lines to be written, then lets the writer go:
  // a standard error that blocks for ever must not hold up the exit.
  ~AccessLogWriter();

  // Any thread. Queues the line and its line feed; never waits for I/O.
  void write(tarnwheel::SecretBuffer line);

  // The sink for the router: access events become lines, other events are ignored.
  [[nodiscard]] router_core::proxy::AccessLog sink();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwheel_router
