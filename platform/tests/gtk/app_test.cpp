// The GTK shell in a real web view on a virtual display (run through scripts/with-display).
#include "quon_platform/gtk/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quon_platform/gtk/screen.h"
#include "quon_test/role_reports.h"
#include "quon_test/temp_folder.h"

namespace quon_platform::gtk {
namespace {

using quon_platform::Json;

const std::string kPage = R"(<!doctype html><html><head><title>t</title></head>
<body style="background:#2a6;color:#fff;font-size:40px"><p id="p">shell page</p></body></html>)";

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// An App with its callbacks wired to record what reaches them, in order of arrival. The callbacks
// capture this, so a Harness must not be copied or moved while its app lives.
struct Harness {
  std::unique_ptr<App> app;
  std::vector<ipc::Request> calls;
  std::vector<WindowEvent::Kind> events;
  bool keep_open = false;

  // Without on_call a request is answered at once with its own arguments and the window's label.
  // That path reads the body as Json and throws on raw bytes, so a test that sends bytes has to
  // pass its own handler.
  explicit Harness(std::function<void(ipc::Request, ipc::Responder)> on_call = nullptr) {
    Options options;
    options.serve = [](std::string_view url) {
      AssetAnswer answer;
      answer.headers = {{"Content-Type", "text/html"}};
      // A path with /strict gets the page with a policy; any other gets kPage, so "/",
      // "/index.html" and "/island.html" load the same content.
      if (url.find("/strict") != std::string_view::npos) {
        answer.headers.emplace_back("Content-Security-Policy", "default-src 'self'; script-src 'self'");
        answer.body = bytes("<!doctype html><script>window.inline = true;</script><p>strict</p>");
      } else {
        answer.body = bytes(kPage);
      }
      return answer;
    };
    options.on_call = [this, on_call](ipc::Request request, ipc::Responder responder) {
      // Copied first, because the handler below may take the request by move.
      calls.push_back(request);
      if (on_call) {
        on_call(std::move(request), std::move(responder));
      } else {
        responder.ok({{"echo", std::get<Json>(request.body)}, {"label", request.window_label}});
      }
    };
    options.on_window_event = [this](Window&, WindowEvent& event) {
      events.push_back(event.kind);
      // keep_open is read at the moment of the request, so a test can change it between two closes
      // of the same window.
      if (event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close = keep_open;
    };
    auto created = App::create(std::move(options));
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed start throws,
    // which the framework reports as a failure of the test.
    if (!created) throw std::runtime_error(created.error());
    app = std::move(*created);
  }

  // Returns after the page has loaded, so scripts that follow find the page in place. A fatal
  // assertion in here ends this method but not the test that called it.
  void open(const std::string& label, const std::string& url) {
    WindowOptions window_options;
    window_options.label = label;
    window_options.url = url;
    window_options.title = label;
    window_options.width = 640;
    window_options.height = 400;
    ASSERT_TRUE(app->create_window(window_options).has_value());
    ASSERT_TRUE(app->wait_loaded(label).has_value());
  }

  // Results compare as plain JSON: key order plays no part.
  nlohmann::json script(const std::string& label, const std::string& body) {
    // The body runs as the inside of an async function: it may await, and what it returns becomes
    // the result. A script that fails marks the test as failed and yields a null JSON value.
    auto result = app->run_script(label, body);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? nlohmann::json::parse(result->dump()) : nlohmann::json();
  }
};

// Relies on the names cmd and args, which invoke_body declares in front of it. The bridge replies
// with a JSON text, parsed here into the envelope: ok true with json or bytes, or ok false with
// error.
const char* kInvoke = R"(
  const reply = await window.webkit.messageHandlers.quon.postMessage(JSON.stringify({cmd, args}));
  return JSON.parse(reply);
)";

// Both values are written as JSON, which JavaScript reads as literals, so quotes in them need no
// further care. "ping" with n = 1 gives: const cmd = "ping"; const args = {"n":1}; followed by
// kInvoke.
std::string invoke_body(const std::string& command, const Json& args) {
  return "const cmd = " + Json(command).dump() + "; const args = " + args.dump() + ";" + kInvoke;
}

TEST(GtkApp, PageCallsANativeCommandAndGetsItsAnswer) {
  Harness h;
  h.open("main", h.app->origin() + "/index.html");
  EXPECT_EQ(h.script("main", "return window.__quonShell.label;"), "main");
  const auto reply = h.script("main", invoke_body("ping", {{"n", 1}}));
  // One reply shows both directions: the arguments reached the handler, as they are back under
  // echo, and the handler's value reached the page under json.
  EXPECT_EQ(reply, nlohmann::json({{"ok", true}, {"json", {{"echo", {{"n", 1}}}, {"label", "main"}}}}));
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].command, "ping");
  EXPECT_TRUE(h.calls[0].local);
  EXPECT_EQ(h.calls[0].page_url, h.app->origin() + "/index.html");
}

TEST(GtkApp, AnswersMayComeLaterFromAnotherThreadAndErrorsAndBytesArriveAsEnvelopes) {
  Harness h([](ipc::Request request, ipc::Responder responder) {
    // The thread captures copies of the request and the responder, since the handler may have
    // returned before the thread uses them.
    std::thread([request, responder] {
      if (request.command == "fail") {
        responder.fail("Not recording.");
      } else if (request.command == "bytes") {
        responder.answer(ipc::Body(ipc::Raw{{0, 1, 2, 255}}));
      }
      // "drop": every copy of the responder goes away unanswered.
    }).detach();
  });
  h.open("main", h.app->origin() + "/");
  EXPECT_EQ(h.script("main", invoke_body("fail", {})),
            nlohmann::json({{"ok", false}, {"error", "Not recording."}}));
  // Bytes travel through the message bridge as base64: 0, 1, 2 become AAEC and the remaining 255
  // becomes /w==.
  EXPECT_EQ(h.script("main", invoke_body("bytes", {})),
            nlohmann::json({{"ok", true}, {"bytes", "AAEC/w=="}}));
  // When the last copy of the responder goes, the page still gets an envelope with ok false, so
  // its await ends instead of hanging.
  EXPECT_EQ(h.script("main", invoke_body("drop", {}))["ok"], false);
}

// An answer already written as JSON text reaches the page as the value it holds, through the message
// bridge and through the ipc scheme alike.
TEST(GtkApp, AnAnswerGivenAsJsonTextArrivesAsItsValue) {
  const std::string text =
      R"([{"dir":"/r/a \"b\"","n":1,"state":null},{"dir":"c","n":2,"state":{"z":1,"a":[]}}])";
  Harness h([text](ipc::Request, ipc::Responder responder) {
    std::thread([text, responder] { responder.answer(ipc::Body(ipc::JsonText{text})); }).detach();
  });
  h.open("main", h.app->origin() + "/");
  const nlohmann::json value = nlohmann::json::parse(text);
  EXPECT_EQ(h.script("main", invoke_body("upload_waiting", {})),
            nlohmann::json({{"ok", true}, {"json", value}}));
  const auto fetched = h.script("main", R"(
    const answer = await fetch('quon-ipc://localhost/upload_waiting', {method: 'POST', body: '{}',
      headers: {'Content-Type': 'application/json'}});
    return {status: answer.status, type: answer.headers.get('Content-Type'), text: await answer.text()};
  )");
  EXPECT_EQ(fetched["status"], 200);
  EXPECT_EQ(fetched["type"], "application/json");
  // The string itself is compared here, not the value it holds, so the ipc scheme has to pass the
  // answer on character for character.
  EXPECT_EQ(fetched["text"], text);
}

TEST(GtkApp, RawCallsCarryBytesAndHeadersThroughTheIpcScheme) {
  Harness h([](ipc::Request request, ipc::Responder responder) {
    // The page escapes the space in the command name for the URL; the handler sees the name
    // decoded.
    if (request.command == "upload piece") {
      auto& raw = std::get<ipc::Raw>(request.body);
      // Reversing the bytes tells the handler's answer from a mere copy of the request: 1, 2, 3
      // must come back as 3, 2, 1.
      std::reverse(raw.bytes.begin(), raw.bytes.end());
      responder.answer(ipc::Body(std::move(raw)));
    } else {
      responder.fail("Command " + request.command + " not found");
    }
  });
  h.open("main", h.app->origin() + "/");
  const auto result = h.script("main", R"(
    const answer = await fetch('quon-ipc://localhost/' + encodeURIComponent('upload piece'), {
      method: 'POST', body: new Uint8Array([1, 2, 3]),
      headers: {'Content-Type': 'application/octet-stream', 'x-file-name': 'notes.qpc'}});
    const bytes = Array.from(new Uint8Array(await answer.arrayBuffer()));
    const refused = await fetch('quon-ipc://localhost/nope', {method: 'POST', body: new Uint8Array([9]),
      headers: {'Content-Type': 'application/octet-stream'}});
    return {status: answer.status, type: answer.headers.get('Content-Type'), bytes,
            refusedStatus: refused.status, refusedText: await refused.text()};
  )");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["type"], "application/octet-stream");
  EXPECT_EQ(result["bytes"], nlohmann::json::array({3, 2, 1}));
  // Through the scheme a failure has no envelope: it is status 400 with the error as the plain
  // body.
  EXPECT_EQ(result["refusedStatus"], 400);
  EXPECT_EQ(result["refusedText"], "Command nope not found");
  ASSERT_FALSE(h.calls.empty());
  EXPECT_TRUE(h.calls[0].local);
  const std::string* name = ipc::find_header(h.calls[0].headers, "x-file-name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "notes.qpc");
}

TEST(GtkApp, CallsFromAnotherOriginAreNotLocal) {
  Harness h;
  // A data: page does not have the app's origin. Its call is still delivered to the handler, and
  // the local flag is what tells it apart.
  h.open("main", "data:text/html,<p>elsewhere</p>");
  h.script("main", invoke_body("ping", {}));
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_FALSE(h.calls[0].local);
  EXPECT_EQ(h.calls[0].window_label, "main");
}

TEST(GtkApp, EventsReachEveryWindowOrOnlyTheTarget) {
  Harness h;
  h.open("main", h.app->origin() + "/");
  h.open("island", h.app->origin() + "/island.html");
  for (const char* label : {"main", "island"}) {
    // Replaces the page's own dispatch with one that stores its three arguments: event name,
    // payload and target label. The target is null for an event sent to all windows.
    h.script(label,
             "window.got = []; window.__quonShell.dispatch = (e, p, t) => window.got.push([e, p, t]);");
  }
  // Events go only to pages that listen to them.
  auto listen = [&](const std::string& label, const std::string& event) {
    // Registers a listener as a page would, but straight through the plugin command; window_label
    // says which window listens. The handler number is never called, because dispatch was replaced
    // above.
    ipc::Request request;
    request.command = "plugin:event|listen";
    request.body = Json{{"event", event}, {"handler", 1}};
    request.window_label = label;
    ipc::Responder responder([](const ipc::Answer&) {});
    EXPECT_TRUE(h.app->plugin_command("event", "listen", request, responder));
  };
  // Both windows listen to both events, so when the island lacks ui:confirm-start, the cause is
  // the target and not a missing listener.
  listen("main", "recorder:paused");
  listen("main", "ui:confirm-start");
  listen("island", "recorder:paused");
  listen("island", "ui:confirm-start");
  // Succeeds although no page listens: the result does not tell whether anyone received the event.
  // It must be absent from both lists below.
  ASSERT_TRUE(h.app->emit("not-listened", 1).has_value());
  ASSERT_TRUE(h.app->emit("recorder:paused", true).has_value());
  ASSERT_TRUE(h.app->emit_to("main", "ui:confirm-start", nullptr).has_value());
  EXPECT_FALSE(h.app->emit("bad name!", nullptr).has_value());
  // Scripts run in order, so a later script sees every earlier event.
  EXPECT_EQ(
      h.script("main", "return window.got;"),
      nlohmann::json::parse(R"([["recorder:paused", true, null], ["ui:confirm-start", null, "main"]])"));
  EXPECT_EQ(h.script("island", "return window.got;"),
            nlohmann::json::parse(R"([["recorder:paused", true, null]])"));
}

TEST(GtkApp, PolicyHeaderFromTheAssetAnswerIsEnforced) {
  Harness h;
  h.open("main", h.app->origin() + "/strict");
  // The page's inline script would have set the flag, but script-src 'self' does not allow inline
  // scripts. The comparison turns an undefined flag into a plain false.
  EXPECT_EQ(h.script("main", "return window.inline === true;"), false);
  // Shows that the page did load, so the missing flag is the policy's doing. The parser puts the
  // leading script into the head, which leaves the paragraph as the body's only text.
  EXPECT_EQ(h.script("main", "return document.body.textContent;"), "strict");
}

TEST(GtkApp, CloseRequestsGoToTheHandlerWhichMayKeepTheWindow) {
  Harness h;
  h.keep_open = true;
  h.open("main", h.app->origin() + "/");
  ipc::Request request;
  request.command = "plugin:window|close";
  request.body = Json{{"label", "main"}};
  request.window_label = "main";
  bool handled = false;
  ipc::Responder responder([&](ipc::Answer) { handled = true; });
  EXPECT_TRUE(h.app->plugin_command("window", "close", request, responder));
  // The close command is answered even when the handler keeps the window, and before
  // plugin_command returns: no main loop runs in between.
  EXPECT_TRUE(handled);
  EXPECT_NE(h.app->window("main"), nullptr);
  // Searched for rather than compared as a whole list, since other kinds of window events may have
  // been recorded too.
  EXPECT_NE(std::find(h.events.begin(), h.events.end(), WindowEvent::Kind::CloseRequested), h.events.end());
  h.keep_open = false;
  // The first responder has given its answer, so the second close gets a new one; the request is
  // reused unchanged.
  ipc::Responder second([](const ipc::Answer&) {});
  h.app->plugin_command("window", "close", request, second);
  EXPECT_EQ(h.app->window("main"), nullptr);
}

TEST(GtkApp, WindowOperationsAndASnapshot) {
  Harness h;
  h.open("main", h.app->origin() + "/");
  auto window = h.app->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->is_visible(), true);
  ASSERT_TRUE(window->hide().has_value());
  EXPECT_EQ(window->is_visible(), false);
  ASSERT_TRUE(window->show().has_value());
  ASSERT_TRUE(window->set_focus().has_value());
  // Holds for the virtual display; on a display with another scale this would fail.
  EXPECT_EQ(window->scale_factor(), 1.0);
  const quon_test::TempFolder folder("gtk-snapshot");
  const std::filesystem::path png = folder / "snapshot.png";
  ASSERT_TRUE(h.app->snapshot("main", png).has_value());
  std::ifstream file(png, std::ios::binary);
  char magic[4] = {};
  file.read(magic, 4);
  // A PNG file starts with one non-text byte and then the letters PNG, hence the offset of 1. If
  // the file cannot be read, magic stays all zeros and the comparison fails.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST(GtkApp, WindowAndScreenOperationsOffTheMainThreadAreReported) {
  if (!quon_base::thread_role::kChecked) GTEST_SKIP() << "thread roles are not checked in this build";
  Harness h;
  h.open("main", h.app->origin() + "/");
  auto window = h.app->window("main");
  ASSERT_NE(window, nullptr);
  GtkScreen screen(*h.app);
  const quon_test::RoleReports reports;
  // On the main thread nothing is reported.
  ASSERT_TRUE(window->is_visible().has_value());
  ASSERT_TRUE(screen.inner_size("main").has_value());
  EXPECT_TRUE(reports.texts().empty());
  // Only the check runs off the main thread: the operations themselves still reach GTK, so the ones
  // called here only read.
  std::thread([&] {
    (void)window->is_visible();
    (void)screen.scale_factor("missing");
  }).join();
  // One report for each of the two calls, in call order. The screen call is reported although
  // "missing" names no window.
  EXPECT_EQ(reports.texts(),
            (std::vector<std::string>{"thread role broken: a window operation called off its thread",
                                      "thread role broken: a screen operation called off its thread"}));
}

}  // namespace
}  // namespace quon_platform::gtk
