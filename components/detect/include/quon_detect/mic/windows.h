// The microphone-use detector: which other applications hold a microphone, and a dedicated thread
// ("windows-mic-detector") that polls once a second and reports changes to one callback.
//
//   auto detector = WindowsMicDetector::start(callback, {poll, quon_base::clock::steady()});
//   ...
//   detector->stop();   // or drop it; a second stop does nothing
//
// The names (`windows`, `WindowsMicDetector`) keep another platform's name, as the thread's name does, which
// logs and tests know it by. The loop is platform-free: it is given the poll. The poll's platform half (which
// processes hold a capture stream, and their executable names) is the caller's; `list_mic_apps` turns those
// names into applications.
//
// Threads: the callback runs on the detector thread, once per event, in order, and must return promptly.
// `stop` may be called from any thread, the detector thread included (it then does not wait for itself).
#pragma once

#include <quon_base/channel.h>
#include <quon_base/clock.h>
#include <quon_recorder/records.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace quon_detect::mic::windows {

using quon_recorder::InstalledApp;

inline constexpr std::string_view kTarget = "quon_detect::mic::windows";
inline constexpr std::string_view kThreadName = "windows-mic-detector";

// A failed poll. Every failure of a poll is an AudioProcessQuery; AudioProcessState is never produced.
struct DetectError {
  enum class Kind { AudioProcessQuery, AudioProcessState };
  Kind kind = Kind::AudioProcessQuery;
  std::string text;

  bool operator==(const DetectError&) const = default;
};

// AudioProcessQuery("no server")
std::string debug_text(const DetectError& error);

struct MicStarted {
  std::vector<InstalledApp> apps;
  bool operator==(const MicStarted&) const = default;
};
struct MicStopped {
  std::vector<InstalledApp> apps;
  bool operator==(const MicStopped&) const = default;
};
struct SleepStateChanged {
  bool value = false;  // true: the system goes to sleep
  bool operator==(const SleepStateChanged&) const = default;
};
using MicEvent = std::variant<MicStarted, MicStopped, SleepStateChanged>;

// MicStarted([InstalledApp { id: "zoom", name: "Zoom" }]) / SleepStateChanged { value: true }
std::string debug_text(const MicEvent& event);
// [InstalledApp { id: "zoom", name: "Zoom" }, ...]
std::string debug_text(std::span<const InstalledApp> apps);

// The platform half of a poll: the executable names of the processes that record from a capture device
// now, in ascending process id order, this process and process id 0 left out; or the failure's text.
using ProcessNames = std::function<std::expected<std::vector<std::string>, std::string>()>;

// The applications of those names: each name made valid UTF-8, trimmed of white space, stripped of every
// trailing ".exe" (lower case only), trimmed again; empty ones skipped; the first of each id kept; sorted by
// name in byte order.
std::vector<InstalledApp> apps_from_names(std::span<const std::string> names);

// One poll: `names` turned into applications; its failure is an AudioProcessQuery with its text.
std::expected<std::vector<InstalledApp>, DetectError> list_mic_apps(const ProcessNames& names);

using Poll = std::function<std::expected<std::vector<InstalledApp>, DetectError>()>;
using Callback = std::function<void(MicEvent)>;

// The stop channel carries no data.
struct StopSignal {};

// The body of the detector thread: seeds its list with one poll, then every second (on `clock`) polls and
// reports what started and stopped, until `stop_flag` is set or the stop channel delivers or closes.
void run(quon_base::channel::Receiver<StopSignal> stop, std::shared_ptr<std::atomic<bool>> stop_flag,
         Callback callback, Poll poll, std::shared_ptr<quon_base::clock::Clock> clock);

// How the detector thread is created: quon_base::thread::spawn, unless a test says otherwise.
using SpawnThread = std::function<std::expected<std::thread, std::string>(
    std::string name, std::move_only_function<void()> body)>;

struct DetectorParts {
  Poll poll;
  std::shared_ptr<quon_base::clock::Clock> clock;
  SpawnThread spawn;  // empty: quon_base::thread::spawn
};

// The handle of the running detector. Dropping it stops the detector.
class WindowsMicDetector {
 public:
  // Spawns the thread; when it cannot be created, logs ERROR "failed_to_spawn_windows_mic_detector" and
  // answers nothing.
  static std::optional<WindowsMicDetector> start(Callback callback, DetectorParts parts);

  WindowsMicDetector(WindowsMicDetector&&) noexcept;
  WindowsMicDetector& operator=(WindowsMicDetector&&) noexcept;
  ~WindowsMicDetector();

  // Sets the flag, wakes the thread and, unless called on it, waits for it to end; a thread that ended by
  // an exception is logged as ERROR "windows_mic_detector_thread_panicked". Later calls do nothing.
  void stop();

  // True until the thread's body has returned (or thrown).
  bool is_running() const;

  struct Ending;

 private:
  WindowsMicDetector() = default;

  quon_base::channel::Sender<StopSignal> stop_sender_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<Ending> ending_;
  std::thread thread_;
};

}  // namespace quon_detect::mic::windows
