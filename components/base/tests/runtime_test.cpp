#include "quon_base/runtime.h"
#include "quon_base/channel.h"
#include "quon_base/clock.h"
#include "quon_base/sync.h"
#include "quon_base/thread.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace channel = quon_base::channel;
namespace clock_ns = quon_base::clock;
namespace runtime = quon_base::runtime;
namespace sync = quon_base::sync;

// Runs tasks on the test thread so that each step is deterministic.
class Loop : public ::testing::Test {
 protected:
  // Coroutine lambdas must outlive their tasks (the frame refers to the closure): tests name them.
  runtime::TaskHandle spawn(asio::awaitable<void> task) {
    tasks_.push_back(runtime::spawn(io_.get_executor(), std::move(task), "test"));
    return tasks_.back();
  }
  // Stops whatever still runs, before the test's locals go away.
  void finish() {
    for (auto& task : tasks_) task.abort();
    settle();
  }
  void settle() {
    while (io_.poll() > 0) {
    }
    io_.restart();
  }
  asio::io_context io_;
  clock_ns::ManualClock clock_;
  std::vector<runtime::TaskHandle> tasks_;
};

TEST_F(Loop, BoundedChannelMakesSendersWaitForRoom) {
  auto [tx, rx] = channel::bounded<int>(2);
  int sent = 0;
  spawn([](channel::Sender<int> tx, int& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      if (!co_await tx.send(i)) co_return;
      ++sent;
    }
  }(tx, sent));
  settle();
  EXPECT_EQ(sent, 2);  // the third send waits
  ASSERT_EQ(rx.try_receive().value(), 0);
  settle();
  EXPECT_EQ(sent, 3);
  std::vector<int> got;
  while (auto item = rx.try_receive()) {
    got.push_back(*item);
    settle();
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(Loop, DroppingTheReceiverFailsWaitingAndLaterSends) {
  auto [tx, rx] = channel::bounded<int>(1);
  std::vector<bool> results;
  spawn([](channel::Sender<int> tx, std::vector<bool>& results) -> asio::awaitable<void> {
    results.push_back(co_await tx.send(1));
    results.push_back(co_await tx.send(2));  // waits: the channel is full
    results.push_back(co_await tx.send(3));
  }(tx, results));
  settle();
  ASSERT_EQ(results, (std::vector<bool>{true}));
  EXPECT_TRUE(tx.is_open());
  { auto gone = std::move(rx); }
  settle();
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(tx.is_open());
  EXPECT_EQ(tx.try_send(4).error(), channel::SendError::Closed);
}

TEST_F(Loop, TheStreamEndsAfterTheLastSenderIsGoneAndTheQueueIsRead) {
  auto [tx, rx] = channel::bounded<std::string>(4);
  std::vector<std::string> got;
  bool ended = false;
  spawn([](channel::Receiver<std::string> rx, std::vector<std::string>& got,
           bool& ended) -> asio::awaitable<void> {
    while (auto item = co_await rx.receive()) got.push_back(*item);
    ended = true;
  }(std::move(rx), got, ended));
  auto second = tx;
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(second.try_send("b"));
  { auto gone = std::move(tx); }
  settle();
  EXPECT_FALSE(ended);  // one sender is still there
  { auto gone = std::move(second); }
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, UnboundedKeepsOrderAndReportsTheEnd) {
  auto [tx, rx] = channel::unbounded<int>();
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.try_send(i));
  { auto gone = std::move(tx); }
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(rx.try_receive().value(), i);
  EXPECT_EQ(rx.try_receive().error(), channel::RecvError::Closed);
}

TEST(Channel, BlockingReceiveTimesOutAndSeesTheEnd) {
  auto [tx, rx] = channel::unbounded<int>();
  auto result = rx.receive_until(std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(result.error(), channel::RecvError::Empty);
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.try_send(7)); });
  EXPECT_EQ(rx.receive_blocking().value(), 7);
  sender.join();
  EXPECT_EQ(rx.receive_blocking().error(), channel::RecvError::Closed);
}

TEST_F(Loop, OneshotDeliversTheReplyOrReportsADroppedSender) {
  auto [reply_tx, reply_rx] = channel::oneshot<int>();
  auto [lost_tx, lost_rx] = channel::oneshot<int>();
  std::optional<std::expected<int, channel::RecvError>> reply, lost;
  spawn([](channel::OneshotReceiver<int> rx, auto& out) -> asio::awaitable<void> {
    out = co_await rx.receive();
  }(std::move(reply_rx), reply));
  spawn([](channel::OneshotReceiver<int> rx, auto& out) -> asio::awaitable<void> {
    out = co_await rx.receive();
  }(std::move(lost_rx), lost));
  settle();
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(std::move(reply_tx).send(42));
  { auto gone = std::move(lost_tx); }
  settle();
  EXPECT_EQ(reply->value(), 42);
  EXPECT_EQ(lost->error(), channel::RecvError::Closed);

  auto [late_tx, late_rx] = channel::oneshot<int>();
  { auto gone = std::move(late_rx); }
  EXPECT_FALSE(std::move(late_tx).send(1));
}

TEST_F(Loop, AsyncMutexIsHeldAcrossWaitsAndHandedOverInOrder) {
  sync::AsyncMutex mutex;
  std::vector<std::string> log;
  auto worker = [&](std::string name, clock_ns::Duration hold) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    log.push_back(name + " in");
    co_await clock_.sleep_for(hold);
    log.push_back(name + " out");
  };
  spawn(worker("a", 2s));
  spawn(worker("b", 1s));
  spawn(worker("c", 1s));
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a in"}));
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  clock_.advance(2s);
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in"}));
  clock_.advance(1s);
  settle();
  clock_.advance(1s);
  settle();
  EXPECT_EQ(log.back(), "c out");
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST_F(Loop, ACancelledLockWaiterPassesTheLockOn) {
  sync::AsyncMutex mutex;
  auto held = mutex.try_lock();
  bool timed_out = false;
  bool second_got_it = false;
  auto first = [&]() -> asio::awaitable<void> {
    auto result = co_await (mutex.lock() || clock_.sleep_for(1s));
    timed_out = result.index() == 1;
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    second_got_it = true;
  };
  spawn(first());
  spawn(second());
  settle();
  clock_.advance(1s);
  settle();
  EXPECT_TRUE(timed_out);
  held.unlock();
  settle();
  EXPECT_TRUE(second_got_it);
}

TEST_F(Loop, SleepsEndInVirtualTimeInDeadlineOrder) {
  std::vector<int> woke;
  auto sleeper = [&](int id, clock_ns::Duration d) -> asio::awaitable<void> {
    co_await clock_.sleep_for(d);
    woke.push_back(id);
  };
  spawn(sleeper(3, 3s));
  spawn(sleeper(1, 1s));
  spawn(sleeper(2, 2s));
  settle();
  EXPECT_EQ(clock_.next_deadline(), clock_.now() + 1s);
  clock_.advance(1999ms);
  settle();
  EXPECT_EQ(woke, (std::vector<int>{1}));
  clock_.advance(5s);
  settle();
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(clock_.next_deadline().has_value());
}

TEST_F(Loop, IntervalTicksAtOnceThenEveryPeriodSkippingMissedTicks) {
  clock_ns::Interval interval(clock_, 100ms);
  const clock_ns::Instant start = clock_.now();
  std::vector<clock_ns::Duration> ticks;
  auto ticker = [&]() -> asio::awaitable<void> {
    for (;;) ticks.push_back(co_await interval.tick() - start);
  };
  spawn(ticker());
  settle();
  EXPECT_EQ(ticks, (std::vector<clock_ns::Duration>{0ms}));
  clock_.advance(100ms);
  settle();
  clock_.advance(350ms);  // 200, 300 and 400 are due: one late tick, then on to 500
  settle();
  clock_.advance(50ms);
  settle();
  EXPECT_EQ(ticks, (std::vector<clock_ns::Duration>{0ms, 100ms, 200ms, 500ms}));
  finish();
}

TEST_F(Loop, ADeadlineOnAReceiveLosesNoMessage) {
  auto [tx, rx] = channel::bounded<int>(8);
  std::vector<int> got;
  int timeouts = 0;
  auto reader = [&](channel::Receiver<int> rx) -> asio::awaitable<void> {
    for (;;) {
      auto result = co_await (rx.receive() || clock_.sleep_for(1s));
      if (result.index() == 1) {
        ++timeouts;
        continue;
      }
      auto item = std::get<0>(std::move(result));
      if (!item) co_return;
      got.push_back(*item);
    }
  };
  spawn(reader(std::move(rx)));
  settle();
  // A message and the deadline become ready in the same turn.
  ASSERT_TRUE(tx.try_send(1));
  clock_.advance(1s);
  settle();
  ASSERT_TRUE(tx.try_send(2));
  clock_.advance(1s);
  settle();
  clock_.advance(1s);
  settle();
  { auto gone = std::move(tx); }
  settle();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_GE(timeouts, 1);
}

TEST_F(Loop, AbortAndTokenStopTasksAtTheirWait) {
  sync::CancellationToken token;
  auto [tx, rx] = channel::unbounded<int>();
  bool token_seen = false;
  auto waiting =
      spawn([](channel::Receiver<int> rx) -> asio::awaitable<void> { co_await rx.receive(); }(std::move(rx)));
  auto watch = [&]() -> asio::awaitable<void> {
    co_await token.cancelled();
    token_seen = true;
  };
  auto watcher = spawn(watch());
  settle();
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  token.cancel();
  settle();
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(watcher.is_finished());
  EXPECT_TRUE(token_seen);
  EXPECT_FALSE(tx.is_open());  // the aborted task dropped its receiver
}

TEST_F(Loop, NotifyKeepsOnePermitAndTheWakerSlotWakesTheRegisteredWaiter) {
  auto notify = std::make_shared<sync::Notify>();
  sync::AtomicWaker slot;
  int wakes = 0;
  auto consumer = [&]() -> asio::awaitable<void> {
    for (;;) {
      slot.register_waker(notify);
      co_await notify->wait();
      ++wakes;
    }
  };
  spawn(consumer());
  settle();
  slot.wake();
  slot.wake();  // nothing registered any more: no second wake
  settle();
  EXPECT_EQ(wakes, 1);
  notify->notify();  // wakes the waiter
  notify->notify();  // leaves a permit
  notify->notify();  // one permit at most: nothing more
  settle();
  EXPECT_EQ(wakes, 3);
  finish();
}

TEST(Runtime, BlockingJobsAndBlockOnCarryResultsAndErrors) {
  runtime::Runtime rt(2, 2);
  auto answer = [&]() -> asio::awaitable<int> {
    co_return co_await runtime::spawn_blocking(rt.blocking_executor(), [] { return 6 * 7; });
  };
  auto failing = [&]() -> asio::awaitable<void> {
    co_await runtime::spawn_blocking(rt.blocking_executor(), [] { throw std::runtime_error("boom"); });
  };
  EXPECT_EQ(runtime::block_on(rt.executor(), answer()), 42);
  EXPECT_THROW(runtime::block_on(rt.executor(), failing()), std::runtime_error);
}

TEST(Thread, FullNameIsKeptAndKernelNameIsCut) {
  EXPECT_EQ(quon_base::thread::kernel_name("audio-capture-startup"), "audio-capture-s");
  EXPECT_EQ(quon_base::thread::kernel_name("short"), "short");
  EXPECT_EQ(quon_base::thread::kernel_name("abcdefghijklmn\xc3\xa9z"), "abcdefghijklmn");
  std::string seen;
  char kernel[32] = {};
  auto started = quon_base::thread::spawn("quon-piece-writer", [&] {
    seen = quon_base::thread::current_name();
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
  });
  ASSERT_TRUE(started.has_value());
  started->join();
  EXPECT_EQ(seen, "quon-piece-writer");
  EXPECT_EQ(std::string(kernel), "quon-piece-writ");
}

}  // namespace
