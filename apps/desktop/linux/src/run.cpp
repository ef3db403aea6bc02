/*
 * Starts the desktop program on Linux, runs its main loop and takes it down again. run first tries
 * to become the single instance, and a second start only hands over its arguments and folder. The
 * first one builds the context, then the shell with its callbacks, then the states, and posts the
 * setup to the main loop. The callbacks reach the shell through a raw pointer and the context
 * through a reference, so both must outlive their use. On the way out the signal watches go first,
 * then the exit stops run, then the runtime shuts down.
 */
#include "quon_desktop_linux/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "quon_base/fatal.h"
#include "quon_base/folders.h"
#include "quon_base/log.h"
#include "quon_base/runtime.h"
#include "quon_base/system.h"
#include "quon_desktop_lib/commands.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/second_instance.h"
#include "quon_desktop_lib/setup.h"
#include "quon_desktop_lib/window_events.h"
#include "quon_desktop_lib/window_system.h"
#include "quon_desktop_linux/exit_signals.h"
#include "quon_desktop_linux/system_parts.h"
#include "quon_platform/gtk/single_instance.h"

#ifndef QUON_UPDATES_BASE
#define QUON_UPDATES_BASE ""
#endif

namespace quon_desktop_lib {
namespace {

namespace gtk = quon_platform::gtk;
constexpr std::string_view kTarget = "quon_desktop_lib";

std::expected<Image, std::string> load_icon() {
  const assets::EmbeddedAssetTable icons = assets::icon_table();
  const auto png = icons.get("/32x32.png");
  if (!png) return std::unexpected("the icon resource is missing");
  auto image = gtk::decode_image(*png, 32, 32);
  if (!image) return std::unexpected(image.error());
  return Image{std::move(image->rgba), image->width, image->height};
}

// Builds the context on a thread with an 8 MiB stack, as the construction is deep.
AppContext build_context() {
  // Shared with the new thread by address. It can live on this stack because pthread_join below
  // waits until the thread has finished with it. An empty context then means that failure holds
  // the reason.
  struct Job {
    std::optional<AppContext> context;
    std::string failure;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* building = static_cast<Job*>(data);
        // An exception that left the thread's start function would end the process through
        // std::terminate, so it is caught here and its text carried back.
        try {
          building->context = context(assets::embedded_table(), load_icon);
        } catch (const std::exception& error) {
          building->failure = error.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0)
    quon_base::fatal("unable to create thread with 8MiB stack: " + quon_base::os_error_text(created));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 job.failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// An outside URL ("https://...", "data:...") rather than a page of the application's own origin.
bool has_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return false;
  }
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The kernel's link names the running file whatever argv[0] says. If it can't be read, the bare
// name stands in for the path.
std::string program_path() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("quon") : path.string();
}

}  // namespace

std::expected<std::unique_ptr<DesktopShell>, std::string> build_shell(const AppContext& context,
                                                                      RunHooks hooks) {
  auto shell = std::make_unique<DesktopShell>();
  // The callbacks below keep this raw pointer. It stays good when the unique_ptr is returned, as
  // the shell itself doesn't move on the heap.
  DesktopShell* raw = shell.get();

  gtk::Options options;
  options.app_scheme = std::string(kAppScheme);
  options.ipc_scheme = std::string(config::kIpcScheme);
  options.page_scripts = {std::string(calls::kLinkClickScript)};
  options.allow_automation = hooks.allow_automation;
  if (context.default_window_icon) {
    options.default_icon =
        gtk::RgbaImage{context.default_window_icon->rgba, context.default_window_icon->width,
                       context.default_window_icon->height};
  }
  // A copy, so the configuration in the context keeps its own directives. The extra source is
  // added only to a connect-src that is already there; without one nothing is added.
  csp::CspDirectives directives = context.config.security.csp;
  for (csp::Directive& directive : directives) {
    if (directive.name == "connect-src" && !hooks.connect_source.empty())
      directive.sources += " " + hooks.connect_source;
  }
  const std::string policy = csp::to_text(directives);
  const csp::Exemption exemption = context.config.security.dangerous_disable_asset_csp_modification;
  assets::ServeSettings serve;
  serve.origin = std::string(kAppScheme) + "://localhost";
  if (context.config.security.headers) serve.extra_headers = *context.config.security.headers;
  // Looks up the hashes by the key the page was found under, while the policy text and the
  // exemption are the same for every page. The context is held by reference, so it must outlive
  // the shell.
  serve.policy = [&context, policy, exemption](std::string page, std::string_view key) {
    const std::vector<assets::HashSource> hashes = context.assets.page_hashes(key);
    auto result = csp::apply(std::move(page), hashes, policy, exemption);
    return std::pair(std::move(result.page), std::move(result.header));
  };
  options.serve = [&context, serve](std::string_view url) {
    assets::Response response = assets::serve(context.assets, serve, url);
    return gtk::AssetAnswer{response.status, std::move(response.headers), std::move(response.body)};
  };
  // app is read at the time of the call, since it is filled in only after the GTK application
  // exists. No call may arrive before then.
  options.on_call = [raw](quon_platform::ipc::Request request, quon_platform::ipc::Responder responder) {
    calls::route(*raw->app, raw->plugins, std::move(request), std::move(responder));
  };
  options.on_window_event = [raw](quon_platform::Window& window, quon_platform::WindowEvent& event) {
    on_window_event(*raw->app, window, event);
  };

  auto created = gtk::App::create(std::move(options));
  if (!created) return std::unexpected(created.error());
  shell->gtk = std::move(*created);
  shell->app = std::make_unique<App>(App{*shell->gtk, *shell->gtk, context});
  shell->screen = std::make_unique<gtk::GtkScreen>(*shell->gtk);
  shell->tray =
      hooks.make_tray ? hooks.make_tray() : std::make_unique<gtk::IndicatorTray>(gtk::tray_runtime_folder());

  calls::Plugins& plugins = shell->plugins;
  plugins.invoke_handler = std::move(hooks.invoke_handler);
  plugins.shell_commands = [raw](std::string_view plugin, std::string_view command,
                                 const calls::Request& request, const calls::Responder& responder) {
    return raw->gtk->plugin_command(plugin, command, request, responder);
  };
  plugins.open_url = [raw](std::string_view url) { return raw->gtk->open_url(url); };
  plugins.reveal_item = [](std::string_view path) { return gtk::reveal_item(std::filesystem::path(path)); };
  plugins.get_password = [](std::string service, std::string user, calls::Responder responder) {
    // There are three outcomes: an error fails the call, a stored password is the answer, and a
    // missing entry answers null, which isn't an error. The responder is captured by copy, so the
    // answer may come after this function has returned.
    gtk::get_password(service, user, [responder](auto result) {
      if (!result) return responder.fail(result.error());
      *result ? responder.ok(**result) : responder.ok(nullptr);
    });
  };
  plugins.set_password = [](std::string service, std::string user, std::string password,
                            calls::Responder responder) {
    gtk::set_password(service, user, password, [responder](auto result) {
      result ? responder.ok(nullptr) : responder.fail(result.error());
    });
  };
  plugins.delete_password = [](std::string service, std::string user, calls::Responder responder) {
    gtk::delete_password(service, user, [responder](auto result) {
      result ? responder.ok(nullptr) : responder.fail(result.error());
    });
  };

  const std::string program = program_path();
  // The identifier and the program path are captured by value, because a scheme may be registered
  // after this function has returned.
  shell->gtk->states().manage<deep_link::DeepLink>(
      config::deep_link_schemes(context.config),
      [identifier = context.config.identifier, program](std::string_view scheme) {
        return gtk::register_scheme_handler(identifier, std::string(scheme), program);
      });
  return shell;
}

// Goes after build_shell, which already added the deep link state. finish_building comes after the
// last manage call, so a new state belongs above it.
void install_states(DesktopShell& shell, quon_base::runtime::Runtime& runtime,
                    const wiring::SystemParts& parts) {
  wiring::register_states(*shell.gtk, runtime, parts);
  shell.gtk->states().manage<WindowSystem>(*shell.app, *shell.screen, *shell.tray, runtime.executor(),
                                           quon_base::clock::steady());
  shell.gtk->states().finish_building();
  // A handler given through the hooks wins; the standard one is made only in its absence, once the
  // states are in place.
  if (!shell.plugins.invoke_handler) shell.plugins.invoke_handler = commands::command_handler(*shell.gtk);
}

std::expected<void, std::string> create_window(DesktopShell& shell, const config::WindowConfig& window) {
  gtk::WindowOptions window_options;
  window_options.label = window.label;
  // A page of the application such as "index.html" becomes the origin, a slash and the name, while
  // a URL with a scheme goes through unchanged. A leading slash in the configuration would give
  // two.
  window_options.url = has_scheme(window.url) ? window.url : shell.gtk->origin() + "/" + window.url;
  window_options.title = window.title;
  window_options.width = static_cast<int>(window.width);
  window_options.height = static_cast<int>(window.height);
  // Limits and positions that the configuration leaves out are not touched, so the defaults of
  // WindowOptions stand.
  if (window.min_width) window_options.min_width = static_cast<int>(*window.min_width);
  if (window.min_height) window_options.min_height = static_cast<int>(*window.min_height);
  if (window.max_width) window_options.max_width = static_cast<int>(*window.max_width);
  if (window.max_height) window_options.max_height = static_cast<int>(*window.max_height);
  if (window.x) window_options.x = static_cast<int>(*window.x);
  if (window.y) window_options.y = static_cast<int>(*window.y);
  window_options.center = window.center;
  window_options.resizable = window.resizable;
  window_options.decorations = window.decorations;
  window_options.visible = window.visible;
  window_options.focus = window.focus;
  window_options.maximized = window.maximized;
  window_options.always_on_top = window.always_on_top;
  window_options.skip_taskbar = window.skip_taskbar;
  window_options.throttle_when_hidden =
      window.background_throttling != config::BackgroundThrottling::Disabled;
  if (window.background_color) {
    const auto& c = *window.background_color;
    window_options.background = std::array<std::uint8_t, 4>{c.red, c.green, c.blue, c.alpha};
  }
  auto created = shell.gtk->create_window(window_options);
  if (!created) return std::unexpected(created.error());
  return {};
}

int run(int argc, char** argv, RunHooks hooks) {
  quon_base::log::install(quon_base::log::configure_from_environment());

  gtk::Handover handover;
  for (int i = 1; i < argc; ++i) handover.arguments.emplace_back(argv[i]);
  std::error_code cwd_error;
  handover.cwd = std::filesystem::current_path(cwd_error).string();
  gtk::SingleInstance::Role role = gtk::SingleInstance::Role::Primary;
  auto instance =
      gtk::SingleInstance::acquire(std::string(quon_base::folders::kAppIdentifier), handover, role);
  // Failing to acquire the instance isn't fatal: the program warns and runs on its own, without
  // listening for second starts.
  if (!instance) {
    quon_base::log::warn(kTarget, "single_instance_unavailable", {{"error", instance.error()}});
  } else if (role == gtk::SingleInstance::Role::Secondary) {
    quon_base::log::info(kTarget, "handed_over_to_running_instance");
    return 0;
  }

  // Declared before the shell and so destroyed after it, as callbacks of the shell refer to it.
  const AppContext context = build_context();
  // The hooks go in as a copy, since exit_stops and on_ready are still needed below.
  auto shell = build_shell(context, hooks);
  if (!shell) quon_base::fatal("error while building the Quon app: " + shell.error());
  DesktopShell& desktop = **shell;
  // From here on a termination signal quits as the program's own quit does (read once the main loop
  // runs), so the exit path below runs for it too.
  auto signals = std::make_unique<ExitSignals>([&desktop](int) { desktop.gtk->exit(0); });
  // One run time for the whole program. It goes before the shell does: a task it abandons may still
  // answer a call through the shell.
  quon_base::runtime::Runtime runtime;
  const wiring::SystemParts parts = system_parts();
  install_states(desktop, runtime, parts);
  App& app = *desktop.app;

  if (instance && *instance) {
    (*instance)->listen(
        [&app](gtk::Handover second) { on_second_instance(app, second.arguments, second.cwd); });
  }

  // Uses the same audio host and updater as the states registered above, not a second set.
  SetupParts setup_parts{
      [&desktop](const config::WindowConfig& window) { return create_window(desktop, window); },
      QUON_UPDATES_BASE, meeting_parts(parts.audio), parts.updater};
  const ExitStops stops =
      hooks.exit_stops ? hooks.exit_stops(app) : wiring::exit_stops(*desktop.gtk, runtime.executor());
  // The closure captures locals of run by reference, so it must be executed before run returns. An
  // error in setup ends the program before the Ready event goes out.
  desktop.gtk->post_to_main([&] {
    if (auto done = setup(app, setup_parts); !done) {
      quon_base::fatal("Failed to setup app: error encountered during setup hook: " + done.error());
    }
    quon_base::log::info(kTarget, "ready", {{"origin", desktop.gtk->origin()}});
    on_run_event(stops, RunEvent::Ready);
    if (hooks.on_ready) hooks.on_ready(desktop);
  });
  const int code = desktop.gtk->run();
  signals.reset();  // no main loop runs from here on: a signal ends the process at once
  // The stops run before the runtime shuts down, as the standard ones are built on its executor.
  on_run_event(stops, RunEvent::Exit);
  runtime.shutdown();
  return code;
}

}  // namespace quon_desktop_lib
