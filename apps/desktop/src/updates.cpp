/*
 * Looks for updates in the background, keeps a downloaded one in memory and installs it on
 * request. `set_up` registers the shared `Updates` state and starts `check_loop`, which runs
 * `pass` again and again; `pass` stores what it downloaded in `updates.ready`, where `ready_info`
 * reads it and `install` takes it out, each under the mutex. The atomic `required_pending` carries
 * one fact from a pass to the loop: a required update was found but is not downloaded yet.
 * `set_up` has to come first, since the loop and `install` expect the state to exist.
 */
#include "quon_desktop_lib/updates.h"

#include <chrono>

#include "quon_base/json.h"
#include "quon_base/log.h"
#include "quon_base/runtime.h"
#include "quon_base/semver.h"
#include "quon_base/text.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/recording.h"

namespace quon_desktop_lib::updates {

namespace {

namespace updater = quon_platform::updater;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quon_desktop_lib::updates";
constexpr auto kFirstPass = 20s;
// Six hours between passes in the normal case; the 900 seconds below, a quarter of an hour, apply
// while a required update is still pending.
constexpr auto kNormalWait = 21'600s;
constexpr auto kRequiredWait = 900s;
constexpr auto kRequestTimeout = 30s;

void refresh_tray(quon_platform::Shell& shell) {
  // The tray's refresh sits behind the recording's surroundings until the tray has its own module.
  if (auto* recordings = shell.try_state<recording::Recordings>();
      recordings && recordings->parts.surroundings) {
    recordings->parts.surroundings->refresh_tray(shell);
  }
}

// One pass of the check loop; the error text ends it.
asio::awaitable<std::expected<void, std::string>> pass(quon_platform::Shell& shell, Updates& updates,
                                                       const std::string& endpoint) {
  if (updates.parts.check_endpoint) {
    if (auto parsed = updates.parts.check_endpoint(endpoint); !parsed) {
      co_return std::unexpected("bad update endpoint: " + parsed.error());
    }
  }
  // A copy, so the endpoint and the timeout set for this pass do not change the shared settings.
  updater::Settings settings = updates.settings;
  settings.endpoints = {endpoint};
  settings.timeout = kRequestTimeout;
  if (!updates.parts.build_updater) co_return std::unexpected(std::string("no updater in this program"));
  auto built = updates.parts.build_updater(settings);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Shared because the blocking jobs and the stored `ReadyUpdate` hold it too: `install` needs the
  // updater long after this pass has ended.
  std::shared_ptr<updater::Updater> plugin = std::move(*built);
  const quon_base::runtime::Executor blocking = shell.state<app_services::AppServices>().blocking;

  // Named jobs: GCC 12 destroys a temporary that owns memory twice inside a co_await expression.
  auto check_job = [plugin] { return plugin->check(); };
  auto checked = co_await quon_base::runtime::spawn_blocking(blocking, std::move(check_job));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The check itself worked but found no update, which counts as a successful pass.
  if (!*checked) co_return std::expected<void, std::string>{};
  updater::Update update = std::move(**checked);
  const bool required = is_required(update);

  // The same update is not downloaded or announced twice. The required flag is compared as well:
  // if 1.4.0 is ready as optional and its manifest later makes it required, it is fetched and
  // announced again.
  if (const auto ready = ready_info(updates);
      ready && ready->version == update.version && ready->required == required) {
    co_return std::expected<void, std::string>{};
  }
  // Set before the download, so a download that fails leaves it true and the loop tries again
  // after 15 minutes instead of six hours.
  updates.required_pending.store(required, std::memory_order_relaxed);
  quon_base::log::info(kTarget, "update_downloading",
                       {{"version", update.version}, {"required", required ? "true" : "false"}});

  auto download_job = [plugin, update] { return plugin->download(update); };
  auto bytes = co_await quon_base::runtime::spawn_blocking(blocking, std::move(download_job));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  // Taken now because the next block moves `update` away.
  const UpdateInfo info = UpdateInfo::from_update(update);
  {
    // Assembled before the lock is taken, so the mutex is held only while the stored update is
    // replaced.
    ReadyUpdate fresh{std::move(update), std::move(*bytes), plugin};
    const std::lock_guard lock(updates.mutex);
    updates.ready = std::move(fresh);
  }
  updates.required_pending.store(false, std::memory_order_relaxed);
  quon_base::log::info(kTarget, "update_ready",
                       {{"version", info.version}, {"required", info.required ? "true" : "false"}});
  // Sent only after the update is stored, so a listener that asks `ready_info` in response can
  // find it.
  log_unsent(kTarget, "update:ready", shell.emit("update:ready", to_json(info)));
  refresh_tray(shell);
  co_return std::expected<void, std::string>{};
}

}  // namespace

UpdateInfo UpdateInfo::from_update(const updater::Update& update) {
  return UpdateInfo{update.version, update.notes, is_required(update)};
}

quon_platform::Json to_json(const UpdateInfo& info) {
  quon_platform::Json json = quon_platform::Json::object();
  json["version"] = info.version;
  // Missing notes become an explicit null, so the key is present in either case.
  json["notes"] = info.notes ? quon_platform::Json(*info.notes) : quon_platform::Json(nullptr);
  json["required"] = info.required;
  return json;
}

UpdateParts program_parts(updater::Facility updater) {
  return UpdateParts{quon_base::clock::steady(), std::move(updater.build),
                     [](quon_platform::Shell& shell) { stop_mic_detector(shell); },
                     std::move(updater.check_url)};
}

std::optional<std::string> set_up(App& app, std::string_view base, updater::Facility updater) {
  // A state that is already registered keeps its own parts and settings, and the `updater`
  // argument then goes unused.
  if (app.shell.try_state<Updates>() == nullptr) {
    updater::Settings settings;
    if (const auto found = app.context.config.plugins.find("updater");
        found != app.context.config.plugins.end() && found->contains("pubkey") &&
        (*found)["pubkey"].is_string()) {
      settings.pubkey = (*found)["pubkey"].get<std::string>();
    }
    settings.current_version = app.context.config.version;
    app.shell.states().manage<Updates>(program_parts(std::move(updater)), std::move(settings));
  }
  // A base of nothing but white space counts as empty: the `off` flag is set, no loop starts and
  // the caller gets no endpoint.
  if (quon_base::trim_white_space(base).empty()) {
    quon_base::log::info(kTarget, "updates_off: no QUON_UPDATES_BASE in this build");
    app.shell.state<Updates>().off.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::string endpoint = std::string(base) + "/desktop/stable/{{target}}-{{arch}}.json";
  if (auto* services = app.shell.try_state<app_services::AppServices>()) {
    quon_base::runtime::spawn(services->tasks, check_loop(app.shell, endpoint), "update-check");
  } else {
    quon_base::log::warn(kTarget, "update_check_not_started", {{"error", "no run time"}});
  }
  // Returned even when the loop could not be started for lack of a run time.
  return endpoint;
}

// The endpoint is taken by value so that the coroutine owns it across its suspensions; the shell
// is only referenced and must outlive the loop. A failed pass is logged and does not end the loop.
asio::awaitable<void> check_loop(quon_platform::Shell& shell, std::string endpoint) {
  Updates& updates = shell.state<Updates>();
  quon_base::clock::Clock& clock = *updates.parts.clock;
  co_await clock.sleep_for(kFirstPass);
  while (true) {
    if (auto done = co_await pass(shell, updates, endpoint); !done) {
      quon_base::log::warn(kTarget, "update_check_failed", {{"error", done.error()}});
    }
    co_await clock.sleep_for(updates.required_pending.load(std::memory_order_relaxed) ? kRequiredWait
                                                                                      : kNormalWait);
  }
}

bool is_required(const updater::Update& update) {
  auto manifest = quon_base::json::parse(update.raw_json);
  if (!manifest) return false;
  const quon_base::json::Value* minimum = manifest->find("minimum");
  if (minimum == nullptr || minimum->kind != quon_base::json::Kind::String) return false;
  const auto running = quon_base::semver::parse(quon_base::trim_white_space(update.current_version));
  const auto lowest = quon_base::semver::parse(quon_base::trim_white_space(minimum->string));
  if (!running || !lowest) return false;
  if (const auto order = quon_base::semver::compare_precedence(*running, *lowest); order != 0)
    return order < 0;
  // Semantic versioning leaves build metadata out of precedence, so 1.3.0+1 and 1.3.0+2 tie above
  // and are told apart here.
  return running->build < lowest->build;
}

// Returns its own copy, so the caller needs no lock afterwards; it must not hold `updates.mutex`
// when calling.
std::optional<UpdateInfo> ready_info(Updates& updates) {
  const std::lock_guard lock(updates.mutex);
  if (!updates.ready) return std::nullopt;
  return UpdateInfo::from_update(updates.ready->update);
}

std::expected<void, std::string> install(quon_platform::Shell& shell) {
  // Refused during a recording because a successful installation restarts the program.
  if (shell.state<recording::Recordings>().status()) {
    return std::unexpected(std::string("Finish the recording first; the update restarts the app."));
  }
  Updates& updates = shell.state<Updates>();
  std::optional<ReadyUpdate> taken;
  {
    const std::lock_guard lock(updates.mutex);
    // Taking the update out lets the installation run without the lock, and a second call in the
    // meantime finds nothing ready instead of installing twice.
    taken.swap(updates.ready);
  }
  if (!taken) return std::unexpected(std::string("No update is ready."));
  quon_base::log::info(kTarget, "update_installing", {{"version", taken->update.version}});
  if (auto installed = taken->updater->install(taken->update, taken->bytes); !installed) {
    const std::lock_guard lock(updates.mutex);
    // Put back after a failure, so another attempt needs no new download.
    updates.ready = std::move(taken);
    return std::unexpected(std::move(installed.error()));
  }
  // Done only once the installation has succeeded, so a failed one leaves the detector as it was.
  if (updates.parts.stop_mic_detector) updates.parts.stop_mic_detector(shell);
  shell.restart();
  return {};
}

}  // namespace quon_desktop_lib::updates
