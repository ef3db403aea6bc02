/*
 * Tests the asynchronous building blocks: channels, locks, signals, cancellation, clocks, the
 * runtime with its blocking pool, and named threads. Tests on the Loop fixture run their
 * coroutines on the test thread against a manual clock. They follow one rhythm: change something,
 * call settle so that every ready task runs to its next wait, then check. Tests of blocking
 * receives, real timers and the pool need real threads or real time, so they use generous upper
 * limits and compare exact results only after a join or a signal.
 */
#include "quon_base/runtime.h"
#include "quon_base/channel.h"
#include "quon_base/clock.h"
#include "quon_base/sync.h"
#include "quon_base/thread.h"

#include <quon_test/eventually.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    // Each handle is also kept here, so finish can stop tasks whose handle the test did not keep.
    tasks_.push_back(runtime::spawn(io_.get_executor(), std::move(task), "test"));
    return tasks_.back();
  }
  // Stops whatever still runs, before the test's locals go away.
  void finish() {
    for (auto& task : tasks_) task.abort();
    // Aborted tasks still need the loop to run before they unwind; this lets them do so while the
    // objects they refer to exist.
    settle();
  }
  // Runs handlers until none is ready, without waiting for anything. Sleeping tasks stay asleep,
  // because their time comes from clock_.
  void settle() {
    while (io_.poll() > 0) {
    }
    // When poll runs out of work the context counts as stopped, and later polls would return at
    // once without this.
    io_.restart();
  }
  asio::io_context io_;
  // Time stands still until a test calls advance, and the woken tasks continue at the next settle.
  clock_ns::ManualClock clock_;
  std::vector<runtime::TaskHandle> tasks_;
};

TEST_F(Loop, BoundedChannelMakesSendersWaitForRoom) {
  auto [tx, rx] = channel::bounded<int>(2);
  int sent = 0;
  // This lambda captures nothing, so it may be a temporary: its parameters are kept in the
  // coroutine frame. The count passed by reference must still outlive the task.
  spawn([](channel::Sender<int> sender, int& count) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      if (!co_await sender.send(i)) co_return;
      ++count;
    }
  }(tx, sent));
  settle();
  EXPECT_EQ(sent, 2);  // the third send waits
  // Taking 0 frees one place, which lets the waiting send of 2 finish. The queue is then 1, 2 and
  // sent is 3.
  ASSERT_EQ(rx.try_receive().value(), 0);
  settle();
  EXPECT_EQ(sent, 3);
  std::vector<int> got;
  while (auto item = rx.try_receive()) {
    got.push_back(*item);
    // Lets the sender refill the freed place before the next try_receive. Without it the loop
    // would read 1 and 2, find the queue empty and stop before 3 and 4.
    settle();
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(Loop, DroppingTheReceiverFailsWaitingAndLaterSends) {
  auto [tx, rx] = channel::bounded<int>(1);
  std::vector<bool> results;
  spawn([](channel::Sender<int> sender, std::vector<bool>& seen) -> asio::awaitable<void> {
    seen.push_back(co_await sender.send(1));
    seen.push_back(co_await sender.send(2));  // waits: the channel is full
    seen.push_back(co_await sender.send(3));
  }(tx, results));
  settle();
  // One result so far: the second send is still suspended, neither failed nor finished.
  ASSERT_EQ(results, (std::vector<bool>{true}));
  EXPECT_TRUE(tx.is_open());
  { auto gone = std::move(rx); }
  settle();
  // The waiting send is woken with false when the receiver goes, and the third fails without
  // waiting. The 1 that was queued had already been reported as sent.
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(tx.is_open());
  EXPECT_EQ(tx.try_send(4).error(), channel::SendError::Closed);
}

TEST_F(Loop, TheStreamEndsAfterTheLastSenderIsGoneAndTheQueueIsRead) {
  auto [tx, rx] = channel::bounded<std::string>(4);
  std::vector<std::string> got;
  bool ended = false;
  // The receiver moves into the coroutine frame, so the task owns the reading side. The loop ends
  // at the first receive that yields no item.
  spawn([](channel::Receiver<std::string> receiver, std::vector<std::string>& received,
           bool& done) -> asio::awaitable<void> {
    while (auto item = co_await receiver.receive()) received.push_back(*item);
    done = true;
  }(std::move(rx), got, ended));
  // Copying a sender adds another one to the same channel; the stream stays open until both are
  // gone.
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
  // Nobody reads meanwhile, so each try_send must succeed without any limit on the queue.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.try_send(i));
  { auto gone = std::move(tx); }
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(rx.try_receive().value(), i);
  // Closed is reported only once the queue has been read out; the items sent before the sender
  // went away are still delivered first.
  EXPECT_EQ(rx.try_receive().error(), channel::RecvError::Closed);
}

TEST(Channel, BlockingReceiveTimesOutAndSeesTheEnd) {
  auto [tx, rx] = channel::unbounded<int>();
  auto result = rx.receive_until(std::chrono::steady_clock::now() + 10ms);
  // Empty means that the time ran out while a sender still existed, and Closed that nothing more
  // can come.
  EXPECT_EQ(result.error(), channel::RecvError::Empty);
  // The thread owns the only sender, so its end also closes the channel, which the last check
  // relies on.
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.try_send(7)); });
  EXPECT_EQ(rx.receive_blocking().value(), 7);
  sender.join();
  EXPECT_EQ(rx.receive_blocking().error(), channel::RecvError::Closed);
}

// A deadline on a manual clock: the wait ends when the test moves the clock, not when system time passes,
// and a message or the end still ends it at once.
TEST(Channel, BlockingReceiveOnAClockEndsWhenThatClockReachesTheDeadline) {
  clock_ns::ManualClock clock;
  auto [tx, rx] = channel::unbounded<int>();
  const auto deadline = clock.now() + std::chrono::seconds(5);
  std::atomic<bool> returned = false;
  // The waiter thread takes the receiver and goes through the three ways a wait can end: deadline,
  // message, closed channel.
  std::thread waiter([&, rx = std::move(rx)]() mutable {
    EXPECT_EQ(rx.receive_until(clock, deadline).error(), channel::RecvError::Empty);
    returned = true;
    EXPECT_EQ(rx.receive_until(clock, clock.now() + std::chrono::seconds(5)).value(), 7);
    EXPECT_EQ(rx.receive_until(clock, clock.now() + std::chrono::seconds(5)).error(),
              channel::RecvError::Closed);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);  // system time passing does not end it
  // 4 of the 5 seconds have passed on this clock, so the wait must go on. The next step reaches
  // the deadline exactly, and that is enough to end it.
  clock.advance(std::chrono::seconds(4));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  clock.advance(std::chrono::seconds(1));
  // From here on the clock no longer moves, so the two remaining waits can end only through the
  // message and the dropped sender.
  ASSERT_TRUE(quon_test::eventually([&] { return returned.load(); }));
  ASSERT_TRUE(tx.try_send(7));
  { auto gone = std::move(tx); }
  waiter.join();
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
  // Sending uses the sender up, hence the move: a oneshot carries at most one value.
  EXPECT_TRUE(std::move(reply_tx).send(42));
  { auto gone = std::move(lost_tx); }
  settle();
  EXPECT_EQ(reply->value(), 42);
  EXPECT_EQ(lost->error(), channel::RecvError::Closed);

  auto [late_tx, late_rx] = channel::oneshot<int>();
  { auto gone = std::move(late_rx); }
  // The result tells the sender that nobody is left to take the value.
  EXPECT_FALSE(std::move(late_tx).send(1));
}

TEST_F(Loop, AsyncMutexIsHeldAcrossWaitsAndHandedOverInOrder) {
  sync::AsyncMutex mutex;
  std::vector<std::string> log;
  auto worker = [&](std::string name, clock_ns::Duration hold) -> asio::awaitable<void> {
    // The guard lives in the coroutine frame, so the lock stays held through the sleep and is
    // released when the worker ends.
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
  // At 2 s worker a leaves and b enters in the same settle, which shows a direct handover in the
  // order of asking.
  clock_.advance(2s);
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in"}));
  // b's second began when it got the lock, so it ends at 3 s, and c's ends at 4 s. The two steps
  // need a settle between them, since c starts its sleep only after b has left.
  clock_.advance(1s);
  settle();
  clock_.advance(1s);
  settle();
  EXPECT_EQ(log.back(), "c out");
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST_F(Loop, ACancelledLockWaiterPassesTheLockOn) {
  sync::AsyncMutex mutex;
  // The test itself holds the lock, so both tasks have to queue, the first one ahead of the
  // second.
  auto held = mutex.try_lock();
  bool timed_out = false;
  bool second_got_it = false;
  auto first = [&]() -> asio::awaitable<void> {
    // The operator cancels the side that loses. Index 1 means that the sleep finished first and
    // the wait for the lock was cancelled.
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
  // The head of the queue has given up by now. The release must go to the second waiter and not be
  // lost on the cancelled one.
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
  // Started out of order on purpose, so that the wake order can come only from the deadlines.
  spawn(sleeper(3, 3s));
  spawn(sleeper(1, 1s));
  spawn(sleeper(2, 2s));
  settle();
  EXPECT_EQ(clock_.next_deadline(), clock_.now() + 1s);
  // One millisecond short of the second deadline, so only the first sleeper may wake.
  clock_.advance(1999ms);
  settle();
  EXPECT_EQ(woke, (std::vector<int>{1}));
  // Both remaining deadlines pass in a single step, and the tasks still wake as 2 and then 3.
  clock_.advance(5s);
  settle();
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(clock_.next_deadline().has_value());
}

// A task waiting for one signal: an alarm, a channel and a token all wake it, none by cancelling a wait.
TEST_F(Loop, OneSignalIsWokenByAnAlarmAChannelAndAToken) {
  auto signal = std::make_shared<sync::Notify>();
  auto [tx, rx] = channel::unbounded<int>();
  sync::CancellationToken token;
  // The receiver, the token and the alarm all notify the same signal, so the task needs one wait
  // and not a choice between three.
  rx.set_waker(signal);
  token.wake_on_cancel(signal);
  auto alarm = clock_.alarm(io_.get_executor(), signal);
  int wakes = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    // A wake does not say where it came from, so the loop looks at the token again after each one.
    while (!token.is_cancelled()) {
      co_await signal->wait();
      ++wakes;
    }
  };
  spawn(waiter());
  settle();
  EXPECT_EQ(wakes, 0);

  alarm->arm(clock_.now() + 1s);
  EXPECT_EQ(clock_.next_deadline(), clock_.now() + 1s);
  alarm->arm(clock_.now() + 2s);  // moved, not added
  EXPECT_EQ(clock_.next_deadline(), clock_.now() + 2s);
  // The clock is now past the first deadline of 1 s but before the moved one of 2 s. A wake here
  // would mean that the old deadline was still set.
  clock_.advance(1500ms);
  settle();
  EXPECT_EQ(wakes, 0);
  clock_.advance(500ms);
  settle();
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(clock_.next_deadline().has_value());

  alarm->arm(clock_.now() + 1s);
  alarm->disarm();
  EXPECT_FALSE(clock_.next_deadline().has_value());
  clock_.advance(5s);
  settle();
  EXPECT_EQ(wakes, 1);

  ASSERT_TRUE(tx.try_send(7).has_value());
  settle();
  EXPECT_EQ(wakes, 2);
  // The wake only announces the message; it is still in the queue for whoever reads it.
  EXPECT_EQ(rx.try_receive().value(), 7);

  token.cancel();
  settle();
  EXPECT_EQ(wakes, 3);
  // The cancel produced the third wake, after which the loop condition ends the task.
  EXPECT_TRUE(tasks_.back().is_finished());
}

TEST(SteadyAlarm, NotifiesAtItsDeadlineAndNotWhenMovedOrTakenBack) {
  asio::io_context io;
  auto signal = std::make_shared<sync::Notify>();
  auto alarm = quon_base::clock::steady()->alarm(io.get_executor(), signal);
  int wakes = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await signal->wait();
      ++wakes;
    }
  };
  auto task = runtime::spawn(io.get_executor(), waiter(), "test");
  // Runs the loop in slices of 10 ms until the count is reached, for about 10 s at most, so a
  // missing wake fails the test and does not hang it.
  const auto run_until = [&](int count) {
    for (int i = 0; i < 1000 && wakes < count; ++i) io.run_for(10ms);
  };
  alarm->arm(std::chrono::steady_clock::now() + 10min);
  alarm->arm(std::chrono::steady_clock::now() + 10ms);  // moved: the first wait ends without a wake
  run_until(1);
  EXPECT_EQ(wakes, 1);
  // The alarm taken back would be due at 10 ms and the last one at 50 ms. If the first still rang,
  // the count would end at 3.
  alarm->arm(std::chrono::steady_clock::now() + 10ms);
  alarm->disarm();
  alarm->arm(std::chrono::steady_clock::now() + 50ms);
  run_until(2);
  io.run_for(100ms);
  EXPECT_EQ(wakes, 2);  // the alarm taken back never rang
  task.abort();
  // The aborted task needs one more run of the loop to unwind while wakes and signal still exist.
  io.restart();
  io.poll();
}

TEST_F(Loop, IntervalTicksAtOnceThenEveryPeriodSkippingMissedTicks) {
  clock_ns::Interval interval(clock_, 100ms);
  const clock_ns::Instant start = clock_.now();
  std::vector<clock_ns::Duration> ticks;
  auto ticker = [&]() -> asio::awaitable<void> {
    // tick returns the time a tick was due, not the time the task woke. The late tick is recorded
    // as 200ms although the clock stands at 450ms by then.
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
  // The ticker never ends by itself and refers to interval and ticks, so it is stopped before they
  // go away.
  finish();
}

TEST_F(Loop, ADeadlineOnAReceiveLosesNoMessage) {
  auto [tx, rx] = channel::bounded<int>(8);
  std::vector<int> got;
  int timeouts = 0;
  auto reader = [&](channel::Receiver<int> receiver) -> asio::awaitable<void> {
    for (;;) {
      // The dangerous case is a receive cancelled just as a message arrives: the message must then
      // stay in the channel for the next round.
      auto result = co_await (receiver.receive() || clock_.sleep_for(1s));
      if (result.index() == 1) {
        ++timeouts;
        continue;
      }
      auto item = std::get<0>(std::move(result));
      // No item means that the channel is closed, and this is the reader's only way out of the
      // loop.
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
  // Nothing was sent before this step, so here the deadline must win, which gives at least one
  // timeout.
  clock_.advance(1s);
  settle();
  { auto gone = std::move(tx); }
  settle();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // Left open on purpose: when a message and the deadline are ready together either may win, and
  // only the messages received are fixed.
  EXPECT_GE(timeouts, 1);
}

TEST_F(Loop, AbortAndTokenStopTasksAtTheirWait) {
  sync::CancellationToken token;
  auto [tx, rx] = channel::unbounded<int>();
  bool token_seen = false;
  // The frame owns the receiver, so ending the task also closes the channel, as the last check
  // shows.
  auto waiting = spawn([](channel::Receiver<int> receiver) -> asio::awaitable<void> {
    co_await receiver.receive();
  }(std::move(rx)));
  auto watch = [&]() -> asio::awaitable<void> {
    co_await token.cancelled();
    token_seen = true;
  };
  auto watcher = spawn(watch());
  settle();
  EXPECT_FALSE(waiting.is_finished());
  // An abort stops the task from outside at its wait, while the token lets the watcher go on and
  // finish its own code.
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
      // A wake uses up the registration, so the consumer registers again before each wait.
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
  // The three calls come before the consumer runs again. The first serves the waiting task, the
  // second is stored and the third merges with it, so the count goes from 1 to 3 and not to 4.
  notify->notify();  // wakes the waiter
  notify->notify();  // leaves a permit
  notify->notify();  // one permit at most: nothing more
  settle();
  EXPECT_EQ(wakes, 3);
  finish();
}

TEST(Runtime, BlockingJobsAndBlockOnCarryResultsAndErrors) {
  runtime::Runtime rt(2, 2);
  // Named closures, because the coroutines refer to rt through them until block_on returns.
  auto answer = [&]() -> asio::awaitable<int> {
    co_return co_await runtime::spawn_blocking(rt.blocking_executor(), [] { return 6 * 7; });
  };
  auto failing = [&]() -> asio::awaitable<void> {
    co_await runtime::spawn_blocking(rt.blocking_executor(), [] { throw std::runtime_error("boom"); });
  };
  EXPECT_EQ(runtime::block_on(rt.executor(), answer()), 42);
  // The exception thrown on a pool thread comes out of the co_await, ends the coroutine and is
  // thrown again by block_on on the test thread.
  EXPECT_THROW(runtime::block_on(rt.executor(), failing()), std::runtime_error);
}

// Waits up to 20 s for `condition` (a guard against hanging, not a timing assertion).
template <typename Condition>
bool within_20s(Condition condition) {
  // 2000 rounds of 10 ms make the 20 s, and the loop stops as soon as the condition holds. It is
  // evaluated once more afterwards, so it has to be free of side effects.
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// Four jobs that can only finish together need four threads at once; with a largest size of four, a
// fifth waits for one of them. Idle threads beyond the first then end.
TEST(Runtime, TheBlockingPoolGrowsForABurstAndShrinksBackWhenIdle) {
  // The pool may grow to 4 threads, and an idle one beyond the first ends after 50 ms.
  runtime::Runtime rt(1, 4, 50ms);
  EXPECT_EQ(rt.blocking_threads(), 1u);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int finished = 0;
  bool fifth_ran = false;
  auto together = [&]() -> asio::awaitable<void> {
    co_await runtime::spawn_blocking(rt.blocking_executor(), [&] {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      // The wait releases the mutex, so the next job can enter and count itself. inside never goes
      // down, so the condition stays true for jobs that wake late.
      changed.wait_for(lock, 20s, [&] { return inside == 4; });
      ++finished;
    });
  };
  auto fifth = [&]() -> asio::awaitable<void> {
    co_await runtime::spawn_blocking(rt.blocking_executor(), [&] {
      std::lock_guard lock(mutex);
      fifth_ran = true;
    });
  };
  std::vector<runtime::TaskHandle> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(runtime::spawn(rt.executor(), together(), "together"));
  {
    std::unique_lock lock(mutex);
    // Proves that four jobs were inside together: each holds its pool thread until the fourth
    // arrives.
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inside == 4; }));
  }
  EXPECT_EQ(rt.blocking_threads(), 4u);
  tasks.push_back(runtime::spawn(rt.executor(), fifth(), "fifth"));
  // Joining first makes it possible to read finished and fifth_ran below without taking the mutex.
  for (const auto& task : tasks) task.join_blocking();
  EXPECT_EQ(finished, 4);
  EXPECT_TRUE(fifth_ran);
  EXPECT_LE(rt.blocking_threads(), 4u);
  EXPECT_TRUE(within_20s([&] { return rt.blocking_threads() == 1; }));
  // The one left still serves, and the pool grows again.
  EXPECT_EQ(runtime::block_on(rt.executor(),
                              [&]() -> asio::awaitable<int> {
                                // The closure may be a temporary here, since block_on returns
                                // before the full expression ends.
                                co_return co_await runtime::spawn_blocking(rt.blocking_executor(),
                                                                           [] { return 7; });
                              }()),
            7);
}

TEST(Thread, FullNameIsKeptAndKernelNameIsCut) {
  // Linux keeps at most 15 bytes of a thread name plus the closing NUL, and "audio-capture-s" is
  // exactly 15.
  EXPECT_EQ(quon_base::thread::kernel_name("audio-capture-startup"), "audio-capture-s");
  EXPECT_EQ(quon_base::thread::kernel_name("short"), "short");
  // The two-byte é would take bytes 15 and 16. It is dropped whole, leaving 14 bytes, because
  // cutting at 15 would leave half a character.
  EXPECT_EQ(quon_base::thread::kernel_name("abcdefghijklmn\xc3\xa9z"), "abcdefghijklmn");
  std::string seen;
  char kernel[32] = {};
  auto started = quon_base::thread::spawn("quon-piece-writer", [&] {
    seen = quon_base::thread::current_name();
    // Asks the kernel for its copy, which is the shortened one, while current_name above returns
    // the full name.
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
  });
  ASSERT_TRUE(started.has_value());
  // The thread writes seen and kernel without a lock, so they may be read only after the join.
  started->join();
  EXPECT_EQ(seen, "quon-piece-writer");
  EXPECT_EQ(std::string(kernel), "quon-piece-writ");
}

}  // namespace
