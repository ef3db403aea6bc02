// The application handle the hooks receive: the shell (events, main thread, folders, state registry), the
// windows by label and the application context.
#pragma once

#include "quon_base/log.h"
#include "quon_desktop_lib/context.h"
#include "quon_platform/shell.h"
#include "quon_platform/window.h"

namespace quon_desktop_lib {

struct App {
  quon_platform::Shell& shell;
  quon_platform::Windows& windows;
  const AppContext& context;
};

// The application handle as a state object, for commands that reach the windows; registered by the set-up.
struct AppHandle {
  static constexpr std::string_view type_path = "quon_desktop_lib::AppHandle";
  explicit AppHandle(App& handled) : app(handled) {}
  App& app;
};

// Brings `main` forward (un-minimise, show, focus) and sends "window-opened" to every window when it had
// been hidden. Nothing happens when there is no `main`.
void open_main_window(App& app);

// Sends `event` without payload to the windows labelled "main"; the error is the shell's.
std::expected<void, std::string> emit_to_main(App& app, std::string_view event);

// For an event whose sender goes on either way: logs WARN "event_not_sent" under `target` with the event
// and the reason when `sent` failed, so the failure still leaves a trace.
void log_unsent(std::string_view target, std::string_view event,
                const std::expected<void, std::string>& sent);

// The same for a window operation (show, hide, focus, move, resize): logs "window_operation_failed" under
// `target` with the window's label, the operation and the reason when `done` failed; at WARN, or at DEBUG
// where a failure is meant to pass without a word and only a developer looking for it should see it.
void log_window_failure(std::string_view target, std::string_view window, std::string_view operation,
                        const std::expected<void, std::string>& done,
                        quon_base::log::Level level = quon_base::log::Level::Warn);

}  // namespace quon_desktop_lib
