// A headless program for command tests: the fake shell over a temporary data folder, `Recordings`, a small
// run time and an in-memory audio layer, and a call helper that goes through the shell's command handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quon_base/runtime.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/commands.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/updates.h"
#include "quon_platform/fake/audio.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/system.h"
#include "quon_platform/fake/updater.h"
#include "quon_test/files.h"
#include "quon_test/temp_folder.h"
#include "recording_fakes.h"
#include "shell_call.h"

namespace commands_test {

namespace fs = std::filesystem;
namespace ipc = quon_platform::ipc;
using quon_platform::Json;
using quon_test::read_file;
using quon_test::write_file;

class Program {
 public:
  // The update service's parts; the program's tests use a scripted updater and a stopped clock.
  struct UpdateParts {
    quon_desktop_lib::updates::UpdateParts parts;
    quon_platform::updater::Settings settings;
  };

  explicit Program(std::optional<UpdateParts> update_parts = std::nullopt)
      : shell_(folder_ / "data"), runtime_(2, 2) {
    host_ = std::make_shared<quon_platform::audio::FakeHost>();
    capture_ = std::make_shared<recording_fakes::FakeCapture>();
    quon_desktop_lib::recording::RecordingParts recording_parts{
        runtime_.executor(),
        runtime_.blocking_executor(),
        capture_,
        std::make_shared<recording_fakes::FakeSurroundings>(shell_),
        std::make_shared<quon_platform::FakeSleepInhibitor>(),
        std::make_shared<quon_platform::FakeRegistry>(),
        [] { return std::string("2026-01-01_10-00-00"); }};
    shell_.states().manage<quon_desktop_lib::recording::Recordings>(std::move(recording_parts));
    shell_.states().manage<quon_desktop_lib::prompt::Prompt>(
        std::make_shared<quon_desktop_lib::prompt::EventOnlyWindow>(), quon_base::clock::steady());
    shell_.states().manage<quon_desktop_lib::app_services::AppServices>(runtime_.executor(),
                                                                        runtime_.blocking_executor(), host_);
    // As the set-up hook does, with a scripted updater, a stopped clock and a recorded detector stop.
    if (!update_parts) {
      update_parts = UpdateParts{{clock_, quon_platform::updater::fake_builder(updater_),
                                  [this](quon_platform::Shell&) { detector_stops_ += 1; }},
                                 quon_platform::updater::Settings{"", "0.2.0", {}, std::chrono::seconds(30)}};
    }
    shell_.states().manage<quon_desktop_lib::updates::Updates>(std::move(update_parts->parts),
                                                               std::move(update_parts->settings));
    shell_.states().finish_building();
    // As the set-up registers it: nobody holds the microphone here.
    shell_.states().manage<quon_desktop_lib::meeting::Meeting>(
        std::make_shared<quon_detect::tracker::Tracker>(), std::make_shared<std::atomic<bool>>(true),
        quon_desktop_lib::meeting::Settings{},
        quon_desktop_lib::meeting::MeetingParts{
            quon_base::clock::steady(), [] { return std::vector<quon_recorder::InstalledApp>{}; }, {}});
    handler_ = quon_desktop_lib::commands::command_handler(shell_);
  }
  ~Program() {
    // A running recording is stopped before the run time goes.
    if (recordings().status()) (void)call("stop_recording");
    runtime_.shutdown();
  }

  quon_platform::FakeShell& shell() { return shell_; }
  quon_platform::audio::FakeHost& host() { return *host_; }
  recording_fakes::FakeCapture& capture() { return *capture_; }
  quon_base::runtime::Runtime& runtime() { return runtime_; }
  quon_desktop_lib::recording::Recordings& recordings() {
    return shell_.state<quon_desktop_lib::recording::Recordings>();
  }
  quon_platform::updater::FakeUpdater& updater() { return *updater_; }
  quon_base::clock::ManualClock& clock() { return *clock_; }
  int detector_stops() const { return detector_stops_; }
  fs::path data() const { return folder_ / "data"; }
  fs::path root() const { return folder_ / "data" / "recordings"; }
  fs::path outside() const { return folder_.path(); }

  // Sends the call the way the shell does and waits for its answer (bounded, so a lost answer fails the
  // test instead of hanging it).
  Call call(const std::string& command, Json args = Json::object()) { return send(command, std::move(args)); }
  Call call_raw(const std::string& command, ipc::Raw bytes) { return send(command, std::move(bytes)); }

  // Hands the call to the handler on the calling thread, as the shell's main thread does, and returns when
  // the handler does; the answer comes through the future.
  std::future<ipc::Answer> begin_call(const std::string& command, Json args = Json::object()) {
    return begin(command, std::move(args), nullptr);
  }

 private:
  Call send(const std::string& command, ipc::Body body) {
    return commands_test::call(handler_, command, std::move(body), "main");
  }

  std::future<ipc::Answer> begin(const std::string& command, ipc::Body body, bool* handled) {
    return commands_test::begin_call(handler_, command, std::move(body), "main", handled);
  }

  quon_test::TempFolder folder_{"commands"};
  quon_platform::FakeShell shell_;
  quon_base::runtime::Runtime runtime_;
  std::shared_ptr<quon_platform::audio::FakeHost> host_;
  std::shared_ptr<recording_fakes::FakeCapture> capture_;
  std::shared_ptr<quon_base::clock::ManualClock> clock_ = std::make_shared<quon_base::clock::ManualClock>();
  std::shared_ptr<quon_platform::updater::FakeUpdater> updater_ =
      std::make_shared<quon_platform::updater::FakeUpdater>();
  std::atomic<int> detector_stops_{0};
  ipc::CommandHandler handler_;
};

}  // namespace commands_test
