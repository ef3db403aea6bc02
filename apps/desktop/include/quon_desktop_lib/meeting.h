// The meeting module: the user's meeting settings and their file, the `Meeting` state, the detector's
// callback, the meeting handler that turns the tracker's verdicts into cards, and the meeting-end watcher.
//
// Locks of `Meeting`, each held only for a copy or an update and never across a wait: the detector slot,
// the settings, and the lists (detected applications, the meeting recording's applications, the end
// watcher). No two are held at once, and none together with the `Prompt` lock or the recording status.
#pragma once

#include <quon_base/clock.h>
#include <quon_base/json.h>
#include <quon_base/runtime.h>
#include <quon_detect/mic/windows.h>
#include <quon_detect/tracker.h>
#include <quon_platform/shell.h>
#include <quon_recorder/records.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_desktop_lib::meeting {

using quon_recorder::InstalledApp;
using MeetingEvent = quon_detect::tracker::MeetingEvent;

inline constexpr std::string_view kTarget = "quon_desktop_lib::meeting";

// ---- Settings

struct Settings {
  bool detect_meetings = true;
  bool respect_focus = false;
  std::vector<InstalledApp> ignored_apps;
  std::vector<InstalledApp> always_ask_apps;

  bool operator==(const Settings&) const = default;
};

// Read from an object (any key order, missing keys take their defaults, unknown keys skipped, a repeated
// key an error) or from an array of at most four values in key order.
inline auto json_fields(std::type_identity<Settings>) {
  namespace json = quon_base::json;
  return json::record("Settings", json::field_with_default("detectMeetings", &Settings::detect_meetings),
                      json::field_with_default("respectFocus", &Settings::respect_focus),
                      json::field_with_default("ignoredApps", &Settings::ignored_apps),
                      json::field_with_default("alwaysAskApps", &Settings::always_ask_apps));
}

// The compact form of the event and the answers.
std::string serialize(const Settings& settings);
// The file's two-space form, no line break at the end.
std::string serialize_pretty(const Settings& settings);
// The strict reader; the error is the reader's text.
std::expected<Settings, std::string> read_settings(std::string_view text);

// settings.json in the configuration folder; nothing when the folder cannot be named.
std::optional<std::filesystem::path> settings_path(const quon_platform::Shell& shell);
// Creates the folder, writes the pretty form through "settings.json.partial" and moves it over the file.
// Errors: "No config folder." or the system's text.
std::expected<void, std::string> save_settings(const quon_platform::Shell& shell, const Settings& settings);
// The settings of the file; the defaults when there is no path, no readable file or no valid text. The file
// is never written here.
Settings load_settings(const quon_platform::Shell& shell);
// "meeting:settings" to every window with the compact settings.
std::expected<void, std::string> emit_settings(quon_platform::Shell& shell, const Settings& settings);

// Copies the lists and `respectFocus` into the tracker and cancels the timers the new settings make moot:
// those of every ignored id, then those of every id no longer always asked.
void apply_settings(quon_detect::tracker::Tracker& shared, const Settings& settings);

// ---- The meeting state

// What detection runs on: the clock of its timers, the microphone poll, and how the detector thread is made.
struct MeetingParts {
  std::shared_ptr<quon_base::clock::Clock> clock;
  quon_detect::mic::windows::Poll poll;
  quon_detect::mic::windows::SpawnThread spawn;  // empty: a named system thread
};

struct Meeting {
  static constexpr std::string_view type_path = "quon_desktop_lib::meeting::Meeting";

  Meeting(std::shared_ptr<quon_detect::tracker::Tracker> shared_tracker,
          std::shared_ptr<std::atomic<bool>> detect_switch, Settings settings, MeetingParts meeting_parts)
      : tracker(std::move(shared_tracker)),
        detect_enabled(std::move(detect_switch)),
        current_settings(std::move(settings)),
        parts(std::move(meeting_parts)) {}

  // A copy of the settings in force.
  Settings settings() const;

  std::shared_ptr<quon_detect::tracker::Tracker> tracker;
  std::shared_ptr<std::atomic<bool>> detect_enabled;

  std::mutex detector_mutex;
  std::optional<quon_detect::mic::windows::WindowsMicDetector> detector;  // guarded by detector_mutex

  mutable std::mutex settings_mutex;
  Settings current_settings;  // guarded by settings_mutex

  std::mutex lists_mutex;                   // guards the three below
  std::vector<InstalledApp> detected_apps;  // oldest first
  std::vector<InstalledApp> meeting_apps;
  std::optional<quon_base::runtime::TaskHandle> end_watcher;

  MeetingParts parts;
};

// The change of settings shared by `set_meeting_settings`, `prompt_ignore_app` and the tray's "ask":
// `detect_enabled` follows `detectMeetings`, the tracker gets the settings, the file is saved and, only
// when that worked, "meeting:settings" goes out and the tray is refreshed. The error is the save's.
std::expected<void, std::string> store_settings(quon_platform::Shell& shell, const Settings& settings);

// ---- Detection and the handler

// The detector's callback: each event becomes a task of its own (`handle_mic_event`); it never waits.
quon_detect::mic::windows::Callback on_mic_event(quon_platform::Shell& shell,
                                                 std::shared_ptr<std::atomic<bool>> detect_enabled,
                                                 std::shared_ptr<quon_detect::tracker::Tracker> shared);

// The tracker's context for this program: timers on the shared run time and the meeting clock, verdicts to
// `dispatch`.
quon_detect::tracker::Context tracker_context(quon_platform::Shell& shell,
                                              std::shared_ptr<std::atomic<bool>> detect_enabled,
                                              std::shared_ptr<quon_detect::tracker::Tracker> shared);

asio::awaitable<void> handle_mic_event(quon_detect::tracker::Context context,
                                       quon_detect::mic::windows::MicEvent event);

// Spawns `handle_meeting_event` for the event and returns at once.
void dispatch(quon_platform::Shell& shell, MeetingEvent event);
asio::awaitable<void> handle_meeting_event(quon_platform::Shell& shell, MeetingEvent event);

// Shows "ask" with `apps` merged by id into an "ask" card that is up; leaves a "starting" card alone.
void merge_ask_card(quon_platform::Shell& shell, std::vector<InstalledApp> apps);

// The meeting-end watcher for the meeting applications `gone` that released the microphone.
asio::awaitable<void> watch_meeting_end(quon_platform::Shell& shell, std::vector<InstalledApp> gone);

// The recording stop's meeting step: empties `meeting_apps` and aborts the end watcher.
void clear_meeting(quon_platform::Shell& shell);

// Starts the detector thread into `Meeting`'s slot unless one runs there.
void start_detector(quon_platform::Shell& shell);

// Browser ids: an "ended" card instead of a stop when one of them leaves the meeting.
bool is_browser(std::string_view id);

}  // namespace quon_desktop_lib::meeting

namespace quon_desktop_lib {

// Takes the detector out of `Meeting` and stops it (waiting for its thread); nothing when `Meeting` is not
// registered or holds no detector.
void stop_mic_detector(quon_platform::Shell& shell);

}  // namespace quon_desktop_lib
