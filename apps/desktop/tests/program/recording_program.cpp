// The program exactly as `run` runs it, except that once it is ready it starts a recording of the
// microphone through the command handler the page bridge calls, and prints "recording_folder=<folder>"
// (or "recording_not_started <error>") on its own line. Tests use it to see what ending the running program
// does to a recording.
#include <cstdio>

#include "quon_base/json.h"
#include "quon_desktop_linux/run.h"

int main(int argc, char** argv) {
  quon_desktop_lib::RunHooks hooks;
  hooks.on_ready = [](quon_desktop_lib::DesktopShell& shell) {
    quon_platform::ipc::Request request;
    request.command = "start_recording";
    request.body = quon_platform::Json{{"source", "mic"}};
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
    if (!shell.plugins.invoke_handler(std::move(request), responder)) responder.fail("no start_recording");
  };
  return quon_desktop_lib::run(argc, argv, std::move(hooks));
}
