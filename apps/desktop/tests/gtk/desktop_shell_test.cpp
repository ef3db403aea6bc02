// The desktop shell as the program builds it, in real web views on a virtual display (run through
// scripts/with-display), serving the fixture UI from tests/data/dist.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "quon_desktop_linux/run.h"
#include "quon_test/eventually.h"

namespace quon_desktop_lib {
namespace {

using quon_platform::Json;

// Each test builds a whole shell around an invoke handler that knows five commands. A call takes
// the real route: script in the page, message handler or quon-ipc scheme, permission check, then
// the handler. shell is declared after context and is therefore destroyed before it.
struct DesktopShellTest : testing::Test {
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::unique_ptr<DesktopShell> shell;
  std::vector<std::string> opened;
  int member_counts = 0;   // calls of `count_members` that reached the handler
  int settings_saves = 0;  // calls of `set_meeting_settings` that reached the handler

  void SetUp() override {
    RunHooks hooks;
    hooks.invoke_handler = [this](calls::Request request, calls::Responder responder) {
      if (request.command == "count_members") {
        ++member_counts;
        // get_if gives null when the body does not hold Json. The answer is then 0, the same as
        // for arguments without a wide member.
        const Json* args = std::get_if<Json>(&request.body);
        responder.ok(args != nullptr && args->contains("wide") ? (*args)["wide"].size() : 0);
      } else if (request.command == "set_meeting_settings") {
        ++settings_saves;
        responder.ok(nullptr);
      } else if (request.command == "device_id") {
        responder.ok("0190a000-0000-7000-8000-000000000000");
      } else if (request.command == "latin1_answer") {
        // In UTF-8 the byte e9 opens a sequence of three bytes, and the text ends right after it.
        responder.ok(Json{{"dir", std::string("/rec/caf\xe9")}});
      } else if (request.command == "latin1_error") {
        responder.fail(std::string("no device \xff\xfe"));
      } else {
        // Tells the shell that the command is unknown here; the page then gets the error that the
        // command was not found.
        return false;
      }
      return true;
    };
    auto built = build_shell(context, hooks);
    // After a fatal failure in SetUp gtest skips the test body, so the tests can use shell without
    // a null check.
    ASSERT_TRUE(built.has_value()) << built.error();
    shell = std::move(*built);
    // Put in place of the real action, so that no browser starts and a test can see which
    // addresses got through.
    shell->plugins.open_url = [this](std::string_view url) {
      opened.emplace_back(url);
      return std::expected<void, std::string>();
    };
  }

  // Returns only once the page has loaded, since the scripts of the tests work on its document. A
  // failed ASSERT leaves this helper but not the test that called it.
  void open(config::WindowConfig window) {
    ASSERT_TRUE(create_window(*shell, window).has_value());
    ASSERT_TRUE(shell->gtk->wait_loaded(window.label).has_value());
  }

  // The text is the body of an async function: it may use await and has to return its result. The
  // result goes through text into nlohmann::json, the type the expected values are written in. A
  // script that fails is recorded as a failure and gives null.
  nlohmann::json script(const std::string& label, const std::string& body) {
    auto result = shell->gtk->run_script(label, body);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? nlohmann::json::parse(result->dump()) : nlohmann::json();
  }

  nlohmann::json invoke(const std::string& label, const std::string& command, const Json& args) {
    // Dumped twice on purpose. The inner dump makes the message text with cmd and args; the outer
    // one turns that text into a quoted JavaScript string, because the handler takes its message
    // as a string. The reply is text as well, hence JSON.parse in the page.
    const auto reply =
        script(label, "return JSON.parse(await window.webkit.messageHandlers.quon.postMessage(" +
                          Json(Json{{"cmd", command}, {"args", args}}.dump()).dump() + "));");
    return reply;
  }
};

TEST_F(DesktopShellTest, MainShowsTheEmbeddedPageCallsCommandsAndReceivesEvents) {
  open(config::main_window());
  // The page's module ran: served from the table, allowed by the policy.
  EXPECT_EQ(script("main", "return document.getElementById('root').textContent;"), "main page");
  EXPECT_EQ(script("main", "return window.__quonShell.label;"), "main");

  EXPECT_EQ(invoke("main", "device_id", Json::object()),
            nlohmann::json({{"ok", true}, {"json", "0190a000-0000-7000-8000-000000000000"}}));
  // An unknown application command passes the permission check and fails at the handler, while the
  // plugin command below stops at the check. The two error texts keep these cases apart.
  EXPECT_EQ(invoke("main", "no_such_command", Json::object()),
            nlohmann::json({{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(invoke("main", "plugin:updater|check", Json::object()),
            nlohmann::json({{"ok", false}, {"error", "Command plugin:updater|check not allowed by ACL"}}));
  EXPECT_EQ(invoke("main", "plugin:window|is_decorated", Json{{"label", "main"}}),
            nlohmann::json({{"ok", true}, {"json", true}}));

  // Takes the place of the page's own dispatch function and records each event with its payload
  // and target. It has to be set before anything is emitted.
  script("main", "window.got = []; window.__quonShell.dispatch = (e, p, t) => window.got.push([e, p, t]);");
  for (const char* event : {"recorder:paused", "ui:confirm-start", "window-opened"}) {
    // Listening is answered with the handler number that was passed in.
    EXPECT_EQ(invoke("main", "plugin:event|listen", Json{{"event", event}, {"handler", 7}}),
              nlohmann::json({{"ok", true}, {"json", 7}}));
  }
  // The window is already open. The page listens for window-opened, yet the list expected below
  // has no such entry, so this call must not send it to the page.
  open_main_window(*shell->app);
  ASSERT_TRUE(shell->app->shell.emit("recorder:paused", true).has_value());
  ASSERT_TRUE(emit_to_main(*shell->app, "ui:confirm-start").has_value());
  // The third value is the target: null for an event sent to all windows, the label for one sent
  // to main alone.
  EXPECT_EQ(
      script("main", "return window.got;"),
      nlohmann::json::parse(R"([["recorder:paused", true, null], ["ui:confirm-start", null, "main"]])"));

  const std::filesystem::path folder = std::filesystem::path(QUON_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(shell->gtk->snapshot("main", folder / "main-window.png").has_value());
  // Shows only that an image was written; its contents are not compared.
  EXPECT_GT(std::filesystem::file_size(folder / "main-window.png"), 100u);
}

// Texts that are not UTF-8 (a Latin-1 file name, a device name) reach the page with U+FFFD in place of
// the bad bytes: in answers, in errors, through the raw scheme and in events.
TEST_F(DesktopShellTest, AnswersAndEventsWithInvalidUtf8ReachThePage) {
  open(config::main_window());
  EXPECT_EQ(invoke("main", "latin1_answer", Json::object()),
            nlohmann::json({{"ok", true}, {"json", {{"dir", "/rec/caf\uFFFD"}}}}));
  // Neither byte can occur anywhere in UTF-8, and each gets a replacement character of its own.
  EXPECT_EQ(invoke("main", "latin1_error", Json::object()),
            nlohmann::json({{"ok", false}, {"error", "no device \uFFFD\uFFFD"}}));
  // Through the scheme the response body is the bare answer, without the ok and json wrapper that
  // the message handler adds.
  EXPECT_EQ(script("main", R"(
    const answer = await fetch('quon-ipc://localhost/latin1_answer', {
      method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}});
    return await answer.json();
  )"),
            nlohmann::json({{"dir", "/rec/caf\uFFFD"}}));

  script("main", "window.got = []; window.__quonShell.dispatch = (e, p, t) => window.got.push([e, p]);");
  EXPECT_EQ(invoke("main", "plugin:event|listen", Json{{"event", "recorder:stopped"}, {"handler", 3}}),
            nlohmann::json({{"ok", true}, {"json", 3}}));
  ASSERT_TRUE(
      shell->app->shell.emit("recorder:stopped", Json{{"dir", std::string("/rec/\xff")}}).has_value());
  nlohmann::json got;
  // An event reaches the page some time after emit returns. The loop asks up to 100 times with 20
  // ms in between; if nothing arrives, got stays empty and the comparison below fails.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = script("main", "return window.got;");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, nlohmann::json::parse(R"([["recorder:stopped", {"dir": "/rec/\uFFFD"}]])"));
}

// A hostile page: 100,000 levels of nesting get an argument error through the message handler and the
// IPC scheme alike and never reach a command; 80,000 members reach it whole.
TEST_F(DesktopShellTest, DeepMessagesAreRefusedAndWideOnesAnswered) {
  open(config::main_window());
  // Both texts are joined by hand in the page, so the nesting is first parsed on the shell's side.
  const auto deep = script("main", R"(
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const message = await window.webkit.messageHandlers.quon.postMessage(
        '{"cmd":"count_members","args":{"into":' + deep + '}}');
    const raw = await fetch('quon-ipc://localhost/count_members', {
      method: 'POST', body: '{"into":' + deep + '}', headers: {'Content-Type': 'application/json'}});
    return {message: JSON.parse(message), status: raw.status, text: await raw.text()};
  )");
  // The error names the top-level argument that contains the nesting, here into.
  const std::string refused = "invalid args `into` for command `count_members`: recursion limit exceeded";
  // One refusal in two forms: the message handler wraps the text with ok set to false, the scheme
  // sends it bare with status 400.
  EXPECT_EQ(
      deep,
      nlohmann::json({{"message", {{"ok", false}, {"error", refused}}}, {"status", 400}, {"text", refused}}));
  EXPECT_EQ(member_counts, 0);

  // The handler answers with the number of members in wide, so 80000 shows that none was dropped.
  // Through the scheme the number arrives as plain text.
  const auto wide = script("main", R"(
    const members = [];
    for (let i = 0; i < 80000; ++i) members.push('"k' + i + '":' + i);
    const args = '{"wide":{' + members.join(',') + '}}';
    const message = await window.webkit.messageHandlers.quon.postMessage(
        '{"cmd":"count_members","args":' + args + '}');
    const raw = await fetch('quon-ipc://localhost/count_members', {
      method: 'POST', body: args, headers: {'Content-Type': 'application/json'}});
    return {message: JSON.parse(message), text: await raw.text()};
  )");
  EXPECT_EQ(wide, nlohmann::json({{"message", {{"ok", true}, {"json", 80000}}}, {"text", "80000"}}));
  // One call by each route.
  EXPECT_EQ(member_counts, 2);
}

// A key given twice, at any depth of the arguments, is the argument error through the message handler and
// the IPC scheme alike and never reaches the command; one given twice in the envelope is a malformed call.
TEST_F(DesktopShellTest, RepeatedKeysAreRefusedBeforeTheCommand) {
  open(config::main_window());
  // The messages are written as text because a JavaScript object cannot hold the same key twice.
  // The first two calls repeat a key inside settings, the third repeats settings itself, and the
  // last repeats cmd in the envelope. The repeats of detectMeetings carry equal values, so a
  // repeat is refused even when it would make no difference.
  const auto repeated = script("main", R"(
    const args = '{"settings":{"detectMeetings":false,"detectMeetings":false}}';
    const message = await window.webkit.messageHandlers.quon.postMessage(
        '{"cmd":"set_meeting_settings","args":' + args + '}');
    const raw = await fetch('quon-ipc://localhost/set_meeting_settings', {
      method: 'POST', body: args, headers: {'Content-Type': 'application/json'}});
    const top = await window.webkit.messageHandlers.quon.postMessage(
        '{"cmd":"set_meeting_settings","args":{"settings":{},"settings":{}}}');
    let envelope;
    try {
      await window.webkit.messageHandlers.quon.postMessage(
          '{"cmd":"set_meeting_settings","args":{"settings":{}},"cmd":"device_id"}');
    } catch (error) {
      envelope = error.message;
    }
    return {message: JSON.parse(message), status: raw.status, text: await raw.text(), top: JSON.parse(top),
            envelope};
  )");
  const std::string refused =
      "invalid args `settings` for command `set_meeting_settings`: duplicate field `detectMeetings`";
  // The first three are answered with an error that names the argument and the repeated field. The
  // malformed envelope gets no answer at all: the promise is rejected, and the script reads the
  // text from the caught error.
  EXPECT_EQ(repeated,
            nlohmann::json({{"message", {{"ok", false}, {"error", refused}}},
                            {"status", 400},
                            {"text", refused},
                            {"top",
                             {{"ok", false},
                              {"error",
                               "invalid args `settings` for command `set_meeting_settings`: duplicate field "
                               "`settings`"}}},
                            {"envelope", "Malformed call."}}));
  EXPECT_EQ(settings_saves, 0);
}

// The main window hidden keeps its page at full rate: a 10 ms interval fires about a hundred times in a
// second of the page's own time (a throttled hidden page manages six or seven).
TEST_F(DesktopShellTest, AHiddenMainWindowRunsItsTimersAtFullRate) {
  open(config::main_window());
  auto main = shell->gtk->window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(main->hide().has_value());
  // The page learns that it is hidden some time after hide returns. Counting before that would
  // measure a page that is still visible.
  ASSERT_TRUE(
      quon_test::eventually([&] { return script("main", "return document.visibilityState;") == "hidden"; }));
  // The count ends at the first tick that comes a second or more after the start, so a throttled
  // page also finishes, only with fewer ticks.
  const auto fired = script("main", R"(
    const start = performance.now();
    let fired = 0;
    await new Promise((done) => {
      const timer = setInterval(() => {
        ++fired;
        if (performance.now() - start >= 1000) {
          clearInterval(timer);
          done();
        }
      }, 10);
    });
    return fired;
  )");
  ASSERT_TRUE(fired.is_number());
  // The limit lies well above the six or seven ticks of a throttled page and well below the
  // hundred of full rate, which leaves room for a slow machine.
  EXPECT_GE(fired.get<int>(), 40);
}

TEST_F(DesktopShellTest, ThePolicyBlocksInlineScriptsAndUnlistedHosts) {
  open(config::main_window());
  // The listener is added before the blocked actions so that it misses none of them, and the pause
  // near the end gives late violation events time to arrive.
  const auto result = script("main", R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.head.appendChild(inline);
    let fetched = 'allowed';
    try { await fetch('https://unlisted.example/data'); } catch (error) { fetched = 'blocked'; }
    const raw = await fetch('quon-ipc://localhost/' + encodeURIComponent('no such command'), {
      method: 'POST', body: new Uint8Array([1]), headers: {'Content-Type': 'application/octet-stream'}});
    const rawText = await raw.text();
    await new Promise((resolve) => setTimeout(resolve, 100));
    return {inlineRan: window.inlineRan === true, fetched, violations, rawStatus: raw.status, rawText};
  )");
  EXPECT_EQ(result["inlineRan"], false);
  EXPECT_EQ(result["fetched"], "blocked");
  // The shell's own IPC scheme stays reachable under the policy.
  EXPECT_EQ(result["rawStatus"], 400);
  // The spaces were percent-encoded in the address, so the name in this text shows that it is
  // decoded before the command is looked up.
  EXPECT_EQ(result["rawText"], "Command no such command not found");
  std::set<std::string> directives(result["violations"].begin(), result["violations"].end());
  // Either name will do: the directive for script elements falls back to script-src when a policy
  // does not set it.
  EXPECT_TRUE(directives.contains("script-src-elem") || directives.contains("script-src"));
  EXPECT_TRUE(directives.contains("connect-src"));
}

TEST_F(DesktopShellTest, AnInlineScriptWhoseHashThePageListsRuns) {
  config::WindowConfig window = config::main_window();
  window.url = "inline.html";
  open(window);
  // The inline script in the page sets this value, so it stays undefined if the policy blocks the
  // script.
  EXPECT_EQ(script("main", "return window.answer;"), 42);
}

TEST_F(DesktopShellTest, CallsFromAnotherOriginAreRefused) {
  config::WindowConfig window = config::main_window();
  // The window keeps the label main and with it the grants of main. Only the origin of its page is
  // different.
  window.url = "data:text/html,<p>elsewhere</p>";
  open(window);
  // The same call is answered when it comes from the embedded page, so the refusal is due to the
  // origin.
  EXPECT_EQ(invoke("main", "device_id", Json::object()),
            nlohmann::json({{"ok", false}, {"error", "Command device_id not allowed by ACL"}}));
  EXPECT_EQ(invoke("main", "plugin:opener|open_url", Json{{"url", "https://quon.app/"}}),
            nlohmann::json({{"ok", false}, {"error", "Command plugin:opener|open_url not allowed by ACL"}}));
  // The refused call must not have reached the opener either.
  EXPECT_TRUE(opened.empty());
}

TEST_F(DesktopShellTest, TheLinkClickScriptOpensOnlyWebMailAndPhoneLinksMeantForANewTab) {
  open(config::main_window());
  // Each click starts on a span inside the link, so the shell's listener has to find the enclosing
  // link itself. With cancelFirst a listener on the link cancels the click before it bubbles up to
  // the window.
  script("main", R"(
    // The page itself keeps every link from navigating (registered after the shell's listener).
    window.addEventListener('click', (e) => e.preventDefault());
    const click = (href, target, init, cancelFirst) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      const span = document.createElement('span');
      a.appendChild(span);
      document.body.appendChild(a);
      if (cancelFirst) a.addEventListener('click', (e) => e.preventDefault());
      span.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, composed: true}, init)));
    };
    click('https://quon.app/a', '_blank', {});
    click('https://quon.app/b', '', {});
    click('http://quon.app/c', '', {ctrlKey: true});
    click('mailto:team@quon.app', '', {shiftKey: true});
    click('tel:+4912345', '_blank', {});
    click('file:///etc/passwd', '_blank', {});
    click('ftp://quon.app/f', '_blank', {});
    click('https://quon.app/g', '_blank', {button: 1});
    click('https://quon.app/h', '_blank', {altKey: true});
    click('https://quon.app/i', '_blank', {metaKey: true});
    click('https://quon.app/j', '_blank', {}, true);
  )");
  // The opener calls travel through the message handler; a later call is answered after them.
  invoke("main", "device_id", Json::object());
  // Four of eleven clicks open something: a and tel through _blank, c through Ctrl and the mail
  // address through Shift. Left out are b, which asks for no new tab, the file and ftp addresses,
  // g with the middle button, h with Alt, i with Meta, and j, which the page had cancelled.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://quon.app/a", "http://quon.app/c",
                                              "mailto:team@quon.app", "tel:+4912345"}));
}

}  // namespace
}  // namespace quon_desktop_lib
