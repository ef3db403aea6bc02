// The program exactly as `run` runs it, except that once it is ready it starts a recording of the
// microphone (or of the source QUON_TEST_RECORDING_SOURCE names) through the command handler the page
// bridge calls, and prints "recording_asked_ms=<steady clock>" as it asks, then "recording_folder=<folder>"
// (or "recording_not_started <error>") on their own lines. Tests use it to see what ending the running
// program does to a recording.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quon_base/json.h"
#include "quon_desktop_linux/run.h"

int main(int argc, char** argv) {
  quon_desktop_lib::RunHooks hooks;
  hooks.on_ready = [](quon_desktop_lib::DesktopShell& shell) {
    quon_platform::ipc::Request request;
    request.command = "start_recording";
    const char* source = std::getenv("QUON_TEST_RECORDING_SOURCE");
    request.body =
        quon_platform::Json{{"source", source != nullptr ? std::string(source) : std::string("mic")}};
    request.window_label = "main";
    request.webview_label = "main";
    request.local = true;
    quon_platform::ipc::Responder responder([](quon_platform::ipc::Answer answer) {
      const quon_platform::Json* json = answer ? std::get_if<quon_platform::Json>(&*answer) : nullptr;
      if (json != nullptr && json->contains("dir")) {
        std::printf("recording_folder=%s\n", (*json)["dir"].get<std::string>().c_str());
      } else {
        std::printf("recording_not_started %s\n",
                    answer ? "(no folder)" : quon_base::json::write_compact(answer.error()).c_str());
      }
      std::fflush(stdout);
    });
    const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::printf("recording_asked_ms=%lld\n", static_cast<long long>(asked.count()));
    std::fflush(stdout);
    if (!shell.plugins.invoke_handler(std::move(request), responder)) responder.fail("no start_recording");
  };
  return quon_desktop_lib::run(argc, argv, std::move(hooks));
}
