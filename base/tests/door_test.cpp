// Posting into a loop that its owner closes and destroys while another
// thread keeps posting, and answers given from another thread: in time,
// never, and after the waiter and its loop have gone.
#include "tarnwheel/door.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarnwheel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Door, NothingPostedAfterCloseRunsOrOutlivesTheCall) {
  auto io = std::make_unique<asio::io_context>(1);
  auto work = asio::make_work_guard(*io);
  Door door(io->get_executor());
  int ran = 0;  // this thread's alone: the loop runs here
  std::atomic<int> posted{0};
  std::thread poster([&] {
    while (door.post([&ran] { ++ran; })) posted.fetch_add(1);
  });
  while (posted.load() < 1000) io->poll();
  door.close();
  io->poll();
  work.reset();
  // The poster may still be trying while the loop goes.
  io.reset();
  poster.join();
  EXPECT_EQ(ran, posted.load());

  const auto held = std::make_shared<int>();
  EXPECT_FALSE(door.post([held, &ran] { ++ran; }));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ran, posted.load());
}

using Payload = std::shared_ptr<int>;

struct Waited {
  std::expected<Payload, NoAnswer> outcome;
  std::thread::id resumed_on;
};

template <class Ask>
asio::awaitable<Waited> wait_for(Ask ask, std::chrono::milliseconds limit) {
  auto outcome = co_await await_answer<Payload>(ask, limit);
  co_return Waited{std::move(outcome), std::this_thread::get_id()};
}

TEST(Answer, ReachesTheWaiterOnItsOwnLoopOrIsDroppedByTheGiver) {
  enum class Giver { Gives, LetsGo, GivesAfterTheWaiterIsGone };
  struct Case {
    const char* name;
    Giver giver;
    std::chrono::milliseconds limit;
    std::optional<NoAnswer> expected;  // nullopt: the payload arrives
  };
  const Case cases[] = {
      {"given from another thread", Giver::Gives, 10s, std::nullopt},
      {"let go of ungiven", Giver::LetsGo, 10s, NoAnswer::Dropped},
      {"given once the waiter and its loop are gone", Giver::GivesAfterTheWaiterIsGone, 20ms, NoAnswer::Late},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = std::make_shared<int>(7);
    std::binary_semaphore waiter_gone(0);
    std::thread giver;
    auto hand_over = [&](Answer<Payload> answer) {
      giver = std::thread([&c, &payload, &waiter_gone, answer = std::move(answer)]() mutable {
        if (c.giver == Giver::GivesAfterTheWaiterIsGone) waiter_gone.acquire();
        if (c.giver != Giver::LetsGo) answer.give(payload);
      });
    };
    std::optional<Waited> waited;
    {
      asio::io_context io;
      auto result = asio::co_spawn(io, wait_for(hand_over, c.limit), asio::use_future);
      io.run();
      waited = result.get();
    }
    waiter_gone.release();
    giver.join();

    EXPECT_EQ(waited->resumed_on, std::this_thread::get_id());
    if (c.expected) {
      ASSERT_FALSE(waited->outcome);
      EXPECT_EQ(waited->outcome.error(), *c.expected);
    } else {
      ASSERT_TRUE(waited->outcome);
      EXPECT_EQ(*waited->outcome, payload);
    }
    // No copy of the answer is left anywhere, least of all in a gone loop.
    waited.reset();
    EXPECT_EQ(payload.use_count(), 1);
  }
}

}  // namespace
}  // namespace tarnwheel::async
