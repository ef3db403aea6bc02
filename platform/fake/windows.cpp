/*
 * Scripted in-memory windows, plus the one-shot answer channel and header lookup used for IPC.
 * Window operations go through `step`, which records the call and decides whether it fails; state
 * is read or changed only after it succeeds. Copies of a responder that share one `State` compete
 * for a single callback, so at most one answer is delivered.
 */
#include <algorithm>
#include <cctype>
#include <mutex>

#include "quon_platform/fake/window.h"
#include "quon_platform/ipc.h"

namespace quon_platform {

std::expected<void, std::string> FakeWindow::step(const char* name) {
  // Recorded before the failure check, so failed calls show up in `calls` too. With "show" in
  // `failing`, `show()` adds "show", returns "show failed" and leaves `visible` as it was.
  calls.emplace_back(name);
  if (failing.contains(name)) return std::unexpected(std::string(name) + " failed");
  return {};
}

std::expected<bool, std::string> FakeWindow::is_visible() {
  if (auto ok = step("is_visible"); !ok) return std::unexpected(ok.error());
  return visible;
}

std::expected<void, std::string> FakeWindow::unminimize() {
  auto ok = step("unminimize");
  if (ok) minimized = false;
  return ok;
}

std::expected<void, std::string> FakeWindow::show() {
  auto ok = step("show");
  if (ok) visible = true;
  return ok;
}

std::expected<void, std::string> FakeWindow::set_focus() {
  return step("set_focus");
}

std::expected<void, std::string> FakeWindow::hide() {
  auto ok = step("hide");
  if (ok) visible = false;
  return ok;
}

std::expected<std::pair<int, int>, std::string> FakeWindow::outer_position() {
  if (auto ok = step("outer_position"); !ok) return std::unexpected(ok.error());
  return position;
}

std::expected<double, std::string> FakeWindow::scale_factor() {
  if (auto ok = step("scale_factor"); !ok) return std::unexpected(ok.error());
  return scale;
}

std::expected<std::optional<std::string>, std::string> FakeWindow::monitor_name() {
  if (auto ok = step("monitor_name"); !ok) return std::unexpected(ok.error());
  return monitor;
}

std::shared_ptr<FakeWindow> FakeWindows::add_window(std::string label) {
  auto window = std::make_shared<FakeWindow>(label);
  // Adding a label again replaces the map entry; holders of the earlier window keep that old
  // object.
  windows[std::move(label)] = window;
  return window;
}

std::shared_ptr<Window> FakeWindows::window(std::string_view label) {
  const auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second;
}

}  // namespace quon_platform

namespace quon_platform::ipc {

struct Responder::State {
  std::mutex mutex;
  std::function<void(Answer)> deliver;  // emptied by the first answer

  ~State() {
    // Runs when the last owner lets go; a callback still present means nobody answered, so the
    // caller gets an error instead of waiting forever.
    if (deliver) deliver(std::unexpected(Json("The command ended without an answer.")));
  }
};

Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::answer(Answer answer) const {
  std::function<void(Answer)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    deliver = std::move(state_->deliver);
    // A moved-from `std::function` has an unspecified value, so it is emptied explicitly;
    // `answered` and the destructor test it.
    state_->deliver = nullptr;
  }
  // Called after the lock is released, so the callback may itself use this responder without
  // deadlocking. A second answer finds an empty function and is dropped.
  if (deliver) deliver(std::move(answer));
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  // Turns true once the callback is taken, possibly before it has finished running.
  return !state_->deliver;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // With duplicate names the first in iteration order wins; the result points into `headers` and
    // must not outlive it.
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace quon_platform::ipc
