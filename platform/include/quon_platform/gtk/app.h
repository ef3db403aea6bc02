// The web-view shell on GTK 3 and WebKitGTK: one GtkWindow with one WebKitWebView per label, pages served
// from the application's own scheme, page calls through a script message handler with reply (JSON) or
// through the IPC scheme (raw bodies), events into the pages by evaluating a script.
//
// Wire protocol with the page-side bridge (docs/shell-bridge.md):
// - at document start every page gets `window.__quonShell = { label }`; the bridge adds `dispatch`;
// - JSON calls: `webkit.messageHandlers.quon.postMessage(JSON.stringify({cmd, args}))`, answered with the
//   text of {"ok":true,"json":...}, {"ok":true,"bytes":"<base64>"} or {"ok":false,"error":"..."};
// - raw calls: POST <ipc scheme>://localhost/<command, URI-encoded> with the bytes and headers; status 200
//   with "application/json" or "application/octet-stream", or status 400 with the error text; a broken
//   message (not a JSON text with `cmd`) is rejected with "Malformed call."; arguments nested deeper than
//   the JSON reader's limit are answered with the argument error
//   "invalid args `{key}` for command `{cmd}`: recursion limit exceeded" and reach no handler;
// - events: `__quonShell.dispatch(event, payload, target)`, target a window label or null, evaluated only
//   in the web views whose page listens to the event (`plugin:event|listen` / `unlisten`).
//
// Every call is marked local only when the calling web view is one of ours and shows a page of the
// application's own origin (and, for the IPC scheme, the request's Origin is that origin); the command
// grants refuse every non-local call. Everything here runs on the main thread except `post`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quon_platform/ipc.h"
#include "quon_platform/window.h"

namespace quon_platform::gtk {

struct WindowOptions {
  std::string label;
  std::string url;  // what the web view loads: a full URL
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false, resizable = true, decorations = true, visible = true, focus = true;
  bool maximized = false, always_on_top = false, skip_taskbar = false;
  std::optional<std::array<std::uint8_t, 4>> background;  // red, green, blue, alpha
  // Card windows made in code: see-through where the page is, on every workspace, out of the pager.
  bool transparent = false, sticky = false, skip_pager = false;
  // False: the page keeps its timers at full rate while the window is hidden or covered.
  bool throttle_when_hidden = true;
};

struct AssetAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct Options {
  std::string app_scheme = "quon-app";  // pages live at <app_scheme>://localhost/
  std::string ipc_scheme = "quon-ipc";
  std::string message_handler = "quon";
  std::function<AssetAnswer(std::string_view url)> serve;
  std::function<void(ipc::Request, ipc::Responder)> on_call;
  std::function<void(Window&, WindowEvent&)> on_window_event;
  std::vector<std::string> page_scripts;  // run at document start of every page, after the shell marker
  std::optional<RgbaImage> default_icon;
  // Test programs only: lets WebKitWebDriver drive the windows. Every web view is marked as controlled by
  // automation and a new automation session is handed the "main" window's view.
  bool allow_automation = false;
};

class App final : public Shell, public Windows {
 public:
  // Fails when GTK cannot start (no display).
  static std::expected<std::unique_ptr<App>, std::string> create(Options options);
  ~App() override;

  std::string origin() const;

  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& window_options);
  std::shared_ptr<Window> window(std::string_view label) override;
  void exit(int code) override;
  // The GtkWindow (as a GtkWidget*) of the window with this label, or null.
  void* native_window(std::string_view label) const;
  // Reports `role` as broken (quon_base/thread_role.h) unless called on the main thread.
  void expect_main_thread(std::string_view role) const;

  // The Shell: callable from any thread.
  void post_to_main(std::function<void()> work) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<std::filesystem::path, std::string> data_folder() const override;
  std::expected<std::filesystem::path, std::string> config_folder() const override;
  std::expected<std::filesystem::path, std::string> downloads_folder() const override;
  // On the main thread: destroys the windows, flushes the log and executes the program's file again.
  void restart() override;
  // Runs the main loop until `exit`; returns the exit code.
  int run();

  // The shell's own commands that need the windows: the "window" and "event" plug-ins. False when the
  // plug-in or command is not one of them (nothing answered).
  bool plugin_command(std::string_view plugin, std::string_view command, const ipc::Request& request,
                      const ipc::Responder& responder);

  // Test builds only (linux/gtk_testing/, the target quon_platform_gtk_testing): the program does not link
  // them. Runs `body` (an async function body, may `await`) in the window's page and waits, running the main
  // loop, for its JSON result or its error text. Every wait here gives up with an error after a minute.
  std::expected<Json, std::string> run_script(std::string_view label, const std::string& body);
  // Waits, running the main loop, until the window's page has finished loading.
  std::expected<void, std::string> wait_loaded(std::string_view label);
  // Loads `url` in the window and waits, running the main loop, until that page has finished loading. A
  // script must not be run while a page goes: a load into another origin swaps the web process, and a
  // call sent to the old one may never be answered.
  std::expected<void, std::string> load_page(std::string_view label, const std::string& url);
  // Writes a PNG of the window's visible page.
  std::expected<void, std::string> snapshot(std::string_view label, const std::filesystem::path& png);

  struct Impl;

 private:
  std::expected<void, std::string> deliver(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> deliver_to(std::string_view label, std::string_view event,
                                              const Json& payload) override;
  void deliver_event(std::string event, std::string script, std::optional<std::string> target);
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes a PNG (or any image GdkPixbuf reads) into RGBA pixels of the given size.
std::expected<RgbaImage, std::string> decode_image(std::span<const unsigned char> bytes, int width,
                                                   int height);

}  // namespace quon_platform::gtk
