// The source supervisor of the joint capture: it opens its source through a SourceOpener on a start-up
// thread of its own with a 5 s deadline, forwards the source's chunks to the joiner, notices when the stream
// stalls (no chunk for 5 s), ends or fails, reports every failure, and opens the source again after 1 s, 2 s
// and 4 s; after the fourth failure in a row it waits for a command or a device change (a device that
// appears, the sound server coming back) and is not retried on a timer any more. 30 s of delivery, an
// accepted command, or a restart on a device change resets the failure count and the list of devices to
// avoid.
#pragma once

#include "quon_audio/audio.h"
#include "quon_audio_actual/async_ring.h"
#include "quon_base/channel.h"
#include "quon_base/clock.h"
#include "quon_base/sync.h"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quon_audio_actual::capture::recovery {

using quon_audio::CaptureError;
using quon_audio::SourceKind;

constexpr std::chrono::seconds kStartupDeadline{5};
constexpr std::chrono::seconds kStallDeadline{5};
constexpr std::chrono::seconds kHealthyAfter{30};
constexpr std::array<std::chrono::seconds, 3> kBackOff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4)};

// What an opener answers: the name of the device it opened (if it reports one) and the source stream.
struct OpenedSource {
  std::optional<std::string> device;
  std::unique_ptr<async_ring::SourceStream> stream;
};
using OpenResult = std::expected<OpenedSource, CaptureError>;

// Opens one source, blocking for as long as that takes: (device to open or none, names to avoid,
// chunk_frames, sample_rate).
using OpenFunction =
    std::function<OpenResult(const std::optional<std::string>& device, const std::vector<std::string>& avoid,
                             std::size_t chunk_frames, std::uint32_t sample_rate)>;

// The contract between a supervisor and a source: a thread-safe callable holding the capture's chunk length
// and rate. Called only on start-up threads, never on the run time.
struct SourceOpener {
  std::size_t chunk_frames;
  std::uint32_t sample_rate;
  OpenFunction open;

  OpenResult operator()(const std::optional<std::string>& device,
                        const std::vector<std::string>& avoid) const {
    return open(device, avoid, chunk_frames, sample_rate);
  }
};

// One flag per SourceKind, set while a start-up thread of that source is inside its opener. Shared by every
// capture of the process.
struct StartupGate {
  std::array<std::atomic<bool>, 2> in_flight{};
  std::atomic<bool>& of(SourceKind source) { return in_flight[static_cast<std::size_t>(source)]; }
};
StartupGate& process_startup_gate();

// Starts a start-up thread running `body`; the error is the system's text when none could start.
using StartupSpawner = std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;

// The device changes one supervisor sees: how many there were, and a wake-up for each. `changed` may be
// called from any thread.
class DeviceChanges {
 public:
  void changed();
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  // Notifies `waker` on every later change.
  void set_waker(std::shared_ptr<quon_base::sync::Notify> waker);

 private:
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  std::shared_ptr<quon_base::sync::Notify> waker_;  // guarded by mutex_
};

// A watch of the devices; dropping it ends the watch.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};
// Starts a watch that calls `changed` (from any thread) when a device appears or the sound server comes
// back; null when none could start.
using WatchDevices = std::function<std::unique_ptr<DeviceWatch>(std::function<void()> changed)>;

// What a supervisor needs from outside; tests pass a manual clock, their own gate, a counting spawner and a
// watch they trigger themselves.
struct Environment {
  std::shared_ptr<quon_base::clock::Clock> clock = quon_base::clock::steady();
  // Empty: threads named "audio-capture-startup" that the supervisor keeps and joins (see kept_threads.h).
  StartupSpawner spawn_startup{};
  StartupGate* gate = &process_startup_gate();
  WatchDevices watch_devices{};  // empty: no watch, a waiting source needs a command
};

// A recording's stop as the capture takes part in it: once `asked` is cancelled, `at` holds the moment the
// stop was asked (on the steady clock), and every source delivers what it captured up to then and ends.
class Finish {
 public:
  // Notes the moment and tells everyone waiting on `asked`; only the first call counts.
  void request(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  bool requested() const { return asked_.is_cancelled(); }
  std::chrono::steady_clock::time_point at() const;
  const quon_base::sync::CancellationToken& asked() const { return asked_; }

 private:
  quon_base::sync::CancellationToken asked_;
  std::atomic<std::int64_t> at_ns_{0};
};

// Runs until the token is cancelled, the command channel is closed or the joiner is gone, or, once `finish`
// is requested, until its source has delivered what it captured up to the stop (a source not running ends
// at once). Sends only Opened, Ready, Chunk and Failed events. A waiting source starts again when `changes`
// counts a change made after its last attempt began.
asio::awaitable<void> supervise(SourceKind source, std::shared_ptr<const SourceOpener> opener,
                                std::optional<std::string> device,
                                quon_base::channel::Receiver<quon_audio::SourceCommand> commands,
                                quon_base::channel::Sender<quon_audio::SourceEvent> events,
                                quon_base::sync::CancellationToken token, Environment environment,
                                std::shared_ptr<DeviceChanges> changes,
                                std::shared_ptr<const Finish> finish = nullptr);

// The body of a start-up thread: refuses when the capture is already cancelled or another start-up of the
// same source is inside its opener; otherwise calls the opener and replies with its result (dropped here,
// which closes an opened device, when nobody waits for it any more).
void run_startup(std::optional<std::string> device, std::vector<std::string> avoid,
                 quon_base::sync::CancellationToken token, SourceKind source,
                 std::shared_ptr<const SourceOpener> opener,
                 quon_base::channel::OneshotSender<OpenResult> reply, StartupGate& gate);

}  // namespace quon_audio_actual::capture::recovery
