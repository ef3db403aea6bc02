/*
 * Polls once a second for the applications that hold the microphone and reports the differences
 * between two successful polls through a callback. Process names are turned into a cleaned,
 * deduplicated and sorted list, and the polling loop compares such lists by id. The detector runs
 * that loop on its own thread and shares only a stop flag, a stop channel and an ending record
 * with it. Stopping sets the flag, sends a message to cut the wait short, then joins the thread,
 * unless the call comes from that thread itself.
 */
#include "quon_detect/mic/windows.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "quon_base/log.h"
#include "quon_base/text.h"
#include "quon_base/thread.h"

namespace quon_detect::mic::windows {

namespace {

namespace log = quon_base::log;
using quon_base::channel::Receiver;

// Strips the suffix repeatedly, so " Zoom.exe.exe " becomes "Zoom". The match is case-sensitive:
// "Zoom.EXE" keeps its ending. A bare ".exe" becomes empty, which apps_from_names skips.
std::string app_name(std::string_view raw) {
  const std::string text = quon_base::utf8_lossy(raw);
  std::string_view name = quon_base::trim_white_space(text);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(quon_base::trim_white_space(name));
}

enum class Woken { Stop, TimedOut };

// Waits on the stop channel until `deadline` on `clock`. A message or a closed channel is a stop.
Woken wait_for_stop(Receiver<StopSignal>& stop, quon_base::clock::Clock& clock,
                    quon_base::clock::Instant deadline) {
  using namespace asio::experimental::awaitable_operators;
  // A private io_context makes this a blocking call: io.run() returns once the coroutine has
  // ended, so the references it captures stay valid throughout.
  asio::io_context io;
  Woken woken = Woken::TimedOut;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Whichever operation completes first cancels the other. Index 0 is the receive; index 1,
        // the deadline, leaves the initial TimedOut in place.
        auto outcome = co_await (stop.receive() || clock.sleep_until(deadline));
        if (outcome.index() == 0) woken = Woken::Stop;
      },
      asio::detached);
  io.run();
  return woken;
}

// Logs before the event is moved into the callback. The callback runs on the polling thread, so a
// slow one delays the next poll.
void report(const Callback& callback, MicEvent event) {
  log::info(kTarget, "detected", {{"event", debug_text(event)}});
  callback(std::move(event));
}

}  // namespace

std::string debug_text(const DetectError& error) {
  const char* kind =
      error.kind == DetectError::Kind::AudioProcessQuery ? "AudioProcessQuery" : "AudioProcessState";
  return fmt::format("{}({})", kind, quon_base::debug_quoted(error.text));
}

std::string debug_text(std::span<const InstalledApp> apps) {
  std::string out = "[";
  for (const InstalledApp& app : apps) {
    // The opening bracket already counts as one character, so a longer string means an application
    // has been written and a separator is due.
    if (out.size() > 1) out += ", ";
    out += quon_recorder::debug_text(app);
  }
  return out + "]";
}

std::string debug_text(const MicEvent& event) {
  if (const auto* started = std::get_if<MicStarted>(&event))
    return "MicStarted(" + debug_text(started->apps) + ")";
  if (const auto* stopped = std::get_if<MicStopped>(&event))
    return "MicStopped(" + debug_text(stopped->apps) + ")";
  return fmt::format("SleepStateChanged {{ value: {} }}", std::get<SleepStateChanged>(event).value);
}

// The lower-cased name is the id and the key for duplicates, while the first spelling met is kept
// as the name: "Zoom.exe" and "zoom.exe" give one entry with id "zoom" and name "Zoom".
std::vector<InstalledApp> apps_from_names(std::span<const std::string> names) {
  std::vector<InstalledApp> apps;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name = app_name(raw);
    if (name.empty()) continue;
    std::string id = quon_base::lower_ascii(name);
    if (!seen.insert(id).second) continue;
    apps.push_back(InstalledApp{std::move(id), std::move(name)});
  }
  std::ranges::sort(apps, {}, &InstalledApp::name);
  return apps;
}

std::expected<std::vector<InstalledApp>, DetectError> list_mic_apps(const ProcessNames& names) {
  auto listed = names();
  if (!listed)
    return std::unexpected(DetectError{DetectError::Kind::AudioProcessQuery, std::move(listed.error())});
  return apps_from_names(*listed);
}

void run(Receiver<StopSignal> stop, std::shared_ptr<std::atomic<bool>> stop_flag, Callback callback,
         Poll poll, std::shared_ptr<quon_base::clock::Clock> clock) {
  std::vector<InstalledApp> current;
  std::string failing;  // the reason of the failure the polls are in, empty while they succeed
  // The first list is only a baseline: applications already recording at the start cause no event.
  // If this poll fails the baseline is empty, so the first successful poll reports whatever it
  // finds as started.
  if (auto seeded = poll()) {
    current = std::move(*seeded);
  } else {
    log::warn(kTarget, "failed_to_seed_windows_mic_apps", {{"error", debug_text(seeded.error())}});
  }
  while (!stop_flag->load()) {
    // The second is counted from the end of the previous round, so time spent polling and in
    // callbacks adds to the interval.
    if (wait_for_stop(stop, *clock, clock->now() + std::chrono::seconds(1)) == Woken::Stop) break;
    if (stop_flag->load()) break;
    auto polled = poll();
    if (!polled) {
      // A sound server that stays away fails every poll: the failure is logged when it starts (or its
      // reason changes) and when it ends, not once a second.
      std::string error = debug_text(polled.error());
      if (error != failing) log::warn(kTarget, "failed_to_refresh_windows_mic_apps", {{"error", error}});
      failing = std::move(error);
      // The old list is kept, so a failed poll does not look like every application stopping. The
      // next success is compared with the last list that was read.
      continue;
    }
    if (!failing.empty()) {
      log::info(kTarget, "windows_mic_apps_refreshed_again", {{"after", failing}});
      failing.clear();
    }
    // Both sets hold views into the ids of the two lists, so neither list may change until the
    // comparisons are done. With {a, b} before and {b, c} now, c is started and a is stopped.
    std::set<std::string_view> before;
    for (const InstalledApp& app : current) before.insert(app.id);
    std::set<std::string_view> after;
    for (const InstalledApp& app : *polled) after.insert(app.id);
    MicStarted started;
    for (const InstalledApp& app : *polled) {
      if (!before.contains(app.id)) started.apps.push_back(app);
    }
    MicStopped stopped;
    for (const InstalledApp& app : current) {
      if (!after.contains(app.id)) stopped.apps.push_back(app);
    }
    // Replacing the list invalidates the views in `before`, so this must stay below both loops.
    current = std::move(*polled);
    if (!started.apps.empty()) report(callback, std::move(started));
    if (!stopped.apps.empty()) report(callback, std::move(stopped));
  }
}

// What the thread leaves behind for the stop: whether its body has returned, and whether it threw.
struct WindowsMicDetector::Ending {
  // Set last on the normal and the exceptional path alike, and read by is_running().
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

std::optional<WindowsMicDetector> WindowsMicDetector::start(Callback callback, DetectorParts parts) {
  auto [sender, receiver] = quon_base::channel::bounded<StopSignal>(1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto ending = std::make_shared<Ending>();
  // The body owns or shares all it needs and holds no pointer to the detector, so the detector can
  // be moved while the thread runs.
  std::move_only_function<void()> body = [receiver = std::move(receiver), flag,
                                          callback = std::move(callback), poll = std::move(parts.poll),
                                          clock = std::move(parts.clock), ending]() mutable {
    try {
      run(std::move(receiver), std::move(flag), std::move(callback), std::move(poll), std::move(clock));
    } catch (...) {
      // The exception ends here and is kept as a flag, which stop() reads after the join.
      ending->panicked = true;
    }
    ending->finished = true;
  };
  SpawnThread spawn = parts.spawn ? std::move(parts.spawn) : SpawnThread(quon_base::thread::spawn);
  auto thread = spawn(std::string(kThreadName), std::move(body));
  if (!thread) {
    log::error(kTarget, "failed_to_spawn_windows_mic_detector", {{"error", thread.error()}});
    return std::nullopt;
  }
  WindowsMicDetector detector;
  detector.stop_sender_ = std::move(sender);
  detector.stop_flag_ = std::move(flag);
  detector.ending_ = std::move(ending);
  detector.thread_ = std::move(*thread);
  return detector;
}

WindowsMicDetector::WindowsMicDetector(WindowsMicDetector&&) noexcept = default;

// Ends this detector's own thread before its handles are overwritten. The source is left without a
// stop flag, so its destructor does nothing.
WindowsMicDetector& WindowsMicDetector::operator=(WindowsMicDetector&& other) noexcept {
  if (this != &other) {
    stop();
    stop_sender_ = std::move(other.stop_sender_);
    stop_flag_ = std::move(other.stop_flag_);
    ending_ = std::move(other.ending_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WindowsMicDetector::~WindowsMicDetector() {
  stop();
}

// May block until a running poll or callback has returned. A second call finds no flag and returns
// at once.
void WindowsMicDetector::stop() {
  if (!stop_flag_) return;
  std::shared_ptr<std::atomic<bool>> flag = std::move(stop_flag_);
  // With this handle moved out, is_running() is false from here on, even while the thread is still
  // finishing.
  std::shared_ptr<Ending> ending = std::move(ending_);
  // The flag goes first: a stop can never be missed, even when the message finds nobody waiting.
  flag->store(true);
  (void)stop_sender_.try_send(StopSignal{});
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Called from the callback: the thread ends on its own at its next check.
      thread_.detach();
    } else {
      thread_.join();
      if (ending->panicked) log::error(kTarget, "windows_mic_detector_thread_panicked");
    }
  }
  stop_sender_ = {};
}

bool WindowsMicDetector::is_running() const {
  return ending_ && !ending_->finished;
}

}  // namespace quon_detect::mic::windows
