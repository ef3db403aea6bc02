// A page's call into the native half and its answer, independent of the web view that carries them.
//
// A call carries the command name, JSON arguments or raw bytes, the request headers and the labels of the
// calling window and web view. It is answered exactly once through its Responder, from any thread and at
// any time later: the first answer wins, later ones are ignored, and a call whose every Responder copy is
// dropped unanswered is answered with an error so that the page never waits forever.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quon_platform/shell.h"

namespace quon_platform::ipc {

using quon_platform::Json;

struct Raw {
  std::vector<std::uint8_t> bytes;
};

// A JSON value already written out compactly, answered as it stands: an answer made of parts kept
// between calls is joined instead of being built and written again, and the thread that delivers it
// writes nothing.
struct JsonText {
  std::string text;
};

using Body = std::variant<Json, Raw, JsonText>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string command;
  Body body;
  Headers headers;  // names in lower case
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // URL of the calling page
  bool local = false;    // the page lies under the application's own origin
};

// Success: a JSON value or raw bytes. Failure: a JSON value, normally the error text as a JSON string.
using Answer = std::expected<Body, Json>;

class Responder {
 public:
  explicit Responder(std::function<void(Answer)> deliver);

  void answer(Answer answer) const;
  void ok(Json value) const { answer(Body(std::move(value))); }
  void fail(std::string text) const { answer(std::unexpected(Json(std::move(text)))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application command handler: returns false, without answering, for a command it does not know.
using CommandHandler = std::function<bool(Request request, Responder responder)>;

// The value of a header, or nothing.
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace quon_platform::ipc
