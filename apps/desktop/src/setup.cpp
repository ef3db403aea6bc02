#include "quon_desktop_lib/setup.h"

#include "quon_base/log.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/tray.h"
#include "quon_desktop_lib/updates.h"

namespace quon_desktop_lib {

namespace {

// The detected applications, newest first.
std::vector<quon_recorder::InstalledApp> detected_newest_first(meeting::Meeting& meeting) {
  std::lock_guard lock(meeting.lists_mutex);
  return {meeting.detected_apps.rbegin(), meeting.detected_apps.rend()};
}

// What the tray reads from the meeting detection and the update service, and what its items ask of them.
tray::Links program_links() {
  tray::Links links;
  links.meeting = [](quon_platform::Shell& shell) -> std::optional<tray::MeetingView> {
    auto* meeting = shell.try_state<meeting::Meeting>();
    if (meeting == nullptr) return std::nullopt;
    tray::MeetingView view{meeting->settings().detect_meetings, {}};
    for (quon_recorder::InstalledApp& app : detected_newest_first(*meeting))
      view.detected.push_back(tray::DetectedApp{std::move(app.id), std::move(app.name)});
    return view;
  };
  links.ready_update = [](quon_platform::Shell& shell) -> std::optional<tray::ReadyUpdate> {
    auto* state = shell.try_state<updates::Updates>();
    if (state == nullptr) return std::nullopt;
    auto info = updates::ready_info(*state);
    if (!info) return std::nullopt;
    return tray::ReadyUpdate{std::move(info->version), info->required};
  };
  links.record_meeting = [](quon_platform::Shell& shell) {
    meeting::merge_ask_card(shell, detected_newest_first(shell.state<meeting::Meeting>()));
  };
  links.toggle_detection = [](quon_platform::Shell& shell) {
    meeting::Meeting& meeting = shell.state<meeting::Meeting>();
    meeting::Settings settings;
    {
      std::lock_guard lock(meeting.settings_mutex);
      meeting.current_settings.detect_meetings = !meeting.current_settings.detect_meetings;
      settings = meeting.current_settings;
    }
    // A switch that could not be saved is dropped silently: the menu shows the real state at its next
    // rebuild. One debug line keeps the reason for whoever looks.
    auto stored = meeting::store_settings(shell, settings);
    if (!stored)
      quon_base::log::debug(meeting::kTarget, "meeting_settings_not_saved", {{"error", stored.error()}});
    return stored.has_value();
  };
  links.install_update = [](quon_platform::Shell& shell) { return updates::install(shell); };
  return links;
}

}  // namespace

std::expected<void, std::string> setup(App& app, const SetupParts& parts) {
  // What an earlier run left unfinished (a kill, a power cut, a full disk) keeps the audio its open piece
  // holds. The folders are named now, before any recording can start, and salvaged in the background, so
  // the windows come up at once; the upload road lists each once it has been looked at.
  recording::start_salvage(app.shell);

  // Link scheme, at every start: another program may have taken it over meanwhile.
  deep_link::DeepLink& links = app.shell.state<deep_link::DeepLink>();
  if (auto registered = deep_link::register_schemes(links); !registered) {
    quon_base::log::warn("quon_desktop_lib", "quon:// links not registered: " + registered.error());
  }

  for (const config::WindowConfig& window : app.context.config.windows) {
    if (window.label != "main") continue;
    if (!parts.create_window) return std::unexpected("no window builder");
    if (auto created = parts.create_window(window); !created) return std::unexpected(created.error());
    break;
  }

  app.shell.states().manage<AppHandle>(app);

  // Meeting detection: the settings (defaults when the file is missing or unusable; it is never written
  // here), the tracker filled from them, the detection switch, `Meeting`, and the detector thread.
  meeting::Settings settings = meeting::load_settings(app.shell);
  auto tracker = std::make_shared<quon_detect::tracker::Tracker>();
  meeting::apply_settings(*tracker, settings);
  auto detect_enabled = std::make_shared<std::atomic<bool>>(settings.detect_meetings);
  meeting::MeetingParts meeting_parts = parts.meeting;
  if (!meeting_parts.clock) meeting_parts.clock = quon_base::clock::steady();
  if (!meeting_parts.poll) meeting_parts.poll = [] { return std::vector<quon_recorder::InstalledApp>{}; };
  app.shell.states().manage<meeting::Meeting>(std::move(tracker), std::move(detect_enabled),
                                              std::move(settings), std::move(meeting_parts));
  meeting::start_detector(app.shell);

  (void)updates::set_up(app, parts.update_base, parts.updater);

  app.shell.states().manage<island::Island>(island::load_placement(app.shell));

  // A shell that already has its links (a test's) keeps them.
  if (app.shell.try_state<tray::Links>() == nullptr) app.shell.states().manage<tray::Links>(program_links());

  // A shell without a notification area (a headless program) has no window system.
  if (window_system(app.shell) != nullptr) {
    if (auto icon = tray::create_icon(app.shell); !icon) return std::unexpected(icon.error());
  }
  return {};
}

}  // namespace quon_desktop_lib
