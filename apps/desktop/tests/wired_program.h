// The program's services wired as start-up wires them (the recording with its capture over the PulseAudio
// device layer, `AppServices`, the command dispatcher), over the fake shell in a temporary data folder.
// Which sound server the device layer reaches is the environment's: the audio rig under ctest's pulse
// label, none at all elsewhere.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quon_base/runtime.h"
#include "quon_desktop_lib/commands.h"
#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/wiring.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/system.h"
#include "quon_platform/pulse_audio.h"
#include "quon_test/temp_folder.h"
#include "shell_call.h"

namespace wired_program {

namespace fs = std::filesystem;
namespace ipc = quon_platform::ipc;
using quon_platform::Json;

class Program {
 public:
  Program() : shell_(folder_ / "data"), runtime_(4, 2) {
    quon_desktop_lib::wiring::register_states(
        shell_, runtime_,
        {std::shared_ptr<quon_platform::audio::Host>(quon_platform::audio::pulse::make_host()),
         std::make_shared<quon_platform::FakeSleepInhibitor>(),
         std::make_shared<quon_platform::FakeRegistry>()});
    shell_.states().finish_building();
    handler_ = quon_desktop_lib::commands::command_handler(shell_);
  }
  ~Program() {
    if (shell_.state<quon_desktop_lib::recording::Recordings>().status()) (void)call("stop_recording");
    runtime_.shutdown();
  }

  quon_platform::FakeShell& shell() { return shell_; }
  quon_base::runtime::Runtime& runtime() { return runtime_; }
  fs::path folder() const { return folder_.path(); }

  // Sends the call as the shell does and waits for its answer (bounded, so a lost answer fails the test
  // instead of hanging it). Nothing: no answer came.
  std::optional<ipc::Answer> call(const std::string& command, Json args = Json::object()) {
    return commands_test::call(handler_, command, std::move(args), "main").answer;
  }

  // The answer's JSON, or its error as a JSON string.
  Json answer_json(const std::optional<ipc::Answer>& answer) {
    if (!answer) return Json("(no answer)");
    if (!answer->has_value()) return answer->error();
    if (const auto* written = std::get_if<ipc::JsonText>(&**answer)) return Json::parse(written->text);
    const Json* json = std::get_if<Json>(&**answer);
    return json != nullptr ? *json : Json("(raw answer)");
  }

  std::vector<quon_platform::FakeShell::Event> events_named(std::string_view name) const {
    return commands_test::events_named(shell_, name);
  }

 private:
  quon_test::TempFolder folder_{"wired"};
  quon_platform::FakeShell shell_;
  quon_base::runtime::Runtime runtime_;
  ipc::CommandHandler handler_;
};

}  // namespace wired_program
