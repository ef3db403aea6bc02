// A headless program for the meeting and prompt tests: the fake shell over a temporary folder, `Recordings`
// over the fake capture, `Prompt` with a prompt window that records what it is shown, `AppServices`, and
// `Meeting` with a manual clock and a microphone poll the test sets. Calls go through the command handler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands_fixture.h"
#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/commands.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/recording.h"
#include "quon_platform/fake/audio.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/system.h"
#include "quon_test/eventually.h"
#include "quon_test/log_capture.h"
#include "quon_test/temp_folder.h"
#include "recording_fakes.h"

namespace meeting_test {

namespace fs = std::filesystem;
namespace ipc = quon_platform::ipc;
namespace meeting = quon_desktop_lib::meeting;
namespace prompt = quon_desktop_lib::prompt;
using commands_test::Call;
using quon_platform::Json;
using quon_recorder::InstalledApp;
using namespace std::chrono_literals;

// The prompt window: remembers every update it was shown and whether it was hidden.
class FakePromptWindow : public prompt::PromptWindow {
 public:
  void present(quon_platform::Shell&, const prompt::Update& update) override {
    std::lock_guard lock(mutex_);
    updates_.push_back(update);
    exists_ = true;
    visible_ = true;
  }
  bool exists(quon_platform::Shell&) override {
    std::lock_guard lock(mutex_);
    return exists_;
  }
  void hide(quon_platform::Shell&) override {
    std::lock_guard lock(mutex_);
    ++hides_;
    visible_ = false;
  }

  std::vector<prompt::Update> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  int hides() const {
    std::lock_guard lock(mutex_);
    return hides_;
  }
  bool visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  void create() {
    std::lock_guard lock(mutex_);
    exists_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<prompt::Update> updates_;
  bool exists_ = false;
  bool visible_ = false;
  int hides_ = 0;
};

// The recording's surroundings in these tests: the meeting step and the silent card are the real ones; the
// tray refreshes are counted.
class MeetingSurroundings : public quon_desktop_lib::recording::Surroundings {
 public:
  void show_island(quon_platform::Shell&) override {}
  void hide_island(quon_platform::Shell&) override {}
  void refresh_tray(quon_platform::Shell&) override {
    ++tray_refreshes;
    if (on_tray_refresh) on_tray_refresh();
  }
  void clear_meeting(quon_platform::Shell& shell) override {
    if (on_clear_meeting) on_clear_meeting();
    meeting::clear_meeting(shell);
  }
  void show_silent_card(quon_platform::Shell& shell) override {
    prompt::show(shell, prompt::Card::silent(quon_recorder::Channel::Mic));
  }
  std::atomic<int> tray_refreshes{0};
  std::function<void()> on_tray_refresh;   // set by a test while nothing else refreshes
  std::function<void()> on_clear_meeting;  // set by a test while nothing else stops
};

// What the microphone poll answers, set by the test; a poll can be made to fail.
class ScriptedPoll {
 public:
  std::expected<std::vector<InstalledApp>, quon_detect::mic::windows::DetectError> poll() {
    std::lock_guard lock(mutex_);
    ++polls_;
    return answer_;
  }
  void set(std::vector<InstalledApp> apps) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(apps);
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::unexpected(quon_detect::mic::windows::DetectError{
        quon_detect::mic::windows::DetectError::Kind::AudioProcessQuery, std::move(text)});
  }
  int polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<std::vector<InstalledApp>, quon_detect::mic::windows::DetectError> answer_ =
      std::vector<InstalledApp>{};
  int polls_ = 0;
};

inline InstalledApp app(std::string id) {
  std::string name = id;
  return InstalledApp{std::move(id), std::move(name)};
}

using quon_test::eventually;

class Program {
 public:
  explicit Program(std::size_t task_threads = 2) : shell_(folder_ / "data"), runtime_(task_threads, 2) {
    capture_ = std::make_shared<recording_fakes::FakeCapture>();
    surroundings_ = std::make_shared<MeetingSurroundings>();
    quon_desktop_lib::recording::RecordingParts recording_parts{
        runtime_.executor(),
        runtime_.blocking_executor(),
        capture_,
        surroundings_,
        inhibitor_,
        std::make_shared<quon_platform::FakeRegistry>(),
        [] { return std::string("2026-01-01_10-00-00"); }};
    shell_.states().manage<quon_desktop_lib::recording::Recordings>(std::move(recording_parts));
    window_ = std::make_shared<FakePromptWindow>();
    shell_.states().manage<prompt::Prompt>(window_, clock_);
    shell_.states().manage<quon_desktop_lib::app_services::AppServices>(
        runtime_.executor(), runtime_.blocking_executor(),
        std::make_shared<quon_platform::audio::FakeHost>());
    auto tracker = std::make_shared<quon_detect::tracker::Tracker>();
    meeting::MeetingParts parts{clock_, [poll = poll_] { return poll->poll(); }, {}};
    shell_.states().manage<meeting::Meeting>(tracker, std::make_shared<std::atomic<bool>>(true),
                                             meeting::Settings{}, std::move(parts));
    shell_.states().finish_building();
    handler_ = quon_desktop_lib::commands::command_handler(shell_);
  }
  ~Program() {
    quon_desktop_lib::stop_mic_detector(shell_);
    if (recordings().status()) (void)call("stop_recording");
    // Sleeping tasks (delayed hides, tracker timers, end watchers) run out before the run time goes, so
    // that none is abandoned mid-wait.
    for (int round = 0; round < 20; ++round) {
      settle();
      if (!clock_->next_deadline()) break;
      clock_->advance(std::chrono::hours(1));
    }
    runtime_.shutdown();
  }

  quon_platform::FakeShell& shell() { return shell_; }
  quon_base::clock::ManualClock& clock() { return *clock_; }
  FakePromptWindow& window() { return *window_; }
  ScriptedPoll& poll() { return *poll_; }
  MeetingSurroundings& surroundings() { return *surroundings_; }
  recording_fakes::FakeCapture& capture() { return *capture_; }
  quon_platform::FakeSleepInhibitor& inhibitor() { return *inhibitor_; }
  quon_base::runtime::Runtime& runtime() { return runtime_; }
  quon_desktop_lib::recording::Recordings& recordings() {
    return shell_.state<quon_desktop_lib::recording::Recordings>();
  }
  meeting::Meeting& meeting() { return shell_.state<meeting::Meeting>(); }
  fs::path config() const { return folder_ / "data"; }

  Call call(const std::string& command, Json args = Json::object()) {
    return commands_test::call(handler_, command, std::move(args), "prompt");
  }

  // Runs the handler's work for one event to its end.
  void handle(meeting::MeetingEvent event) {
    quon_base::runtime::block_on(runtime_.executor(),
                                 meeting::handle_meeting_event(shell_, std::move(event)));
  }

  // Lets the work queued on the run time so far run.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      quon_base::runtime::block_on(runtime_.executor(), []() -> asio::awaitable<void> { co_return; }());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The card now, as `prompt_state` answers it.
  Json state() { return prompt::update_json(prompt::state(shell_)); }
  std::optional<prompt::Card> card() { return prompt::current_card(shell_); }

  // True once the earliest sleeper is due `after` from now.
  bool sleeping(quon_base::clock::Duration after) {
    const auto due = clock_->now() + after;
    return eventually([&] { return clock_->next_deadline() == due; });
  }
  // Lets a sleeper due `after` from now run out, once it sleeps.
  void advance_when_sleeping(quon_base::clock::Duration after) {
    ASSERT_TRUE(sleeping(after));
    clock_->advance(after);
  }

  // The shell's events of one name, in order.
  std::vector<quon_platform::FakeShell::Event> events_named(std::string_view name) const {
    return commands_test::events_named(shell_, name);
  }

 private:
  quon_test::TempFolder folder_{"meeting"};
  quon_platform::FakeShell shell_;
  std::shared_ptr<quon_base::clock::ManualClock> clock_ = std::make_shared<quon_base::clock::ManualClock>();
  std::shared_ptr<ScriptedPoll> poll_ = std::make_shared<ScriptedPoll>();
  std::shared_ptr<recording_fakes::FakeCapture> capture_;
  std::shared_ptr<MeetingSurroundings> surroundings_;
  std::shared_ptr<quon_platform::FakeSleepInhibitor> inhibitor_ =
      std::make_shared<quon_platform::FakeSleepInhibitor>();
  std::shared_ptr<FakePromptWindow> window_;
  quon_base::runtime::Runtime runtime_;
  ipc::CommandHandler handler_;
};

using quon_test::count_of;
using quon_test::LogCapture;

}  // namespace meeting_test
