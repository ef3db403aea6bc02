/*
 * Turns reports of applications using the microphone into prompt cards, and ends a recording once
 * its meeting is over. Each microphone event goes through the tracker in a task of its own, and
 * the tracker's detected, gone and sleep events come back through `dispatch`. A detection offers a
 * card or joins the running meeting; a departure starts a delayed check that polls again before it
 * stops anything. `lists_mutex` guards the detected list, the meeting's applications and the end
 * watcher. Changed settings are carried to the tracker, the file, the pages and the tray.
 */
#include "quon_desktop_lib/meeting.h"

#include <algorithm>
#include <array>
#include <set>

#include "quon_base/files.h"
#include "quon_base/log.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/recording.h"

namespace quon_desktop_lib::meeting {

namespace {

namespace json = quon_base::json;
namespace log = quon_base::log;
namespace windows = quon_detect::mic::windows;
namespace tracker = quon_detect::tracker;
using prompt::Card;

// An application of the meeting that is detected again within this time calls the check off.
constexpr std::chrono::seconds kEndCheckDelay{5};
// settings.json holds two switches and two short lists of applications.
constexpr std::uint64_t kSettingsMaxBytes = 1024 * 1024;

// Applications that are web browsers. Debian names Firefox's executable "firefox-esr".
constexpr std::array<std::string_view, 52> kBrowsers{
    "at.studio.AsideBrowser",
    "app.zen-browser.zen",
    "ai.perplexity.comet",
    "com.apple.Safari",
    "com.apple.SafariTechnologyPreview",
    "com.browseros.BrowserOS",
    "com.brave.Browser",
    "com.brave.Browser.beta",
    "com.brave.Browser.nightly",
    "com.brave.Browser.origin",
    "com.duckduckgo.macos.browser",
    "chrome",
    "comet",
    "chromium",
    "chromium-browser",
    "com.google.Chrome",
    "com.google.Chrome.canary",
    "firefox",
    "firefox-esr",
    "google-chrome",
    "google-chrome-beta",
    "google-chrome-stable",
    "microsoft-edge",
    "msedge",
    "helium",
    "com.kagi.kagimacOS",
    "com.kagi.kagimacOS.RC",
    "com.microsoft.edgemac",
    "com.microsoft.edgemac.Beta",
    "com.microsoft.edgemac.Canary",
    "com.microsoft.edgemac.Dev",
    "com.operasoftware.Opera",
    "com.operasoftware.OperaDeveloper",
    "com.operasoftware.OperaGX",
    "com.operasoftware.OperaNext",
    "opera",
    "com.nousresearch.hermes",
    "com.sigmaos.sigmaos.macos",
    "com.vivaldi.Vivaldi",
    "vivaldi",
    "company.thebrowser.Browser",
    "company.thebrowser.dia",
    "net.imput.helium",
    "net.mullvad.mullvadbrowser",
    "net.waterfox.waterfox",
    "org.chromium.Chromium",
    "org.mozilla.firefox",
    "org.mozilla.firefoxdeveloperedition",
    "org.mozilla.librewolf",
    "org.mozilla.nightly",
    "org.torproject.torbrowser",
    "zen",
};
// An array size above the number of entries would silently fill the tail with empty views, which
// this catches; too many entries do not compile anyway.
static_assert(!kBrowsers.back().empty(), "every entry of the browser table is filled in");

quon_base::runtime::Executor tasks(quon_platform::Shell& shell) {
  return shell.state<app_services::AppServices>().tasks;
}

void refresh_tray(quon_platform::Shell& shell) {
  auto& recordings = shell.state<recording::Recordings>();
  if (recordings.parts.surroundings) recordings.parts.surroundings->refresh_tray(shell);
}

bool has_id(const std::vector<InstalledApp>& apps, const std::string& id) {
  return std::ranges::any_of(apps, [&](const InstalledApp& app) { return app.id == id; });
}

void on_detected(quon_platform::Shell& shell, const std::vector<InstalledApp>& apps) {
  Meeting& meeting = shell.state<Meeting>();
  {
    std::lock_guard lock(meeting.lists_mutex);
    for (const InstalledApp& detected : apps) {
      // Erasing before appending keeps one record for each id, the latest one, at the end of the
      // list.
      std::erase_if(meeting.detected_apps,
                    [&](const InstalledApp& known) { return known.id == detected.id; });
      meeting.detected_apps.push_back(detected);
    }
  }
  refresh_tray(shell);
  std::optional<quon_recorder::Started> status;
  {
    // The look at the recording and the extension share the lists lock with the stop's emptying of
    // `meeting_apps` (which follows its clearing of the status), so no stop falls between them and leaves
    // the list filled after it.
    std::lock_guard lock(meeting.lists_mutex);
    status = shell.state<recording::Recordings>().status();
    if (status && status->origin.kind == quon_recorder::Origin::Kind::Meeting) {
      for (const InstalledApp& detected : apps) {
        if (!has_id(meeting.meeting_apps, detected.id)) meeting.meeting_apps.push_back(detected);
      }
      // An application of the meeting is back: a pending end check is moot.
      if (auto watcher = std::exchange(meeting.end_watcher, std::nullopt)) watcher->abort();
    }
  }
  // A recording of whatever origin keeps the ask card away. One that did not come from a meeting
  // also leaves `meeting_apps` alone.
  if (!status) merge_ask_card(shell, apps);
}

void on_gone(quon_platform::Shell& shell, const std::vector<InstalledApp>& apps) {
  Meeting& meeting = shell.state<Meeting>();
  std::set<std::string> gone_ids;
  for (const InstalledApp& gone : apps) gone_ids.insert(gone.id);
  const auto is_gone = [&](const InstalledApp& known) { return gone_ids.contains(known.id); };
  std::vector<InstalledApp> left_meeting;
  {
    std::lock_guard lock(meeting.lists_mutex);
    std::erase_if(meeting.detected_apps, is_gone);
    // Copied, not removed: the meeting's list keeps the departed applications, because the end
    // check later looks for every member, including one that has come back.
    std::ranges::copy_if(meeting.meeting_apps, std::back_inserter(left_meeting), is_gone);
  }
  refresh_tray(shell);
  // The look at the card and its change share one hold of the card's lock, so a "starting" card put up in
  // between is left alone.
  const auto update = prompt::change_card(
      shell, [&](const std::optional<Card>& current) -> std::optional<std::optional<Card>> {
        // An empty outer optional leaves the card as it is, while a filled one holding an empty
        // card takes the card down, as happens when no offered application is left.
        if (!current || current->kind != Card::Kind::Ask) return std::nullopt;
        std::vector<InstalledApp> rest = current->apps;
        std::erase_if(rest, is_gone);
        if (rest.empty()) return std::optional<Card>();
        return std::optional<Card>(Card::ask(std::move(rest)));
      });
  if (update) prompt::announce(shell, *update);
  // The departed applications may have been on the card without being part of a recorded meeting;
  // then there is no end to check.
  if (left_meeting.empty()) return;
  quon_base::runtime::TaskHandle watcher = quon_base::runtime::spawn(
      tasks(shell), watch_meeting_end(shell, std::move(left_meeting)), "meeting-end-watcher");
  std::lock_guard lock(meeting.lists_mutex);
  // One watcher is registered at a time. A further departure aborts the previous one, so the wait
  // starts over.
  if (auto previous = std::exchange(meeting.end_watcher, watcher)) previous->abort();
}

// The end watcher's stop and its card, in a task of its own that no abort of the watcher reaches: a stop
// that has begun always finishes, and a finished stop always shows its card.
asio::awaitable<void> stop_and_show_saved(quon_platform::Shell& shell) {
  auto stopped = co_await recording::stop(shell, std::nullopt);
  // The recording may have been stopped by other means in the meantime. That is no failure to
  // show, so it leaves only a debug line and no card.
  if (!stopped) {
    log::debug(kTarget, "meeting_end_stop_skipped", {{"error", stopped.error()}});
    co_return;
  }
  prompt::show(shell, Card::saved(stopped->duration_ms, stopped->dir));
}

}  // namespace

std::string serialize(const Settings& settings) {
  return json::write_compact(settings);
}

std::string serialize_pretty(const Settings& settings) {
  return json::write_pretty(settings);
}

std::expected<Settings, std::string> read_settings(std::string_view text) {
  auto settings = json::parse_as<Settings>(text);
  if (!settings) return std::unexpected(settings.error().text());
  return std::move(*settings);
}

std::optional<std::filesystem::path> settings_path(const quon_platform::Shell& shell) {
  auto folder = shell.config_folder();
  if (!folder) return std::nullopt;
  return *folder / "settings.json";
}

std::expected<void, std::string> save_settings(const quon_platform::Shell& shell, const Settings& settings) {
  const auto path = settings_path(shell);
  if (!path) return std::unexpected(std::string("No config folder."));
  // The first save may come before the config folder exists.
  if (auto created = quon_base::files::create_folders(path->parent_path()); !created) {
    return std::unexpected(created.error().text());
  }
  if (auto written = quon_base::files::replace(*path, serialize_pretty(settings)); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

// A missing config folder, an unreadable file and text that does not parse all give the default
// settings, so the caller sees no error.
Settings load_settings(const quon_platform::Shell& shell) {
  const auto path = settings_path(shell);
  if (!path) return {};
  // The one place settings.json is read.
  auto text = quon_base::files::read_regular_file(*path, kSettingsMaxBytes);
  if (!text) return {};
  return read_settings(*text).value_or(Settings{});
}

std::expected<void, std::string> emit_settings(quon_platform::Shell& shell, const Settings& settings) {
  return shell.emit("meeting:settings", json::to_json(settings));
}

void apply_settings(tracker::Tracker& shared, const Settings& settings) {
  std::lock_guard lock(shared.mutex);
  tracker::TrackerConfig& config = shared.config;
  std::set<std::string> ignored;
  for (const InstalledApp& app : settings.ignored_apps) ignored.insert(app.id);
  std::set<std::string> always_ask;
  for (const InstalledApp& app : settings.always_ask_apps) always_ask.insert(app.id);
  std::vector<std::string> lost_exemption;
  // Finds the applications that were always asked about and no longer are: from {a, b} to {b, c}
  // it yields {a}. Both ranges must be sorted, which a `std::set` is, and the old set must still
  // be in place, so this comes before the assignments below.
  std::ranges::set_difference(config.always_ask, always_ask, std::back_inserter(lost_exemption));
  // Timers that began under the old rules are dropped for ignored applications and for those that
  // lost the exemption, so none of them fires after the change. The tracker's mutex is held
  // throughout.
  for (const std::string& id : ignored) tracker::cancel_timer(config.pending, id);
  for (const std::string& id : lost_exemption) tracker::cancel_timer(config.pending, id);
  config.ignored = std::move(ignored);
  config.always_ask = std::move(always_ask);
  config.respect_focus = settings.respect_focus;
}

// Gives a copy made under the lock, so the caller can read it without holding anything.
Settings Meeting::settings() const {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

std::expected<void, std::string> store_settings(quon_platform::Shell& shell, const Settings& settings) {
  Meeting& meeting = shell.state<Meeting>();
  meeting.detect_enabled->store(settings.detect_meetings);
  apply_settings(*meeting.tracker, settings);
  // The switch and the tracker have changed by now and stay changed when saving fails; the pages
  // and the tray are then not told. `current_settings` is not updated here.
  if (auto saved = save_settings(shell, settings); !saved) return saved;
  log_unsent(kTarget, "meeting:settings", emit_settings(shell, settings));
  refresh_tray(shell);
  return {};
}

tracker::Context tracker_context(quon_platform::Shell& shell,
                                 std::shared_ptr<std::atomic<bool>> detect_enabled,
                                 std::shared_ptr<tracker::Tracker> shared) {
  tracker::Context context;
  context.executor = tasks(shell);
  context.clock = shell.state<Meeting>().parts.clock;
  context.detect_enabled = std::move(detect_enabled);
  context.tracker = std::move(shared);
  // Holds the shell by reference, so neither the context nor a timer that keeps a copy may outlive
  // the shell.
  context.dispatch = [&shell](MeetingEvent event) { dispatch(shell, std::move(event)); };
  return context;
}

windows::Callback on_mic_event(quon_platform::Shell& shell, std::shared_ptr<std::atomic<bool>> detect_enabled,
                               std::shared_ptr<tracker::Tracker> shared) {
  // The callback runs once for each event, so it copies its shared pointers into a fresh context
  // every time. The handling goes to a task, and the detector's caller is not held up by it.
  return [&shell, detect_enabled = std::move(detect_enabled),
          shared = std::move(shared)](windows::MicEvent event) {
    tracker::Context context = tracker_context(shell, detect_enabled, shared);
    // Copied out first: the next call moves the context, and the order in which its arguments are
    // evaluated is not fixed.
    quon_base::runtime::Executor executor = context.executor;
    quon_base::runtime::spawn(executor, meeting::handle_mic_event(std::move(context), std::move(event)),
                              "mic-event");
  };
}

// Awaits nothing; it is a coroutine so that it can be spawned. The context is taken by value and
// so lives in the coroutine's frame.
asio::awaitable<void> handle_mic_event(tracker::Context context, windows::MicEvent event) {
  tracker::handle_mic_event(context, std::move(event));
  co_return;
}

void dispatch(quon_platform::Shell& shell, MeetingEvent event) {
  quon_base::runtime::spawn(tasks(shell), handle_meeting_event(shell, std::move(event)), "meeting-event");
}

asio::awaitable<void> handle_meeting_event(quon_platform::Shell& shell, MeetingEvent event) {
  if (auto* detected = std::get_if<tracker::Detected>(&event)) {
    on_detected(shell, detected->apps);
    co_return;
  }
  if (auto* gone = std::get_if<tracker::Gone>(&event)) {
    on_gone(shell, gone->apps);
    co_return;
  }
  // The two other kinds have returned above, so the event must be the sleep one; `std::get` would
  // throw on a kind added later. A false value needs no action.
  if (!std::get<tracker::SleepStateChanged>(event).value) co_return;
  if (!shell.state<recording::Recordings>().status()) co_return;
  log::info(kTarget, "stopping_recording_for_sleep");
  auto stopped = co_await recording::stop(shell, std::nullopt);
  if (!stopped) log::debug(kTarget, "sleep_stop_skipped", {{"error", stopped.error()}});
  // The card is taken down whether or not the stop succeeded.
  prompt::clear(shell);
}

void merge_ask_card(quon_platform::Shell& shell, std::vector<InstalledApp> apps) {
  // One hold of the card's lock from the look to the change: a "starting" card that `prompt_record` puts
  // up is never covered by "ask" again.
  const auto update = prompt::change_card(
      shell, [&](const std::optional<Card>& current) -> std::optional<std::optional<Card>> {
        if (current && current->kind == Card::Kind::Starting) return std::nullopt;
        // With no card, or one of another kind than "starting" or "ask", the new offer takes the
        // place. An "ask" card is extended instead, in its order and without repeats: {a, b}
        // offered {b, c} becomes {a, b, c}.
        if (!current || current->kind != Card::Kind::Ask) return std::optional<Card>(Card::ask(apps));
        std::vector<InstalledApp> merged = current->apps;
        for (const InstalledApp& offered : apps) {
          if (!has_id(merged, offered.id)) merged.push_back(offered);
        }
        return std::optional<Card>(Card::ask(std::move(merged)));
      });
  if (update) prompt::announce(shell, *update);
}

asio::awaitable<void> watch_meeting_end(quon_platform::Shell& shell, std::vector<InstalledApp> gone) {
  Meeting& meeting = shell.state<Meeting>();
  co_await meeting.parts.clock->sleep_for(kEndCheckDelay);
  std::vector<InstalledApp> in_meeting;
  {
    // Read after the wait, so applications that joined meanwhile count. The list is empty when a
    // stop has cleared the meeting, and nothing is left to end.
    std::lock_guard lock(meeting.lists_mutex);
    in_meeting = meeting.meeting_apps;
  }
  if (in_meeting.empty()) co_return;
  // The job catches its own failure and is a named local handed over by move: this compiler's coroutines
  // mishandle a co_await inside a try block.
  auto job = [poll = meeting.parts.poll]() -> std::optional<std::vector<InstalledApp>> {
    try {
      auto apps = poll();
      if (!apps) return std::nullopt;
      return std::move(*apps);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // The poll may block, so it runs on the executor for blocking work and this coroutine waits
  // without holding up the other tasks.
  std::optional<std::vector<InstalledApp>> holding = co_await quon_base::runtime::spawn_blocking(
      shell.state<app_services::AppServices>().blocking, std::move(job));
  // A failed poll says nothing about the meeting, so the recording goes on rather than being cut
  // short by mistake.
  if (!holding) {
    log::warn(kTarget, "meeting_end_check_failed: keep recording");
    co_return;
  }
  // One member that still holds the microphone keeps the meeting alive, even if others have left.
  for (const InstalledApp& member : in_meeting) {
    if (has_id(*holding, member.id)) co_return;
  }
  // When a browser is among the departed, the recording is not stopped here: the card reports the
  // end and the recording runs on.
  if (std::ranges::any_of(gone, [](const InstalledApp& left) { return is_browser(left.id); })) {
    prompt::show(shell, Card::ended(std::move(gone)));
    co_return;
  }
  log::info(kTarget, "meeting_ended", {{"apps", windows::debug_text(gone)}});
  const quon_base::runtime::TaskHandle stop =
      quon_base::runtime::spawn(tasks(shell), stop_and_show_saved(shell), "meeting-end-stop");
  // An abort that reaches the watcher at this point ends only the waiting; the stop goes on in its
  // own task.
  co_await stop.join();
}

void clear_meeting(quon_platform::Shell& shell) {
  Meeting* meeting = shell.try_state<Meeting>();
  if (meeting == nullptr) return;
  // One hold covers both steps, so `on_detected` cannot add an application, nor `on_gone` register
  // a watcher, between them.
  std::lock_guard lock(meeting->lists_mutex);
  meeting->meeting_apps.clear();
  if (auto watcher = std::exchange(meeting->end_watcher, std::nullopt)) watcher->abort();
}

void start_detector(quon_platform::Shell& shell) {
  Meeting& meeting = shell.state<Meeting>();
  std::lock_guard lock(meeting.detector_mutex);
  // A running detector is kept, so repeated calls start no second one.
  if (meeting.detector && meeting.detector->is_running()) return;
  // A detector that has ended is destroyed before its successor starts; the assignment alone would
  // do so only after the start.
  meeting.detector.reset();
  meeting.detector =
      windows::WindowsMicDetector::start(on_mic_event(shell, meeting.detect_enabled, meeting.tracker),
                                         {meeting.parts.poll, meeting.parts.clock, meeting.parts.spawn});
}

bool is_browser(std::string_view id) {
  // The whole id must be equal, case included: "firefox" is found, "Firefox" and "firefox.exe" are
  // not.
  return std::ranges::find(kBrowsers, id) != kBrowsers.end();
}

}  // namespace quon_desktop_lib::meeting

namespace quon_desktop_lib {

void stop_mic_detector(quon_platform::Shell& shell) {
  auto* meeting = shell.try_state<meeting::Meeting>();
  if (meeting == nullptr) return;
  std::lock_guard lock(meeting->detector_mutex);
  // Emptying the slot first makes a second call do nothing. The lock is held until the stop
  // returns, so a `start_detector` meanwhile waits and then finds the slot empty.
  if (auto detector = std::exchange(meeting->detector, std::nullopt)) detector->stop();
}

}  // namespace quon_desktop_lib
