// The update service: looks for signed updates in the background, keeps one downloaded update ready, tells
// the pages ("update:ready") and the tray, and installs it on request, never while a recording runs.
//
// The network, signature and file work belong to the updater (quon_platform/updater.h); this module decides
// when to check, what to keep and when to install. Log target: quon_desktop_lib::updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quon_base/clock.h"
#include "quon_desktop_lib/app.h"
#include "quon_platform/updater.h"

namespace quon_desktop_lib::updates {

// What the service runs on; the program's own unless a test registers `Updates` with others first.
struct UpdateParts {
  std::shared_ptr<quon_base::clock::Clock> clock;
  quon_platform::updater::Builder build_updater;
  // Stops meeting detection before a restart.
  std::function<void(quon_platform::Shell&)> stop_mic_detector;
  // Checks each pass's endpoint before the updater is built; none: the builder gets it as it stands.
  quon_platform::updater::UrlCheck check_endpoint = {};
};

// One downloaded update: the check's update object, its verified bytes and the updater that installs it.
struct ReadyUpdate {
  quon_platform::updater::Update update;
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<quon_platform::updater::Updater> updater;
};

// What the pages and the tray learn about the ready update.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  bool required = false;

  static UpdateInfo from_update(const quon_platform::updater::Update& update);
  bool operator==(const UpdateInfo&) const = default;
};

// {"version":…,"notes":…|null,"required":…}
quon_platform::Json to_json(const UpdateInfo& info);

struct Updates {
  static constexpr std::string_view type_path = "quon_desktop_lib::updates::Updates";

  // `settings` carries the release public key and the running version; the endpoint and the time limit
  // are set for each pass.
  Updates(UpdateParts update_parts, quon_platform::updater::Settings updater_settings)
      : parts(std::move(update_parts)), settings(std::move(updater_settings)) {}

  const UpdateParts parts;
  const quon_platform::updater::Settings settings;

  std::mutex mutex;  // held only to read, store, take out or put back `ready`
  std::optional<ReadyUpdate> ready;
  // The wait after a pass: set to a new update's `required` before its download, cleared once stored.
  std::atomic<bool> required_pending{false};
  // Set once at set-up in a build without an update server: no check is ever made.
  std::atomic<bool> off{false};
};

// The program's parts: the steady clock and the updater the program hands in.
UpdateParts program_parts(quon_platform::updater::Facility updater);

// Sets the update service up: registers `Updates` with the program's parts over `updater` unless a test
// registered it already (no builder: each pass fails with "no updater in this program"). With a blank base
// logs "updates_off: no QUON_UPDATES_BASE in this build" and checks nothing; otherwise spawns the check loop
// on the shared run time and returns the endpoint it was given.
std::optional<std::string> set_up(App& app, std::string_view base,
                                  quon_platform::updater::Facility updater = {});

// The background task: 20 s, then a pass every 21,600 s (900 s while a required update is pending).
asio::awaitable<void> check_loop(quon_platform::Shell& shell, std::string endpoint);

// Whether the manifest's "minimum" is above the running version (Semantic Versioning 2.0.0, the build
// metadata deciding last). False when either does not parse.
bool is_required(const quon_platform::updater::Update& update);

std::optional<UpdateInfo> ready_info(Updates& updates);

// Refused while a recording runs and when nothing is ready; otherwise installs the ready update, stops
// meeting detection and restarts the program, so it comes back only in tests (with nothing) or with the
// installer's error text, the update then being ready again.
std::expected<void, std::string> install(quon_platform::Shell& shell);

}  // namespace quon_desktop_lib::updates
