// Calls into the command handler as the shell makes them, and reading the fake shell's events: what the
// headless programs of the desktop tests share.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_platform/fake/shell.h"
#include "quon_platform/ipc.h"

namespace commands_test {

namespace ipc = quon_platform::ipc;
using quon_platform::Json;

struct Call {
  bool handled = false;
  std::optional<ipc::Answer> answer;                  // none: no answer came
  mutable std::optional<Json> parsed = std::nullopt;  // of a JSON text answer, once read

  // The error text, or "" for a successful answer.
  std::string error() const {
    if (!answer || answer->has_value()) return "";
    return answer->error().is_string() ? answer->error().get<std::string>() : answer->error().dump();
  }
  // The answer's JSON; an answer given as JSON text reads as the value it holds.
  const Json* json() const {
    if (!answer || !answer->has_value()) return nullptr;
    if (const auto* written = std::get_if<ipc::JsonText>(&**answer)) {
      if (!parsed) parsed = Json::parse(written->text);
      return &*parsed;
    }
    return std::get_if<Json>(&**answer);
  }
  const ipc::Raw* raw() const {
    if (!answer || !answer->has_value()) return nullptr;
    return std::get_if<ipc::Raw>(&**answer);
  }
};

// Hands the call, from the local page of window `label`, to the handler on the calling thread as the
// shell's main thread does, and returns when the handler does; the answer comes through the future. As the
// shell does, a name the handler does not take is rejected. `handled`, when given, tells whether it took it.
inline std::future<ipc::Answer> begin_call(ipc::CommandHandler& handler, const std::string& command,
                                           ipc::Body body, const std::string& label,
                                           bool* handled = nullptr) {
  auto promise = std::make_shared<std::promise<ipc::Answer>>();
  auto future = promise->get_future();
  ipc::Responder responder([promise](ipc::Answer answer) { promise->set_value(std::move(answer)); });
  ipc::Request request;
  request.command = command;
  request.body = std::move(body);
  request.window_label = label;
  request.webview_label = label;
  request.local = true;
  const bool taken = handler(std::move(request), responder);
  if (!taken) responder.fail("Command " + command + " not found");
  if (handled != nullptr) *handled = taken;
  return future;
}

// The call and its answer, waited for within a bound so that a lost answer fails the test instead of
// hanging it.
inline Call call(ipc::CommandHandler& handler, const std::string& command, ipc::Body body,
                 const std::string& label) {
  Call result;
  auto future = begin_call(handler, command, std::move(body), label, &result.handled);
  if (future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) result.answer = future.get();
  return result;
}

// The shell's events of one name, in order.
inline std::vector<quon_platform::FakeShell::Event> events_named(const quon_platform::FakeShell& shell,
                                                                 std::string_view name) {
  std::vector<quon_platform::FakeShell::Event> out;
  for (auto& event : shell.events()) {
    if (event.name == name) out.push_back(event);
  }
  return out;
}

}  // namespace commands_test
