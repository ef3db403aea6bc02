// Start-up on Linux: logging, the single instance, the application context on its own thread, the GTK shell
// with its hooks, the program's state objects over the system's facilities, the set-up hook and the run loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "quon_base/runtime.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/calls.h"
#include "quon_desktop_lib/run_events.h"
#include "quon_desktop_lib/wiring.h"
#include "quon_platform/gtk/app.h"
#include "quon_platform/gtk/screen.h"

namespace quon_desktop_lib {

// What later parts of the program plug into start-up.
struct RunHooks {
  // The IPC command handler: every application command a page of our own origin sends, after the grants.
  // Empty in `run`: the command dispatcher over the program's own shell.
  quon_platform::ipc::CommandHandler invoke_handler;
  // The stops of the exit path (recording, detector). Empty in `run`: the recording stop on the run time.
  std::function<ExitStops(App&)> exit_stops;
  // Runs on the main thread once the program is ready. Empty in `run`; tests drive the running program.
  std::function<void(struct DesktopShell&)> on_ready;
  // Test programs only; `run` sets neither. A further origin the pages may reach (a local test service),
  // and WebKitWebDriver's control of the windows.
  std::string connect_source;
  bool allow_automation = false;
  // Tests only: the notification area in place of the indicator (a fake whose icon cannot be built).
  std::function<std::unique_ptr<quon_platform::Tray>()> make_tray;
};

// The shell with every hook installed, built from one context.
struct DesktopShell {
  std::unique_ptr<quon_platform::gtk::App> gtk;
  std::unique_ptr<App> app;
  std::unique_ptr<quon_platform::gtk::GtkScreen> screen;  // the prompt and island windows, the monitors
  std::unique_ptr<quon_platform::Tray> tray;              // the indicator, unless a test gave its own
  calls::Plugins plugins;  // the plug-ins behind the calls; tests may replace single entries
};

// The application's own origin: the asset scheme's.
inline constexpr std::string_view kAppScheme = "quon-app";

std::expected<std::unique_ptr<DesktopShell>, std::string> build_shell(const AppContext& context,
                                                                      RunHooks hooks);

// What `run` does between building the shell and running it: registers the program's state objects
// (`Recordings` first, with the capture over `parts`' device layer, then `AppServices` with `runtime`, then
// the `WindowSystem` over the shell's screen and tray),
// closes the registration and installs the command dispatcher unless the shell already has a handler.
void install_states(DesktopShell& shell, quon_base::runtime::Runtime& runtime,
                    const wiring::SystemParts& parts);

// Builds a window from its declared entry: pages of the application's own origin load from it.
std::expected<void, std::string> create_window(DesktopShell& shell, const config::WindowConfig& window);

// The program: does not return normally; the exit code is the run loop's.
int run(int argc, char** argv, RunHooks hooks = {});

}  // namespace quon_desktop_lib
