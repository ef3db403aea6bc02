#include "quon_audio_actual/capture/recovery.h"

#include "quon_audio_actual/kept_threads.h"
#include "quon_base/log.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quon_audio_actual::capture::recovery {

using namespace asio::experimental::awaitable_operators;
using quon_audio::SourceCommand;
using quon_audio::SourceEvent;
namespace event = quon_audio::source_event;
using quon_base::clock::Instant;

namespace {

constexpr std::string_view kTarget = "quon_audio_actual::capture::recovery";

// Clears a source's start-up flag when the opener returns or unwinds.
struct GateRelease {
  std::atomic<bool>& flag;
  ~GateRelease() { flag.store(false, std::memory_order_release); }
};

enum class Next { Start, BackOff, Wait, End };

class Supervisor {
 public:
  Supervisor(SourceKind source, std::shared_ptr<const SourceOpener> opener, std::optional<std::string> device,
             quon_base::channel::Receiver<SourceCommand> commands,
             quon_base::channel::Sender<SourceEvent> events, quon_base::sync::CancellationToken token,
             Environment environment, std::shared_ptr<DeviceChanges> changes,
             std::shared_ptr<const Finish> finish)
      : source_(source),
        opener_(std::move(opener)),
        device_(std::move(device)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        token_(std::move(token)),
        env_(std::move(environment)),
        clock_(*env_.clock),
        changes_(changes ? std::move(changes) : std::make_shared<DeviceChanges>()),
        finish_(std::move(finish)) {}

  asio::awaitable<void> run() {
    // Everything the supervisor waits for notifies one signal; it looks at each source without waiting,
    // then waits for the signal alone. Nothing is raced, so no losing side ends by throwing.
    alarm_ = clock_.alarm(co_await asio::this_coro::executor, wake_);
    token_.wake_on_cancel(wake_);
    if (finish_) finish_->asked().wake_on_cancel(wake_);
    commands_.set_waker(wake_);
    changes_->set_waker(wake_);
    Next next = Next::Start;
    while (next != Next::End) {
      switch (next) {
        case Next::Start:
          next = co_await attempt();
          break;
        case Next::BackOff:
          next = co_await back_off();
          break;
        case Next::Wait:
          next = co_await wait_for_command();
          break;
        case Next::End:
          break;
      }
    }
    alarm_.reset();
  }

 private:
  // The recording's stop was asked: a source that is not running has nothing more to deliver.
  bool finishing() const { return finish_ && finish_->requested(); }
  bool over() const { return token_.is_cancelled() || finishing(); }

  CaptureError reason(std::string text) const {
    return CaptureError::initialization_failed(source_, std::move(text));
  }

  // Waits for the wake-up signal, or until `due` when one is given.
  asio::awaitable<void> sleep(std::optional<Instant> due) {
    if (due) {
      alarm_->arm(*due);
    } else {
      alarm_->disarm();
    }
    co_await wake_->wait();
  }

  // A queued command (nullopt when none), or End when every command sender is gone.
  std::expected<std::optional<SourceCommand>, Next> next_command() {
    auto command = commands_.try_receive();
    if (command) return std::optional<SourceCommand>(std::move(*command));
    if (command.error() == quon_base::channel::RecvError::Closed) return std::unexpected(Next::End);
    return std::nullopt;
  }

  // Sends to the joiner; false when the capture is cancelled or the joiner is gone. Only a full channel
  // (the joiner behind) makes it wait, racing the token. After a send it lets the other tasks run, so the
  // partner's events reach the joiner in turn with this source's, not after a burst of them.
  // (Events are built outside co_await expressions: GCC 12 destroys braced temporaries there twice.)
  asio::awaitable<bool> send(SourceEvent event) {
    if (token_.is_cancelled()) co_return false;
    auto queued = events_.try_send_keep(event);
    if (queued) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return true;
    }
    if (queued.error() == quon_base::channel::SendError::Closed) co_return false;
    auto result = co_await (events_.send(std::move(event)) || token_.cancelled());
    co_return result.index() == 0 && std::get<0>(result);
  }

  asio::awaitable<bool> send_failed(CaptureError error) {
    SourceEvent event = event::Failed{source_, std::move(error)};
    const bool sent = co_await send(std::move(event));
    co_return sent;
  }

  void accept(const SourceCommand& command) {
    device_ = command.device;
    failures_ = 0;
    avoid_.clear();
  }

  // Waits for the start-up thread's reply, until `deadline` when one is given; nullopt when the capture is
  // cancelled or the deadline passes first.
  asio::awaitable<std::optional<std::expected<OpenResult, quon_base::channel::RecvError>>> reply_of(
      quon_base::channel::OneshotReceiver<OpenResult>& reply_rx, std::optional<Instant> deadline) {
    reply_rx.set_waker(wake_);
    for (;;) {
      if (over()) co_return std::nullopt;
      auto reply = reply_rx.try_receive();
      if (reply) co_return std::move(reply);
      if (reply.error() == quon_base::channel::RecvError::Closed) co_return std::move(reply);
      if (deadline && clock_.now() >= *deadline) co_return std::nullopt;
      co_await sleep(deadline);
    }
  }

  // A start attempt; continues into Running when the source opens.
  asio::awaitable<Next> attempt() {
    changes_seen_ = changes_->count();
    auto [reply_tx, reply_rx] = quon_base::channel::oneshot<OpenResult>();
    std::move_only_function<void()> body = [device = device_, avoid = avoid_, token = token_,
                                            source = source_, opener = opener_, reply = std::move(reply_tx),
                                            gate = env_.gate]() mutable {
      run_startup(std::move(device), std::move(avoid), std::move(token), source, std::move(opener),
                  std::move(reply), *gate);
    };
    auto spawned = env_.spawn_startup ? env_.spawn_startup(std::move(body))
                                      : startup_threads_.spawn("audio-capture-startup", std::move(body));
    if (!spawned) {
      // The reply sender went with the unstarted thread: the wait below sees a closed channel.
      quon_base::log::error(
          kTarget, "capture_worker_start_failed",
          {{"channel", std::string(quon_audio::debug_text(source_))}, {"error", spawned.error()}});
    }

    const Instant deadline = clock_.now() + kStartupDeadline;
    auto outcome = co_await reply_of(reply_rx, deadline);
    if (over()) co_return Next::End;
    if (!outcome) {
      if (!co_await send_failed(reason("audio startup timed out"))) co_return Next::End;
      // Wait for the late reply so that at most one start-up thread runs; it is dropped at once.
      auto late = co_await reply_of(reply_rx, std::nullopt);
      if (!late) co_return Next::End;
      co_return Next::BackOff;
    }
    auto reply = std::move(*outcome);
    if (!reply) {
      if (!co_await send_failed(reason("channel closed"))) co_return Next::End;
      co_return Next::BackOff;
    }
    if (!*reply) {
      if (!co_await send_failed(std::move(reply->error()))) co_return Next::End;
      co_return Next::BackOff;
    }
    const Next next = co_await running(std::move(**reply));
    co_return next;
  }

  bool restart_wanted(const SourceCommand& command, bool delivered) const {
    if (!delivered || command.force) return true;
    return source_ == SourceKind::Mic && command.device != device_;
  }

  // A running stream stalled, ended or failed: its device is avoided next time and the stream dropped.
  CaptureError drop_failed(OpenedSource& opened, std::string why) {
    if (opened.device) avoid_.push_back(*opened.device);
    opened.stream.reset();
    return reason(std::move(why));
  }

  asio::awaitable<Next> running(OpenedSource opened) {
    std::optional<Instant> first_chunk;
    Instant last_frame = clock_.now();
    bool finish_asked = false;
    if (!co_await send(event::Opened{source_})) co_return Next::End;

    for (;;) {
      if (token_.is_cancelled()) co_return Next::End;
      if (finishing() && !finish_asked) {
        // The stream delivers what it captured up to the stop, then ends; the stop's own deadline bounds
        // the wait, so the watchdog no longer counts.
        finish_asked = true;
        opened.stream->finish(finish_->at());
      }
      // An item that is ready wins over the watchdog: a long wait for room in the joiner's channel must not
      // make a delivering source look stalled.
      std::optional<async_ring::Item> item = async_ring::ready_item(opened.stream->next_chunk(wake_));
      if (!item) {
        auto command = next_command();
        if (!command) co_return command.error();
        if (*command) {
          if (!restart_wanted(**command, first_chunk.has_value())) continue;
          accept(**command);
          opened.stream.reset();
          if (!co_await send_failed(reason("retry requested"))) co_return Next::End;
          co_return Next::Start;
        }
        const Instant now = clock_.now();
        const Instant stall = last_frame + kStallDeadline;
        if (now >= stall && !finish_asked) {
          CaptureError error = drop_failed(opened, "audio stream stopped delivering frames");
          const bool sent = co_await send_failed(std::move(error));
          co_return sent ? Next::BackOff : Next::End;
        }
        std::optional<Instant> due;
        if (!finish_asked) due = stall;
        if (auto again = opened.stream->look_again_after())
          due = due ? std::min(*due, now + *again) : now + *again;
        co_await sleep(due);
        continue;
      }

      if (item->index() == 2 && finish_asked) co_return Next::End;  // all of it is delivered
      if (item->index() != 0) {
        CaptureError error = drop_failed(
            opened, item->index() == 1 ? std::get<1>(*item).fmt() : std::string("audio stream ended"));
        const bool sent = co_await send_failed(std::move(error));
        co_return sent && !finish_asked ? Next::BackOff : Next::End;
      }

      const Instant now = clock_.now();
      last_frame = now;
      if (!first_chunk) {
        first_chunk = now;
        SourceEvent ready = event::Ready{source_, opened.device};
        if (!co_await send(std::move(ready))) co_return Next::End;
      }
      if (now - *first_chunk >= kHealthyAfter) {
        failures_ = 0;
        avoid_.clear();
      }
      SourceEvent chunk = event::Chunk{source_, std::get<0>(std::move(*item))};
      if (!co_await send(std::move(chunk))) co_return Next::End;
      // The stall is measured from here, so time spent waiting for room above does not count.
      last_frame = clock_.now();
    }
  }

  asio::awaitable<Next> back_off() {
    if (failures_ > 2) {
      ++failures_;
      co_return Next::Wait;
    }
    const auto delay = kBackOff[failures_];
    ++failures_;
    const Instant due = clock_.now() + delay;
    for (;;) {
      if (over()) co_return Next::End;
      auto command = next_command();
      if (!command) co_return command.error();
      if (*command) {
        accept(**command);
        co_return Next::Start;
      }
      if (clock_.now() >= due) co_return Next::Start;
      co_await sleep(due);
    }
  }

  // Retrying a broken device on a timer would only hammer it: from here on only a command or a device
  // change made after the last attempt began starts the source again. Its last Failed event stands as its
  // state meanwhile.
  asio::awaitable<Next> wait_for_command() {
    const std::string channel(quon_audio::debug_text(source_));
    quon_base::log::warn(kTarget, "capture_source_waiting", {{"channel", channel}});
    for (;;) {
      if (over()) co_return Next::End;
      if (changes_->count() != changes_seen_) {
        quon_base::log::info(kTarget, "capture_source_restart_on_device_change", {{"channel", channel}});
        failures_ = 0;
        avoid_.clear();
        co_return Next::Start;
      }
      auto command = next_command();
      if (!command) co_return command.error();
      if (*command) {
        accept(**command);
        co_return Next::Start;
      }
      co_await sleep(std::nullopt);
    }
  }

  SourceKind source_;
  std::shared_ptr<const SourceOpener> opener_;
  std::optional<std::string> device_;
  quon_base::channel::Receiver<SourceCommand> commands_;
  quon_base::channel::Sender<SourceEvent> events_;
  quon_base::sync::CancellationToken token_;
  Environment env_;
  quon_base::clock::Clock& clock_;
  std::shared_ptr<DeviceChanges> changes_;
  std::shared_ptr<const Finish> finish_;
  std::shared_ptr<quon_base::sync::Notify> wake_ = std::make_shared<quon_base::sync::Notify>();
  std::unique_ptr<quon_base::clock::Alarm> alarm_;
  std::uint64_t changes_seen_ = 0;  // the count when the last attempt began
  unsigned failures_ = 0;
  std::vector<std::string> avoid_;
  // Joined once finished; one still inside its opener when the supervisor ends goes to the late keeper.
  kept_threads::KeptThreads startup_threads_;
};

}  // namespace

void DeviceChanges::changed() {
  count_.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<quon_base::sync::Notify> waker;
  {
    std::lock_guard guard(mutex_);
    waker = waker_;
  }
  if (waker) waker->notify();
}

void DeviceChanges::set_waker(std::shared_ptr<quon_base::sync::Notify> waker) {
  std::lock_guard guard(mutex_);
  waker_ = std::move(waker);
}

void Finish::request(std::chrono::steady_clock::time_point at) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t none = 0;
  if (at_ns_.compare_exchange_strong(none, std::max<std::int64_t>(ns, 1), std::memory_order_acq_rel)) {
    asked_.cancel();
  }
}

std::chrono::steady_clock::time_point Finish::at() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(at_ns_.load(std::memory_order_acquire))));
}

StartupGate& process_startup_gate() {
  static StartupGate gate;
  return gate;
}

void run_startup(std::optional<std::string> device, std::vector<std::string> avoid,
                 quon_base::sync::CancellationToken token, SourceKind source,
                 std::shared_ptr<const SourceOpener> opener,
                 quon_base::channel::OneshotSender<OpenResult> reply, StartupGate& gate) {
  if (token.is_cancelled()) {
    std::move(reply).send(std::unexpected(CaptureError::initialization_failed(source, "capture cancelled")));
    return;
  }
  bool expected = false;
  if (!gate.of(source).compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    std::move(reply).send(std::unexpected(
        CaptureError::initialization_failed(source, "previous audio startup is still pending")));
    return;
  }
  std::optional<OpenResult> result;
  try {
    GateRelease release{gate.of(source)};
    result.emplace((*opener)(device, avoid));
  } catch (...) {
    // An opener that throws ends this thread without a reply: the supervisor sees a closed channel.
    return;
  }
  std::move(reply).send(std::move(*result));
}

asio::awaitable<void> supervise(SourceKind source, std::shared_ptr<const SourceOpener> opener,
                                std::optional<std::string> device,
                                quon_base::channel::Receiver<SourceCommand> commands,
                                quon_base::channel::Sender<SourceEvent> events,
                                quon_base::sync::CancellationToken token, Environment environment,
                                std::shared_ptr<DeviceChanges> changes,
                                std::shared_ptr<const Finish> finish) {
  Supervisor supervisor(source, std::move(opener), std::move(device), std::move(commands), std::move(events),
                        std::move(token), std::move(environment), std::move(changes), std::move(finish));
  co_await supervisor.run();
}

}  // namespace quon_audio_actual::capture::recovery
