// The meeting settings and prompt commands.
#include <algorithm>

#include "commands_arms.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/permissions.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/recording.h"

namespace quon_desktop_lib::commands {

namespace {

namespace json = quon_base::json;
using prompt::Card;

// Brings `main` forward when the windows can be reached.
void open_main(quon_platform::Shell& shell) {
  if (auto* handle = shell.try_state<AppHandle>()) open_main_window(handle->app);
}

}  // namespace

SyncOutcome meeting_settings(quon_platform::Shell& shell, const Args&) {
  return json::to_json(shell.state<meeting::Meeting>().settings());
}

SyncOutcome set_meeting_settings(quon_platform::Shell& shell, const Args& args) {
  auto settings = args.get<meeting::Settings>("settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  meeting::Meeting& state = shell.state<meeting::Meeting>();
  {
    std::lock_guard lock(state.settings_mutex);
    state.current_settings = *settings;
  }
  if (auto stored = meeting::store_settings(shell, *settings); !stored)
    return std::unexpected(std::move(stored.error()));
  return json::to_json(*settings);
}

SyncOutcome prompt_state(quon_platform::Shell& shell, const Args&) {
  return prompt::update_json(prompt::state(shell));
}

SyncOutcome prompt_faded(quon_platform::Shell& shell, const Args&) {
  prompt::hide_if_empty(shell);
  return Json(nullptr);
}

SyncOutcome prompt_dismiss(quon_platform::Shell& shell, const Args&) {
  prompt::clear(shell);
  return Json(nullptr);
}

SyncOutcome prompt_ignore_app(quon_platform::Shell& shell, const Args& args) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  const std::optional<Card> card = prompt::current_card(shell);
  if (!card || card->kind != Card::Kind::Ask) return Json(nullptr);
  meeting::Meeting& state = shell.state<meeting::Meeting>();
  meeting::Settings settings;
  {
    std::lock_guard lock(state.settings_mutex);
    std::vector<quon_recorder::InstalledApp>& ignored = state.current_settings.ignored_apps;
    for (const quon_recorder::InstalledApp& offered : card->apps) {
      if (offered.id != *id) continue;
      const bool known =
          std::ranges::any_of(ignored, [&](const auto& entry) { return entry.id == offered.id; });
      if (!known) ignored.push_back(offered);
    }
    settings = state.current_settings;
  }
  if (auto stored = meeting::store_settings(shell, settings); !stored)
    return std::unexpected(std::move(stored.error()));
  // The card may have changed since it was copied ("starting" from `prompt_record`, or an "ask" card the
  // meeting handler shrank or grew): only a current "ask" card loses the application.
  const auto update = prompt::change_card(
      shell, [&](const std::optional<Card>& current) -> std::optional<std::optional<Card>> {
        if (!current || current->kind != Card::Kind::Ask) return std::nullopt;
        std::vector<quon_recorder::InstalledApp> rest = current->apps;
        std::erase_if(rest, [&](const auto& offered) { return offered.id == *id; });
        if (rest.empty()) return std::optional<Card>();
        return std::optional<Card>(Card::ask(std::move(rest)));
      });
  if (update) prompt::announce(shell, *update);
  return Json(nullptr);
}

SyncOutcome prompt_open_app(quon_platform::Shell& shell, const Args&) {
  prompt::clear(shell);
  open_main(shell);
  return Json(nullptr);
}

SyncOutcome prompt_open_privacy(quon_platform::Shell& shell, const Args& args) {
  auto channel = args.get<quon_recorder::Channel>("channel");
  if (!channel) return std::unexpected(std::move(channel.error()));
  prompt::clear(shell);
  if (*channel == quon_recorder::Channel::Mic) {
    permissions::open_microphone_settings(shell);
  } else {
    open_main(shell);
  }
  return Json(nullptr);
}

asio::awaitable<Outcome> prompt_record(quon_platform::Shell& shell, Args) {
  // The "ask" check and its replacement by "starting" share one hold of the lock, so no other command or
  // handler acts on the "ask" card in between.
  const auto update = prompt::change_card(
      shell, [](const std::optional<Card>& current) -> std::optional<std::optional<Card>> {
        if (!current || current->kind != Card::Kind::Ask) return std::nullopt;
        return std::optional<Card>(Card::starting(current->apps));
      });
  if (!update) co_return std::unexpected(std::string("Nothing to record."));
  prompt::present(shell, *update);
  const std::vector<quon_recorder::InstalledApp> apps = update->card->apps;
  auto started = co_await recording::start(shell, quon_recorder::Source::MicAndSystem, std::nullopt,
                                           std::nullopt, quon_recorder::Origin::meeting(apps));
  if (!started) {
    prompt::show(shell, Card::failed(std::move(started.error())));
    co_return Json(nullptr);
  }
  {
    // A stop may have come since the start returned; it empties `meeting_apps` under this lock after
    // clearing the status, so the list is named only while this recording still runs.
    meeting::Meeting& state = shell.state<meeting::Meeting>();
    std::lock_guard lock(state.lists_mutex);
    const std::optional<quon_recorder::Started> status = shell.state<recording::Recordings>().status();
    if (status && status->dir == started->dir) state.meeting_apps = apps;
  }
  prompt::show(shell, Card::recording(apps));
  co_return Json(nullptr);
}

asio::awaitable<Outcome> prompt_stop(quon_platform::Shell& shell, Args) {
  auto stopped = co_await recording::stop(shell, std::nullopt);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  prompt::show(shell, Card::saved(stopped->duration_ms, stopped->dir));
  co_return Json(nullptr);
}

}  // namespace quon_desktop_lib::commands
