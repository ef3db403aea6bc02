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
#include "quon_desktop_lib/services.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/system.h"
#include "quon_platform/pulse_audio.h"

namespace wired_program {

namespace fs = std::filesystem;
namespace ipc = quon_platform::ipc;
using quon_platform::Json;

class Program {
 public:
  Program() : folder_(make_folder()), shell_(folder_ / "data"), runtime_(4, 2) {
    quon_desktop_lib::services::register_states(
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
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  quon_platform::FakeShell& shell() { return shell_; }
  quon_base::runtime::Runtime& runtime() { return runtime_; }
  fs::path folder() const { return folder_; }

  // Sends the call as the shell does and waits for its answer (bounded, so a lost answer fails the test
  // instead of hanging it). Nothing: no answer came.
  std::optional<ipc::Answer> call(const std::string& command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::Responder responder([promise](ipc::Answer answer) { promise->set_value(std::move(answer)); });
    ipc::Request request;
    request.command = command;
    request.body = std::move(args);
    request.window_label = "main";
    request.webview_label = "main";
    request.local = true;
    if (!handler_(std::move(request), responder)) responder.fail("Command " + command + " not found");
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // The answer's JSON, or its error as a JSON string.
  Json answer_json(const std::optional<ipc::Answer>& answer) {
    if (!answer) return Json("(no answer)");
    if (!answer->has_value()) return answer->error();
    const Json* json = std::get_if<Json>(&**answer);
    return json != nullptr ? *json : Json("(raw answer)");
  }

  std::vector<quon_platform::FakeShell::Event> events_named(std::string_view name) const {
    std::vector<quon_platform::FakeShell::Event> out;
    for (auto& event : shell_.events()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }

 private:
  static fs::path make_folder() {
    std::string pattern = (fs::temp_directory_path() / "quon-wired-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  fs::path folder_;
  quon_platform::FakeShell shell_;
  quon_base::runtime::Runtime runtime_;
  ipc::CommandHandler handler_;
};

}  // namespace wired_program
