// The application shell as every component sees it: events to the pages, work for the main thread,
// opening addresses with the system, the application folders and the state registry.
//
// The program has one shell, and code that needs it takes a `Shell& shell`. The GTK implementation lives in
// linux/gtk/, an in-memory one for tests in fake/shell.h. All functions may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "quon_base/json.h"
#include "quon_platform/state.h"

namespace quon_platform {

// Payloads keep their keys in the order they were added.
using Json = quon_base::json::Json;

// Event names: letters, digits and "-", "/", ":", "_" ("recorder:started", "window-opened").
inline bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends the event with its payload to every window. Fails only for a bad event name or a shell that
  // can no longer deliver.
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) {
    if (!valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
    return deliver(event, payload);
  }

  // Sends the event to the windows and listeners labelled `label` only. A missing window is no error.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload) {
    if (!valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
    return deliver_to(label, event, payload);
  }

  // Queues `work` to run on the main thread; never waits for it. Every window operation goes this way.
  virtual void post_to_main(std::function<void()> work) = 0;

  // Opens the address with the system's handler for its scheme.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // The application data folder (roaming data joined with the identifier), the configuration folder (the
  // same folder) and the user's Downloads folder. Only paths: nothing is created. The error is the
  // resolver's text ("unknown path").
  virtual std::expected<std::filesystem::path, std::string> data_folder() const = 0;
  virtual std::expected<std::filesystem::path, std::string> config_folder() const = 0;
  virtual std::expected<std::filesystem::path, std::string> downloads_folder() const = 0;

  // Runs the exit clean-up (windows gone, log flushed) and starts this program's file again with the
  // arguments it was started with, in this process. Does not return, unless starting fails.
  virtual void restart() = 0;

  StateRegistry& states() { return states_; }

  // Shorthands for the registry's mandatory and optional lookups.
  template <ManagedState T>
  T& state() const {
    return states_.state<T>();
  }
  template <ManagedState T>
  T* try_state() const {
    return states_.try_state<T>();
  }

 private:
  // The implementation's delivery of an event whose name `emit` and `emit_to` have already checked.
  virtual std::expected<void, std::string> deliver(std::string_view event, const Json& payload) = 0;
  virtual std::expected<void, std::string> deliver_to(std::string_view label, std::string_view event,
                                                      const Json& payload) = 0;

  StateRegistry states_;
};

}  // namespace quon_platform
