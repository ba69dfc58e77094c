// Process: a child program with exactly the environment given, its standard
// output and error captured, and bounded waits for its lines and its end. A
// child still running when its owner goes away is killed and reaped, and
// one whose test process dies first is killed by the kernel.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tarnwheel/unique_fd.hpp"

namespace tarnwheel::testing {

using Clock = std::chrono::steady_clock;

struct Launch {
  std::vector<std::string> argv{};  // argv[0] is the program's path
  std::vector<std::string> env{};   // "NAME=value" entries: the whole environment
  std::filesystem::path cwd{};      // empty: the caller's
  // Where standard output goes: a pipe read here, /dev/full, or a pipe
  // whose reading end is already closed.
  enum class Stdout : std::uint8_t { Pipe, DevFull, ClosedPipe } stdout_to = Stdout::Pipe;
  std::optional<rlim_t> fd_limit{};  // RLIMIT_NOFILE of the child
  // Handed to the child as descriptor 3, as a service manager hands over a
  // listening socket, with LISTEN_PID set to the child's own pid, which only
  // the child knows; LISTEN_FDS is the caller's to put in env. -1: none.
  int listener = -1;
};

// What a process left behind.
struct Outcome {
  bool finished = false;  // false: still running at the limit, then killed
  int exit_status = -1;   // -1 when it ended by a signal
  int signal = 0;         // the signal that ended it (SIGKILL after the limit), else 0
  std::string out;        // standard output, whole
  // Standard output line by line; a last line without its line feed is
  // marked as such, so no check can take it for a proper line.
  std::vector<std::string> lines;
  std::string err;             // standard error, whole
  Clock::duration elapsed{};  // from start to exit
};
std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

class Process {
 public:
  // Standard input is /dev/null; signal dispositions and mask are the
  // defaults. The child is killed when the thread that started it ends.
  [[nodiscard]] static std::expected<Process, std::string> start(const Launch& launch);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The next standard-output line, or nothing at its end or after limit.
  [[nodiscard]] std::optional<std::string> read_line(Clock::duration limit);
  // Waits for the exit and the end of both streams; kills at the limit.
  [[nodiscard]] Outcome wait(Clock::duration limit);
  void signal(int number) const;
  // -1 once the process has been reaped.
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  Process() = default;
  // Reads what is ready on either stream, waiting at most until deadline.
  void pump(Clock::time_point deadline);
  // Kills and reaps a child still running; the signal that ended it, or 0.
  int kill_and_reap();

  pid_t pid_ = -1;
  Clock::time_point started_{};
  unique_fd out_;
  unique_fd err_;
  std::string out_text_;
  std::string partial_line_;
  std::vector<std::string> lines_;
  std::size_t lines_read_ = 0;
  std::string err_text_;
};

// Starts launch and waits at most limit for its end; a failure to start is
// an unfinished outcome whose err says why.
[[nodiscard]] Outcome run_process(const Launch& launch, Clock::duration limit);

}  // namespace tarnwheel::testing
