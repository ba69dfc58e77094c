// The writer is given a pipe, so the test reads exactly what standard error
// would have received.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access_log.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace tarnwheel_router {
namespace {

struct Pipe {
  tarnwheel::unique_fd read_end;
  tarnwheel::unique_fd write_end;
  Pipe() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// Everything until the write end is closed.
std::string drain(int fd) {
  std::string all;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) return all;
    all.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

std::string line_text(std::size_t thread, int index) {
  return "{\"thread\":" + std::to_string(thread) + ",\"line\":" + std::to_string(index) + "}";
}

TEST(AccessLogWriter, LinesFromManyThreadsArriveWholeAndInOrderPerThread) {
  constexpr std::size_t threads = 4;
  constexpr int per_thread = 300;  // about 25 KiB: the pipe never fills
  Pipe pipe;
  {
    AccessLogWriter writer(pipe.write_end.get());
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < threads; ++t) {
      writers.emplace_back([&writer, t] {
        for (int i = 0; i < per_thread; ++i) writer.write(tarnwheel::SecretBuffer(line_text(t, i)));
      });
    }
    for (auto& thread : writers) thread.join();
  }  // waits for the queue to be written
  pipe.write_end.reset();
  const std::string all = drain(pipe.read_end.get());

  std::array<int, threads> next{};
  std::size_t start = 0;
  int lines = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its line feed";
    const std::string line = all.substr(start, end - start);
    bool matched = false;
    for (std::size_t t = 0; t < threads && !matched; ++t) {
      if (next[t] < per_thread && line == line_text(t, next[t])) {
        ++next[t];
        matched = true;
      }
    }
    ASSERT_TRUE(matched) << "unexpected or out-of-order line: " << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<int>(threads) * per_thread);
}

// Lines are gathered before a write, but a lone line must still go out while
// the writer lives, and so must one sent after the writer went idle again.
TEST(AccessLogWriter, ALoneLineIsWrittenWithoutMoreLinesOrTheEnd) {
  Pipe pipe;
  AccessLogWriter writer(pipe.write_end.get());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string expected = line_text(0, i) + "\n";
    writer.write(tarnwheel::SecretBuffer(line_text(0, i)));
    pollfd readable{pipe.read_end.get(), POLLIN, 0};
    // A guard against hanging, not a measure of speed.
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the line was held back";
    std::string got(expected.size(), '\0');
    ASSERT_EQ(::read(pipe.read_end.get(), got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, expected);
  }
}

// With nobody reading, the writer blocks on the full pipe and the queue
// fills: later lines are dropped, and queueing them never waits.
TEST(AccessLogWriter, AFullQueueDropsLinesInsteadOfWaiting) {
  constexpr std::size_t capacity = 3;
  constexpr int sent = 50;
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (::write(pipe.write_end.get(), filler.data(), filler.size()) > 0) {
  }
  // A write of up to 4096 bytes needs room for all of it: fill the last bytes one by one.
  while (::write(pipe.write_end.get(), filler.data(), 1) > 0) {
  }
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, 0), 0);

  std::string all;
  std::thread reader;
  {
    AccessLogWriter writer(pipe.write_end.get(), capacity);
    for (int i = 0; i < sent; ++i) writer.write(tarnwheel::SecretBuffer(line_text(0, i)));
    reader = std::thread([&] { all = drain(pipe.read_end.get()); });
  }  // the reader frees the writer, which writes what it kept
  pipe.write_end.reset();
  reader.join();

  const std::size_t first = all.find_first_not_of('x');
  ASSERT_NE(first, std::string::npos) << "no line arrived";
  const std::string lines = all.substr(first);
  int arrived = 0;
  int next = 0;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its line feed";
    // Each line whole and in the order queued; dropped ones leave gaps.
    const std::string line = lines.substr(start, end - start);
    while (next < sent && line != line_text(0, next)) ++next;
    ASSERT_LT(next, sent) << "unexpected or out-of-order line: " << line;
    ++next;
    ++arrived;
    start = end + 1;
  }
  // One batch taken by the blocked writer and at most a full queue behind it.
  EXPECT_GE(arrived, 1);
  EXPECT_LE(arrived, static_cast<int>(2 * capacity));
}

}  // namespace
}  // namespace tarnwheel_router
