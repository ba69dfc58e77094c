// The router runs on a thread of its own, "mtls-router-core", with a
// single-threaded event loop: listener, connections, upstream transport and
// probes all live there, so none of them ever waits for another thread (the
// transport's session and certificate caches keep their own small locks,
// since a transport is a value any thread may hold, but here only the router
// thread takes them). The caller (the serve
// command) reaches it only through RouterSupervisor, which posts each command
// into the router thread's loop and awaits its one answer on its own loop,
// within command_timeout. On the router thread one actor owns the listener,
// the running router and the set of connection tasks, and handles one
// command at a time to completion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "router_core/config.hpp"
#include "router_core/handlers.hpp"
#include "router_core/proxy.hpp"
#include "router_core/startup.hpp"
#include "router_core/tls.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace router_core::supervisor {

using startup::StartupError;

struct SupervisorError {
  enum class Kind : std::uint8_t {
    Startup,         // the start failed: see startup and os_error
    AlreadyRunning,  // Start while a listener is open
    StopForced,      // Stop had to cut connections that outlived the grace period
    Timeout,         // no answer within command_timeout, or no room for the command
    Unavailable,     // the router thread is gone
  };
  Kind kind = Kind::Unavailable;
  StartupError startup = StartupError::Config;  // with Startup
  int os_error = 0;                             // with Startup and StartupError::Listen

  friend bool operator==(const SupervisorError&, const SupervisorError&) = default;
};

struct SupervisorConfig {
  config::RouterFlags flags;
  tls::TlsMaterials materials = tls::TlsMaterials::make("", "", "");
  handlers::BuildInfo build_info;
  config::RouterEnv env;
  config::RouterDefaults defaults = config::RouterDefaults::make_default();
  // For each command's answer; handing a command over never waits.
  std::chrono::milliseconds command_timeout{2000};
  // Separately for getting a permit and for a request up to its answer's head.
  std::chrono::milliseconds request_timeout{120000};
  std::chrono::milliseconds stop_grace{5000};
  std::chrono::milliseconds header_read_timeout{10000};
  // Commands that may wait behind the one being handled; one more is
  // refused at once with Timeout. 0 counts as 1.
  std::size_t command_capacity = 8;
  std::uint32_t max_in_flight = 32;  // 0 counts as 1
  // Called on the router thread for every proxy event; may be empty.
  proxy::AccessLog access_log;
  // A listening socket that a service manager holds open across restarts.
  // When set, every start listens on it (see startup::adopt_listener) and
  // defaults.listen is not used; the router keeps it until its thread ends.
  tarnwheel::unique_fd listener;
};

enum class Phase : std::uint8_t { Stopped, Starting, Listening, Degraded, Failed };

// What went wrong last; cleared when a start begins.
enum class LastFailure : std::uint8_t { Start, Accept, StopForced, ConnectionPanic };

struct RuntimeStatus {
  std::optional<std::string> listen_address;
  std::thread::id router_thread;
  Phase phase = Phase::Stopped;
  std::optional<LastFailure> last_failure;
  std::optional<StartupError> last_startup_error;
  bool accepting = false;
};

// The router's published status. The router thread writes it; anyone reads.
class SharedState {
 public:
  [[nodiscard]] RuntimeStatus status() const;
  [[nodiscard]] bool accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint32_t in_flight() const noexcept { return counters_->in_flight(); }
  [[nodiscard]] std::uint32_t peak_in_flight() const noexcept { return counters_->peak_in_flight(); }

  // Router thread only.
  void update(const RuntimeStatus& status);
  [[nodiscard]] const std::shared_ptr<proxy::RequestCounters>& counters() const noexcept { return counters_; }

 private:
  mutable std::mutex mutex_;
  RuntimeStatus status_;
  std::atomic<bool> accepting_{false};
  std::shared_ptr<proxy::RequestCounters> counters_ = std::make_shared<proxy::RequestCounters>();
};

class RouterSupervisor {
 public:
  // Starts the router thread and returns once it has published its state;
  // the router itself waits for start(). Aborts the program when the thread
  // or its event loop cannot be made.
  [[nodiscard]] static RouterSupervisor spawn(SupervisorConfig config);

  RouterSupervisor(RouterSupervisor&&) noexcept;
  RouterSupervisor& operator=(RouterSupervisor&&) noexcept;
  RouterSupervisor(const RouterSupervisor&) = delete;
  RouterSupervisor& operator=(const RouterSupervisor&) = delete;
  // Lets go of the router: its thread cuts every connection at once and ends
  // on its own, unjoined.
  ~RouterSupervisor();

  // The bound address ("127.0.0.1:19099").
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, SupervisorError>> start();
  [[nodiscard]] boost::asio::awaitable<std::expected<void, SupervisorError>> stop();
  // Lets go of the router as the destructor does and waits for its thread to
  // end, with no limit. Later commands fail with Unavailable. Blocks: run it
  // off the event loop.
  void shutdown();

  [[nodiscard]] const SharedState& state() const noexcept { return *state_; }

  struct Link;

 private:
  RouterSupervisor(std::shared_ptr<Link> link, std::thread thread, std::shared_ptr<const SharedState> state,
                   std::chrono::milliseconds command_timeout);
  void close() noexcept;

  std::shared_ptr<Link> link_;
  std::thread thread_;
  std::shared_ptr<const SharedState> state_;
  std::chrono::milliseconds command_timeout_;
};

}  // namespace router_core::supervisor
