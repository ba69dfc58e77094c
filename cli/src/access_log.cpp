#include "access_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "router_contract/redaction.hpp"

namespace tarnwheel_router {

struct AccessLogWriter::Shared {
  int fd = 2;
  std::size_t capacity = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<tarnwheel::SecretBuffer> lines;
  std::size_t queued_bytes = 0;
  bool idle = false;      // the writer waits for a first line and must be woken for it
  bool writing = false;
  bool draining = false;  // the writer is to write what it has without gathering more
  bool stopping = false;
};

namespace {

constexpr std::size_t max_batch = 64 * 1024;
// How long the writer lets lines gather after the first one before writing
// them together. Waking it for every line cost a wake-up, a context switch
// and a write per request at one connection; a line seen 10 ms later is no
// loss to anyone reading the log.
constexpr auto gather = std::chrono::milliseconds(10);

// Whole lines under the standard-error lock, so nothing else this process
// writes there can land inside one. A failed write drops the rest of the batch.
void write_line(int fd, const tarnwheel::SecretBuffer& line) {
  ::flockfile(stderr);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::funlockfile(stderr);
}

void run_writer(const std::shared_ptr<AccessLogWriter::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->idle = shared->lines.empty();
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->lines.empty(); });
    shared->idle = false;
    if (shared->lines.empty()) return;  // stopping and nothing left
    (void)shared->wake.wait_for(lock, gather, [&] {
      return shared->stopping || shared->draining || shared->queued_bytes >= max_batch;
    });
    // Every line waiting goes out in one write: under load this spares a
    // wake-up and a system call per line.
    tarnwheel::SecretBuffer batch = std::move(shared->lines.front());
    shared->lines.pop_front();
    while (!shared->lines.empty() && batch.size() + shared->lines.front().size() <= max_batch) {
      batch.append(shared->lines.front().view());
      shared->lines.pop_front();
    }
    shared->queued_bytes -= batch.size();  // the batch is made of queued lines only
    shared->writing = true;
    lock.unlock();
    write_line(shared->fd, batch);
    batch.clear();
    lock.lock();
    shared->writing = false;
    if (shared->lines.empty()) shared->drained.notify_all();
  }
}

// Drops the line when the writer is behind by capacity lines.
void enqueue(AccessLogWriter::Shared& shared, tarnwheel::SecretBuffer line) {
  line.append("\n");
  bool wake = false;
  {
    const std::lock_guard lock(shared.mutex);
    if (shared.stopping || shared.lines.size() >= shared.capacity) return;
    shared.queued_bytes += line.size();
    shared.lines.push_back(std::move(line));
    // Woken only to start gathering or when a batch is full, not per line.
    wake = shared.idle || shared.queued_bytes >= max_batch;
    shared.idle = false;
  }
  if (wake) shared.wake.notify_one();
}

}  // namespace

AccessLogWriter::AccessLogWriter(int fd, std::size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  shared_->capacity = capacity;
  std::thread(run_writer, shared_).detach();
}

AccessLogWriter::~AccessLogWriter() {
  std::unique_lock lock(shared_->mutex);
  shared_->draining = true;
  shared_->wake.notify_all();
  (void)shared_->drained.wait_for(lock, std::chrono::seconds(1),
                                  [&] { return shared_->lines.empty() && !shared_->writing; });
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void AccessLogWriter::write(tarnwheel::SecretBuffer line) { enqueue(*shared_, std::move(line)); }

router_core::proxy::AccessLog AccessLogWriter::sink() {
  return [shared = shared_](router_core::proxy::ProxyLog event) {
    auto* access = std::get_if<router_core::proxy::Access>(&event);
    if (access == nullptr) return;
    enqueue(*shared, access->to_json());
  };
}

}  // namespace tarnwheel_router
