// Many threads through the channels at once; run under ThreadSanitizer too.
#include "quon_base/channel.h"
#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_base/sync.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace channel = quon_base::channel;
namespace runtime = quon_base::runtime;

struct Item {
  int producer;
  int seq;
};

constexpr int kProducers = 4;
constexpr int kPerProducer = 5'000;

// Every item arrives once and in its producer's order, although the consumer races each receive against a
// short deadline (so receives are cancelled all the time) and the channel is nearly always full.
TEST(ChannelStress, BoundedChannelUnderContentionLosesAndReordersNothing) {
  runtime::Runtime rt(4, 1);
  auto [tx, rx] = channel::bounded<Item>(8);
  auto clock = quon_base::clock::steady();

  std::vector<runtime::TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(runtime::spawn(
        rt.executor(), [](channel::Sender<Item> sender, int producer) -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            if (!co_await sender.send(Item{producer, i})) co_return;
          }
        }(tx, p)));
  }
  { auto gone = std::move(tx); }

  auto consume = [](channel::Receiver<Item> receiver, std::shared_ptr<quon_base::clock::Clock> timer,
                    std::vector<int>& next, int& timeouts) -> asio::awaitable<void> {
    for (;;) {
      auto result = co_await (receiver.receive() || timer->sleep_for(20us));
      if (result.index() == 1) {
        ++timeouts;
        continue;
      }
      auto item = std::get<0>(std::move(result));
      if (!item) co_return;
      EXPECT_EQ(item->seq, next[item->producer]) << "producer " << item->producer;
      next[item->producer] = item->seq + 1;
    }
  };
  std::vector<int> next(kProducers, 0);
  int timeouts = 0;
  runtime::block_on(rt.executor(), consume(std::move(rx), clock, next, timeouts));
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  for (auto& producer : producers) producer.join_blocking();
}

// Plain threads on an unbounded channel with a blocking receiver, and one-shot replies back.
TEST(ChannelStress, ThreadsWithUnboundedChannelsAndOneshotReplies) {
  using Reply = channel::OneshotSender<int>;
  struct Request {
    int value;
    Reply reply;
  };
  auto [tx, rx] = channel::unbounded<Request>();
  std::thread server([rx = std::move(rx)]() mutable {
    while (auto request = rx.receive_blocking()) std::move(request->reply).send(request->value * 2);
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([tx = tx, c] {
      for (int i = 0; i < 5'000; ++i) {
        auto [reply_tx, reply_rx] = channel::oneshot<int>();
        ASSERT_TRUE(tx.try_send(Request{c * 10'000 + i, std::move(reply_tx)}));
        ASSERT_EQ(reply_rx.receive_blocking().value(), 2 * (c * 10'000 + i));
      }
    });
  }
  for (auto& client : clients) client.join();
  { auto gone = std::move(tx); }
  server.join();
}

// Lock hand-over between many tasks on many threads: the counter is only touched under the lock.
TEST(ChannelStress, AsyncMutexSerialisesTasksOnAPool) {
  runtime::Runtime rt(4, 1);
  quon_base::sync::AsyncMutex mutex;
  long counter = 0;
  auto add = [](quon_base::sync::AsyncMutex& exclusive, long& total) -> asio::awaitable<void> {
    for (int i = 0; i < 2'000; ++i) {
      auto guard = co_await exclusive.lock();
      long seen = total;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield while holding it
      total = seen + 1;
    }
  };
  std::vector<runtime::TaskHandle> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(runtime::spawn(rt.executor(), add(mutex, counter)));
  for (auto& task : tasks) task.join_blocking();
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.owns_lock());
  EXPECT_EQ(counter, 8 * 2'000);
}

}  // namespace
