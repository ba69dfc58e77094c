/*
 * Runs a child program and collects its output. Process::start prepares the arguments, environment
 * and pipes before the fork, because become, on the child's side, may not allocate memory.
 * Afterwards pump is the one place that reads the pipes; read_line and wait call it in loops until
 * they have what they need or their deadline passes. A closed out_ or err_ means that stream has
 * ended, and a pid_ of -1 means there is no child left to signal or reap.
 */
#include "tarnwheel/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace tarnwheel::testing {
namespace {

using namespace std::chrono_literals;

[[nodiscard]] std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Never negative, since poll takes a negative timeout as no limit at all. The cap of one minute
// keeps the value inside an int; callers loop, so longer waits just take several rounds.
[[nodiscard]] int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

constexpr std::string_view listen_pid_prefix = "LISTEN_PID=";

// Writes the decimal pid into `to`, which has room for any; async-signal-safe.
void write_pid(char* to, pid_t pid) {
  // Digits come out last first: 407 is stored as 7, 0, 4 and then copied backwards. The do loop
  // makes sure that 0 still yields one digit.
  char digits[24];
  int count = 0;
  auto value = static_cast<unsigned long>(pid);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *to++ = digits[--count];
  *to = '\0';
}

// Between fork and exec only async-signal-safe calls: the parent may have
// other threads, whose locks the child inherits held. `listen_pid` is the
// value part of the LISTEN_PID entry in envp, when there is one.
[[noreturn]] void become(const Launch& launch, char* const* argv, char* const* envp, int in, int out, int err,
                         pid_t parent, char* listen_pid) {
  // A test killed before its destructors run must not leave its servers
  // behind on their ports: the child goes when the starting thread does.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
  // The signal mask survives exec, so signals blocked in the calling thread would stay blocked in
  // the child.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // Exec resets handlers but keeps ignored signals ignored, so each is set back here. SIGKILL and
  // SIGSTOP refuse the change, which does no harm, so the results aren't checked.
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &defaults, nullptr);
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  if (launch.listener >= 0) {
    // dup2 onto itself leaves close-on-exec set, so it is cleared anyway.
    if (::dup2(launch.listener, 3) < 0 || ::fcntl(3, F_SETFD, 0) != 0) ::_exit(126);
    write_pid(listen_pid, ::getpid());
  }
  ::close_range(launch.listener >= 0 ? 4 : 3, ~0U, 0);
  // Comes after the descriptors are in place, because dup2 fails for a target at or above the
  // limit.
  if (launch.fd_limit) {
    const rlimit limit{*launch.fd_limit, *launch.fd_limit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << (outcome.finished ? "exit status " + std::to_string(outcome.exit_status) : std::string("killed at the limit"))
      << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(outcome.elapsed).count() << " ms\n";
  for (const auto& line : outcome.lines) out << "  stdout: " << line << '\n';
  if (!outcome.err.empty()) out << "  stderr: " << outcome.err << '\n';
  return out;
}

std::expected<Process, std::string> Process::start(const Launch& launch) {
  if (launch.argv.empty()) return std::unexpected("no program to start");
  // Copies, because execve wants pointers to mutable characters and the child writes its pid into
  // the environment.
  std::vector<std::string> args = launch.argv;
  std::vector<std::string> env = launch.env;
  // Room for any pid, filled in by the child.
  if (launch.listener >= 0) env.push_back(std::string(listen_pid_prefix) + std::string(24, '\0'));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Pointers are taken once env is complete; adding an entry later could move the strings and
  // leave these dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of programs started at the same time by other threads. A
  // stray copy of a writing end would hold the stream open after the child is gone.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  unique_fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  unique_fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  const unique_fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return std::unexpected(errno_text("/dev/null", errno));
  unique_fd child_out;
  // With DevFull the pipe stays unused and its reader soon sees the end. With ClosedPipe the
  // reading end is gone before the fork, so the child's first write already fails.
  switch (launch.stdout_to) {
    case Launch::Stdout::Pipe: break;
    case Launch::Stdout::DevFull:
      child_out.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      if (!child_out) return std::unexpected(errno_text("/dev/full", errno));
      break;
    case Launch::Stdout::ClosedPipe: out_read.reset(); break;
  }

  Process process;
  process.started_ = Clock::now();
  // Read before the fork so the child can compare it with its own parent. If the parent died
  // before the death signal was set up, no signal would come.
  const pid_t parent = ::getpid();
  process.pid_ = ::fork();
  if (process.pid_ < 0) return std::unexpected(errno_text("fork", errno));
  if (process.pid_ == 0) {
    // The LISTEN_PID entry was added last, so it is the back one. After the fork the child writes
    // to its own copy of this memory.
    char* listen_pid = launch.listener >= 0 ? env.back().data() + listen_pid_prefix.size() : nullptr;
    become(launch, argv.data(), envp.data(), null_in.get(), child_out ? child_out.get() : out_write.get(),
           err_write.get(), parent, listen_pid);
  }
  // The parent's writing ends close when this function returns. That is needed, because a reader
  // sees the end of a pipe only when no writer is left.
  process.out_ = std::move(out_read);
  process.err_ = std::move(err_read);
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      started_(other.started_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_text_(std::move(other.out_text_)),
      partial_line_(std::move(other.partial_line_)),
      lines_(std::move(other.lines_)),
      lines_read_(other.lines_read_),
      err_text_(std::move(other.err_text_)) {}

// The child held so far is killed and reaped before its pid is overwritten. The self-check keeps
// an object from killing its own child.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    (void)kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    started_ = other.started_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    out_text_ = std::move(other.out_text_);
    partial_line_ = std::move(other.partial_line_);
    lines_ = std::move(other.lines_);
    lines_read_ = other.lines_read_;
    err_text_ = std::move(other.err_text_);
  }
  return *this;
}

Process::~Process() { (void)kill_and_reap(); }

// The guard matters: kill with a pid of -1 would signal every process the caller may signal.
void Process::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

int Process::kill_and_reap() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // An interrupted wait is repeated, since giving up would leave a zombie. A child that had
  // already exited by itself keeps its own status, and the result is then 0.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void Process::pump(Clock::time_point deadline) {
  pollfd fds[2];
  nfds_t count = 0;
  for (auto* fd : {&out_, &err_}) {
    if (*fd) fds[count++] = pollfd{fd->get(), POLLIN, 0};
  }
  if (count == 0) return;
  const int ready = ::poll(fds, count, remaining_ms(deadline));
  // A timeout and an interrupted poll look alike here; the callers check their deadline and try
  // again.
  if (ready <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    // Tests for any event, not just POLLIN, because a hang-up can be reported alone and must lead
    // to the read that finds the end.
    if (fds[i].revents == 0) continue;
    const bool is_out = out_ && fds[i].fd == out_.get();
    char chunk[4096];
    const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error closes the stream just as its end does, so the callers' loops can't spin on it.
    if (n <= 0) {
      if (is_out) {
        if (!partial_line_.empty()) lines_.push_back(std::exchange(partial_line_, {}) + " [no line feed]");
        out_.reset();
      } else {
        err_.reset();
      }
      continue;
    }
    if (!is_out) {
      err_text_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    out_text_.append(chunk, static_cast<std::size_t>(n));
    partial_line_.append(chunk, static_cast<std::size_t>(n));
    // A chunk can end in mid-line: "ab\ncd\ne" yields the lines "ab" and "cd" and keeps "e" until
    // more arrives.
    for (std::size_t end; (end = partial_line_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_line_.substr(0, end));
      partial_line_.erase(0, end + 1);
    }
  }
}

// Lines already collected are handed out first, even with a limit of zero. Standard error is
// drained meanwhile, so a child that writes much there doesn't block on a full pipe.
std::optional<std::string> Process::read_line(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (lines_read_ < lines_.size()) return lines_[lines_read_++];
    if (!out_ || Clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

Outcome Process::wait(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  Outcome outcome;
  while ((out_ || err_) && Clock::now() < deadline) pump(deadline);
  // waitpid has no time limit, so the exit is polled every 5 ms. It is tried at least once even
  // past the deadline, so a child that has exited counts as finished although a descendant still
  // holds its streams open.
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      outcome.finished = true;
      outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      pid_ = -1;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  outcome.elapsed = Clock::now() - started_;
  if (pid_ > 0) outcome.signal = kill_and_reap();
  // Whatever the streams still hold after a kill.
  while ((out_ || err_) && Clock::now() < deadline + 1s) pump(deadline + 1s);
  // Includes lines that read_line has already handed out, since that advances an index and removes
  // nothing.
  outcome.out = out_text_;
  outcome.lines = lines_;
  outcome.err = err_text_;
  return outcome;
}

Outcome run_process(const Launch& launch, Clock::duration limit) {
  auto process = Process::start(launch);
  if (!process) {
    Outcome failed;
    failed.err = process.error();
    return failed;
  }
  return process->wait(limit);
}

}  // namespace tarnwheel::testing
