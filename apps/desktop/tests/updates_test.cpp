/*
 * Covers updates from the manifest to the restart: when an update counts as required, how the
 * check loop waits and downloads, and what the status and install commands answer. The loop tests
 * run the Linux updater against a local server whose site folder they rewrite between passes,
 * while a manual clock stands in for the waits. The command tests script a fake updater instead,
 * and one of them places the Linux installer directly into the shared update state. In both
 * fixtures the loop has to be asleep before the clock is moved, and it has to be ended before the
 * program it runs on goes away.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "commands_fixture.h"
#include "quon_desktop_lib/assets.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/updates.h"
#include "quon_platform/fake/window.h"
#include "quon_platform/linux_updater.h"
#include "quon_platform/update_signature.h"
#include "quon_test/eventually.h"
#include "quon_test/temp_folder.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace updates = quon_desktop_lib::updates;
namespace updater = quon_platform::updater;
using commands_test::Call;
using commands_test::Program;
using quon_platform::Json;
using testing::HasSubstr;
using testing::Not;
using updater::support::KeyPair;
using updater::support::read_file;
using updater::support::Server;
using updater::support::write_file;
using namespace std::chrono_literals;

constexpr std::string_view kFinishFirst = "Finish the recording first; the update restarts the app.";

// The offered version is 0.3.0 whatever the manifest text says; tests vary the running version and
// the raw JSON, from which the required flag is worked out.
updater::Update offered(std::string current, std::string raw_json) {
  updater::Update update;
  update.current_version = std::move(current);
  update.version = "0.3.0";
  update.raw_json = std::move(raw_json);
  return update;
}

std::vector<std::string> names_of(const std::vector<quon_platform::FakeShell::Event>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  return names;
}

}  // namespace

// An update is required exactly when `minimum` is a string holding a full version that ranks above
// the running one. Whatever cannot be read counts as not required: "1.4" is refused for having two
// parts, although 1.4 would be above 1.2.3. Equal versions are not required either, so the minimum
// itself may still run.
TEST(IsRequired, EdgeCasesOfTheMinimum) {
  const struct {
    std::string_view name;
    std::string running;
    std::string manifest;
    bool required;
  } cases[] = {
      {"no minimum", "1.2.3", R"({"version":"2.0.0"})", false},
      {"minimum as a number", "1.2.3", R"({"minimum":2})", false},
      {"a two-part minimum", "1.2.3", R"({"minimum":"1.4"})", false},
      {"a letter v before the numbers", "1.2.3", R"({"minimum":"v1.4.0"})", false},
      {"equal versions", "1.2.3", R"({"minimum":"1.2.3"})", false},
      {"one patch above", "1.2.3", R"({"minimum":"1.2.4"})", true},
      {"below the running version", "1.2.3", R"({"minimum":"1.2.2"})", false},
      {"blanks around the minimum", "1.2.3", R"({"minimum":"  1.2.4\t"})", true},
      {"Unicode blanks around the minimum", "1.2.3",
       "{\"minimum\":\"\xe2\x80\x83"
       "1.2.4\xc2\xa0\"}",
       true},
      {"blanks around the running version", " 1.2.3 ", R"({"minimum":"1.2.4"})", true},
      {"a running version that does not parse", "1.2", R"({"minimum":"1.2.4"})", false},
      {"a manifest that is not JSON", "1.2.3", "<html>", false},
      {"a manifest that is an array", "1.2.3", R"(["minimum"])", false},
      // Pre-releases rank below their release and among themselves as Semantic Versioning orders them.
      {"a pre-release below its release", "1.3.0-rc.1", R"({"minimum":"1.3.0"})", true},
      {"a release above its pre-release", "1.3.0", R"({"minimum":"1.3.0-rc.1"})", false},
      {"alpha below beta", "1.3.0-alpha", R"({"minimum":"1.3.0-beta"})", true},
      {"numeric identifiers by number", "1.3.0-beta.2", R"({"minimum":"1.3.0-beta.11"})", true},
      {"numeric below alphanumeric", "1.3.0-1", R"({"minimum":"1.3.0-a"})", true},
      {"fewer identifiers first", "1.3.0-alpha", R"({"minimum":"1.3.0-alpha.1"})", true},
      // When all else is equal, the build metadata decides.
      {"build metadata below", "1.3.0+a", R"({"minimum":"1.3.0+b"})", true},
      {"build metadata above", "1.3.0+b", R"({"minimum":"1.3.0+a"})", false},
      {"no build metadata below some", "1.3.0", R"({"minimum":"1.3.0+1"})", true},
      {"equal build metadata", "1.3.0+a", R"({"minimum":"1.3.0+a"})", false},
      {"build metadata does not outrank the pre-release", "1.3.0-rc.1+z", R"({"minimum":"1.3.0-rc.2+a"})",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updates::is_required(offered(c.running, c.manifest)), c.required) << c.name;
  }
}

// The dumped text is compared, not the parsed value, so the order of the keys is part of the
// expectation, and missing notes must appear as null instead of dropping the key.
TEST(UpdateInfo, KeysInOrderWithNullNotes) {
  updater::Update update = offered("0.2.0", R"({"minimum":"0.2.1"})");
  EXPECT_EQ(updates::to_json(updates::UpdateInfo::from_update(update)).dump(),
            R"({"version":"0.3.0","notes":null,"required":true})");
  update.notes = "Fixes.";
  EXPECT_EQ(updates::to_json(updates::UpdateInfo::from_update(update)).dump(),
            R"({"version":"0.3.0","notes":"Fixes.","required":true})");
}

// The check loop in virtual time, with the Linux updater against the local update server.
class CheckLoop : public testing::Test {
 protected:
  // The key pair and the server come first because the program's settings need the public key and
  // the manifests need the server's address. The running version is 0.2.0, which decides what the
  // tests below see as newer or required.
  void SetUp() override {
    fs::create_directories(folder / "site" / "desktop" / "stable");
    key = KeyPair::make(folder, "release");
    server = std::make_unique<Server>(folder / "site");
    updater::LinuxOptions options;
    options.program = folder / "program";
    program = std::make_unique<Program>(
        Program::UpdateParts{{clock,
                              [options](const updater::Settings& settings) {
                                // `options` is a local of SetUp, so the builder keeps its own
                                // copy.
                                return updater::make_linux_updater(settings, options);
                              },
                              nullptr, updater::parse_url},
                             updater::Settings{key.pubkey, "0.2.0", {}, 30s}});
  }
  void TearDown() override {
    // The loop never ends on its own; a task left sleeping on the stopped clock would outlive the test.
    loop.abort();
    // Aborting only asks the task to end; the join makes sure it no longer uses the shell of the
    // program, which is destroyed just below.
    loop.join_blocking();
    loop = {};  // its strand belongs to the program's run time
    program.reset();
    server.reset();
  }

  fs::path site() const { return folder / "site"; }

  // Offers `version` with a payload signed for `signed_version` (the same by default).
  void publish(const std::string& version, const std::string& minimum = "",
               const std::string& signed_version = "", const KeyPair* signer = nullptr) {
    write_file(site() / "payload", "program " + version);
    // The signature covers the payload together with a text naming the version. With
    // `signed_version` "0.2.9" the manifest offers 0.3.0 while the signature speaks for 0.2.9,
    // which the updater has to refuse.
    const std::string signature =
        (signer != nullptr ? *signer : key)
            .sign(site() / "payload", "version:" + (signed_version.empty() ? version : signed_version));
    std::string manifest =
        R"({"version":")" + version + R"(","notes":"Fixes.","published":"2026-12-01T10:00:00Z",)";
    // Without a minimum the key is left out altogether, not written as an empty string.
    if (!minimum.empty()) manifest += R"("minimum":")" + minimum + R"(",)";
    manifest += R"("platforms":{"linux-x86_64":{"url":")" + server->base() + R"(/payload","signature":")" +
                signature + R"("}}})";
    // Only the payload and the manifest are replaced. Side files such as `payload.status`, with
    // which a test changes the server's answers, stay in force until the test removes them.
    write_file(site() / "desktop" / "stable" / "linux-x86_64.json", manifest);
  }

  void start_loop() {
    // The doubled braces are placeholders that the updater fills in; on this platform the request
    // goes to /desktop/stable/linux-x86_64.json, the file that publish() writes.
    loop = quon_base::runtime::spawn(
        program->runtime().executor(),
        updates::check_loop(program->shell(), server->base() + "/desktop/stable/{{target}}-{{arch}}.json"),
        "update-check");
  }

  // Waits until the loop sleeps and answers for how long.
  quon_base::clock::Duration sleeping() {
    // The 60 s here are real time, because requests and downloads run in real time and only the
    // loop's wait is virtual. If no deadline ever appears, the expectation fails and the answer is
    // zero, so an empty optional is not read.
    EXPECT_TRUE(quon_test::eventually([&] { return clock->next_deadline().has_value(); }, 60s, 10ms));
    return clock->next_deadline().value_or(clock->now()) - clock->now();
  }

  // Moves to the next pass and waits until it is over; answers the wait that follows it.
  quon_base::clock::Duration next_pass() {
    // The loop must already be asleep, since the deadline is read directly; that is why tests call
    // sleeping() once after start_loop().
    clock->advance_to(*clock->next_deadline());
    return sleeping();
  }

  int requests(std::string_view path) {
    const std::string log = read_file(site() / "requests.log");
    int count = 0;
    // Only whole lines count: the newline in the search text rules out longer paths that merely
    // begin with this one, and the check below rules out paths that merely end with it.
    for (std::size_t at = log.find(std::string(path) + "\n"); at != std::string::npos;
         at = log.find(std::string(path) + "\n", at + 1)) {
      if (at == 0 || log[at - 1] == '\n') ++count;
    }
    return count;
  }

  std::vector<Json> ready_events() {
    std::vector<Json> found;
    for (const auto& event : program->shell().events()) {
      if (event.name == "update:ready") found.push_back(event.payload);
    }
    return found;
  }

  // The fake shell records a tray refresh in the same list as the events sent to the pages, so the
  // order of the two can be checked as well.
  int tray_refreshes() {
    const auto names = names_of(program->shell().events());
    return static_cast<int>(std::count(names.begin(), names.end(), "fake:tray_refresh"));
  }

  Json status() { return *program->call("update_status").json(); }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives
  // everything that has files in it; `folder` is also initialised from it.
  const quon_test::TempFolder temp{"updates"};
  const fs::path folder = temp.path();
  KeyPair key;
  std::unique_ptr<Server> server;
  std::shared_ptr<quon_base::clock::ManualClock> clock = std::make_shared<quon_base::clock::ManualClock>();
  std::unique_ptr<Program> program;
  quon_base::runtime::TaskHandle loop;
};

TEST_F(CheckLoop, TheFirstPassComesAt20SecondsAndStoresTheUpdate) {
  publish("0.3.0");
  start_loop();
  EXPECT_EQ(sleeping(), 20s);
  // At 19 of the 20 seconds the loop must still be asleep with 1 s left, and the missing request
  // log shows that the server has not been contacted.
  clock->advance(19s);
  EXPECT_EQ(sleeping(), 1s);
  EXPECT_FALSE(fs::exists(site() / "requests.log"));
  EXPECT_EQ(status(), Json(nullptr));

  testing::internal::CaptureStdout();
  // 21,600 s are six hours, the normal wait between passes.
  EXPECT_EQ(next_pass(), 21'600s);
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_THAT(logged, HasSubstr("update_downloading version=0.3.0 required=false"));
  EXPECT_THAT(logged, HasSubstr("update_ready version=0.3.0 required=false"));
  EXPECT_EQ(requests("/payload"), 1);
  const Json info = Json::parse(R"({"version":"0.3.0","notes":"Fixes.","required":false})");
  ASSERT_EQ(ready_events(), std::vector<Json>{info});
  EXPECT_EQ(status().dump(), info.dump());
  // The event comes first, then the tray's refresh.
  const auto names = names_of(program->shell().events());
  // The list holds these two entries and nothing else; the size is asserted first because the
  // entries are then read by index.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "update:ready");
  EXPECT_EQ(names[1], "fake:tray_refresh");
}

TEST_F(CheckLoop, TheSameUpdateAgainIsLeftAloneARaisedMinimumIsFetchedAgain) {
  publish("0.3.0");
  start_loop();
  sleeping();
  next_pass();
  ASSERT_EQ(ready_events().size(), 1u);

  testing::internal::CaptureStdout();
  // The second pass fetches the manifest again but finds the version it already holds with the
  // same required flag, so it downloads nothing, logs nothing and sends no event.
  EXPECT_EQ(next_pass(), 21'600s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(requests("/desktop/stable/linux-x86_64.json"), 2);
  EXPECT_EQ(requests("/payload"), 1);
  EXPECT_EQ(ready_events().size(), 1u);
  EXPECT_EQ(tray_refreshes(), 1);

  // The version stays 0.3.0, but the minimum 0.2.1 is now above the running 0.2.0. The update
  // turns from optional to required, and that alone brings a new download, a second event and
  // another tray refresh.
  publish("0.3.0", "0.2.1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(next_pass(), 21'600s);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("update_ready version=0.3.0 required=true"));
  EXPECT_EQ(requests("/payload"), 2);
  const auto events = ready_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["required"], true);
  EXPECT_EQ(status()["required"], true);
  EXPECT_EQ(tray_refreshes(), 2);
}

TEST_F(CheckLoop, AFailedDownloadWaits900SecondsWhenRequiredElse21600) {
  // The minimum 0.2.5 is above the running 0.2.0, so a failure is retried after 15 minutes instead
  // of six hours. The optional case runs second and so also shows that the short wait does not
  // stick once the offer is no longer required.
  const struct {
    std::string_view name;
    std::string minimum;
    quon_base::clock::Duration wait;
  } cases[] = {{"required", "0.2.5", 900s}, {"optional", "", 21'600s}};
  start_loop();
  sleeping();
  for (const auto& c : cases) {
    publish("0.3.0", c.minimum);
    // The manifest is still served normally; only the payload answers 500, so the pass fails after
    // it has learned whether the update is required.
    write_file(site() / "payload.status", "500");
    testing::internal::CaptureStdout();
    EXPECT_EQ(next_pass(), c.wait) << c.name;
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("update_downloading version=0.3.0"));
    EXPECT_THAT(logged, HasSubstr("update_check_failed error=")) << c.name;
    EXPECT_THAT(logged, HasSubstr("500"));
    EXPECT_EQ(status(), Json(nullptr));
  }
  // A pass that ends before the download keeps the required wait.
  publish("0.3.0", "0.2.5");
  // The optional case left the loop at the long wait. This pass fails on the payload once more,
  // now with a required update, so that the next one has a short wait to keep.
  next_pass();
  write_file(site() / "desktop" / "stable" / "linux-x86_64.json.status", "404");
  EXPECT_EQ(next_pass(), 900s);
  fs::remove(site() / "desktop" / "stable" / "linux-x86_64.json.status");
  // Once stored, the normal wait again.
  fs::remove(site() / "payload.status");
  // The manifest published before is still in place and the payload can be fetched again, so this
  // pass stores the update.
  EXPECT_EQ(next_pass(), 21'600s);
  EXPECT_EQ(status()["required"], true);
  // One event in total: none of the failed passes before has announced anything.
  EXPECT_TRUE(ready_events().size() == 1u);
}

TEST_F(CheckLoop, FailuresAreLoggedAndNothingIsReady) {
  const KeyPair other = KeyPair::make(folder, "other");
  const fs::path manifest = site() / "desktop" / "stable" / "linux-x86_64.json";
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    std::string_view reason;
  } cases[] = {
      {"a bad signature",
       [&] {
         // The payload changes after it was signed, so the signature is well formed and from the
         // right key but belongs to other bytes.
         publish("0.3.0");
         write_file(site() / "payload", "program 0.3.0 changed");
       },
       "signature does not match"},
      {"a signature for another version", [&] { publish("0.3.0", "", "0.2.9"); }, "for another version"},
      {"a signature by another key", [&] { publish("0.3.0", "", "", &other); }, "signed with another key"},
      {"a payload over 512 MiB",
       [&] {
         publish("0.3.0");
         // The side file makes the server announce one byte more than the limit; the payload on
         // disk stays a few bytes long.
         write_file(site() / "payload.length", std::to_string(updater::kMaxPayloadBytes + 1));
       },
       "larger than allowed"},
      {"404", [&] { write_file(manifest.string() + ".status", "404"); }, "answered 404"},
      {"500", [&] { write_file(manifest.string() + ".status", "500"); }, "answered 500"},
      {"text that is not JSON", [&] { write_file(manifest, "<html>busy</html>"); }, "manifest is not valid"},
  };
  start_loop();
  sleeping();
  for (const auto& c : cases) {
    // All cases share one site and one loop, so what an earlier case set must go first. Removing a
    // file that does not exist is no error. No case publishes a minimum, hence the long wait after
    // each failure.
    fs::remove(manifest.string() + ".status");
    fs::remove(site() / "payload.length");
    c.arrange();
    testing::internal::CaptureStdout();
    EXPECT_EQ(next_pass(), 21'600s) << c.name;
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("WARN")) << c.name;
    EXPECT_THAT(logged, HasSubstr("update_check_failed error=")) << c.name;
    EXPECT_THAT(logged, HasSubstr(std::string(c.reason))) << c.name;
    EXPECT_THAT(logged, Not(HasSubstr("update_ready"))) << c.name;
    EXPECT_EQ(status(), Json(nullptr)) << c.name;
  }
  EXPECT_TRUE(ready_events().empty());
  EXPECT_EQ(tray_refreshes(), 0);
}

TEST_F(CheckLoop, NoEntryForThisPlatformOrNoNewerVersionIsQuiet) {
  const fs::path manifest = site() / "desktop" / "stable" / "linux-x86_64.json";
  start_loop();
  sleeping();
  // Three offers that must leave no trace: a high version with an entry for Windows only, the
  // version already running, and an older one. The last has a minimum of 0.3.0, above the running
  // 0.2.0, which shows that a minimum alone does not force a download when the offered version is
  // not newer.
  const std::vector<std::function<void()>> arrangements{
      [&] {
        write_file(manifest,
                   R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})");
      },
      [&] { publish("0.2.0"); },
      [&] { publish("0.1.9", "0.3.0"); },
  };
  for (const auto& arrange : arrangements) {
    arrange();
    testing::internal::CaptureStdout();
    EXPECT_EQ(next_pass(), 21'600s);
    // Unlike the failures above, having nothing to offer is a normal result and logs no line at
    // all.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_EQ(requests("/payload"), 0);
  EXPECT_EQ(status(), Json(nullptr));
  EXPECT_TRUE(program->shell().events().empty());
}

TEST_F(CheckLoop, ABadEndpointEndsThePass) {
  // The endpoint is not examined when the loop starts: it sleeps first, reports the bad address in
  // its first pass and then goes on with the normal wait.
  loop = quon_base::runtime::spawn(program->runtime().executor(),
                                   updates::check_loop(program->shell(), "no url at all {{target}}"),
                                   "update-check");
  sleeping();
  testing::internal::CaptureStdout();
  EXPECT_EQ(next_pass(), 21'600s);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("update_check_failed error=bad update endpoint: "));
}

// Real time: the request limit of 30 s ends a pass whose server never answers.
TEST_F(CheckLoop, AServerThatNeverAnswersEndsThePassAfter30Seconds) {
  write_file(site() / "desktop" / "stable" / "linux-x86_64.json.silent", "");
  start_loop();
  sleeping();
  testing::internal::CaptureStdout();
  // The pass takes about 30 s of real time, which fits into the 60 s that sleeping() allows.
  EXPECT_EQ(next_pass(), 21'600s);
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_THAT(logged, HasSubstr("update_check_failed"));
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_THAT(logged, HasSubstr("imed out"));
  EXPECT_EQ(status(), Json(nullptr));
}

TEST(UpdatesStart, ABlankBaseStartsNothing) {
  auto clock = std::make_shared<quon_base::clock::ManualClock>();
  auto fake = std::make_shared<updater::FakeUpdater>();
  Program program(Program::UpdateParts{{clock, updater::fake_builder(fake), nullptr}, {}});
  quon_platform::FakeWindows windows;
  const quon_desktop_lib::AppContext context =
      quon_desktop_lib::context(quon_desktop_lib::assets::embedded_table(), nullptr);
  quon_desktop_lib::App app{program.shell(), windows, context};
  // A base made only of blanks counts as missing, just like an empty one.
  for (std::string_view base : {"", " \t\n "}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(updates::set_up(app, base), std::nullopt);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("updates_off: no QUON_UPDATES_BASE in this build"));
    // The first and the last occurrence are the same, so the notice is logged once per call.
    EXPECT_EQ(logged.find("updates_off"), logged.rfind("updates_off"));
  }
  // No task waits on the clock, which shows that no loop was started.
  EXPECT_EQ(clock->next_deadline(), std::nullopt);
  EXPECT_EQ(fake->checks(), 0);
  // No check is made, so the pages are not told that the version is the latest.
  EXPECT_EQ(program.call("update_status").error(), "updates_off");
  EXPECT_EQ(program.call("update_install").error(), "No update is ready.");
}

// A clock that notes the first wait and ends the task there, so that no loop outlives the test.
class FirstWaitClock final : public quon_base::clock::Clock {
 public:
  // The time stands still, so the wait measured below is exactly what the loop asked for, whatever
  // the machine's speed.
  quon_base::clock::Instant now() const override { return start_; }
  asio::awaitable<void> sleep_until(quon_base::clock::Instant deadline) override {
    waited_.set_value(deadline - start_);
    // The exception leaves the loop at its first wait. A second wait would set the promise again,
    // which a promise does not allow.
    throw std::runtime_error("the test ends the loop here");
    // Never reached, but the keyword makes this function a coroutine; without it the exception
    // would come out of the call itself and not out of the await.
    co_return;
  }
  void block_until(quon_base::clock::Instant) override {}
  std::future<quon_base::clock::Duration> first_wait() { return waited_.get_future(); }

 private:
  quon_base::clock::Instant start_ = std::chrono::steady_clock::now();
  std::promise<quon_base::clock::Duration> waited_;
};

TEST(UpdatesStart, ABaseStartsTheLoopWhoseFirstWaitIs20Seconds) {
  auto clock = std::make_shared<FirstWaitClock>();
  auto waited = clock->first_wait();
  auto fake = std::make_shared<updater::FakeUpdater>();
  Program program(Program::UpdateParts{{clock, updater::fake_builder(fake), nullptr}, {}});
  quon_platform::FakeWindows windows;
  const quon_desktop_lib::AppContext context =
      quon_desktop_lib::context(quon_desktop_lib::assets::embedded_table(), nullptr);
  quon_desktop_lib::App app{program.shell(), windows, context};
  // The answer still holds the placeholders: set_up only appends the path and leaves the filling
  // in to the updater.
  EXPECT_EQ(updates::set_up(app, "https://updates.example"),
            "https://updates.example/desktop/stable/{{target}}-{{arch}}.json");
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waited.get(), 20s);
  EXPECT_EQ(fake->checks(), 0);
}

// The commands through the dispatcher, with a scripted updater.
class UpdateCommands : public testing::Test {
 protected:
  // Brings the program to a stored update by running one real pass of the loop. The answers are
  // scripted before the loop starts, so the pass finds them, and the minimum 0.2.1 above the
  // running 0.2.0 makes the update required.
  void make_ready(std::vector<std::uint8_t> bytes = {1, 2, 3}) {
    updater::Update update = offered("0.2.0", R"({"minimum":"0.2.1"})");
    program.updater().script_check(std::optional<updater::Update>(update));
    program.updater().script_download(bytes);
    loop = quon_base::runtime::spawn(
        program.runtime().executor(),
        updates::check_loop(program.shell(), "https://updates.example/{{target}}-{{arch}}.json"),
        "update-check");
    // The clock may move only once the loop sleeps. An earlier advance would be lost, because the
    // loop would count its 20 s from the later time and not wake.
    ASSERT_TRUE(
        quon_test::eventually([&] { return program.clock().next_deadline().has_value(); }, 60s, 10ms));
    program.clock().advance(20s);
    // The pass runs on another thread, so the status is polled until it turns from null into an
    // object.
    ASSERT_TRUE(
        quon_test::eventually([&] { return program.call("update_status").json()->is_object(); }, 60s, 10ms));
  }

  // Calls `update_install` as the shell does; answers whether an answer came before the handler returned.
  std::optional<quon_platform::ipc::Answer> install() {
    std::optional<quon_platform::ipc::Answer> answer;
    // The callback writes into a local variable, so only an answer given before the handler
    // returns can be seen here. No answer is the expected result of a successful install, since
    // the program restarts instead.
    quon_platform::ipc::Responder responder([&](quon_platform::ipc::Answer a) { answer = std::move(a); });
    quon_platform::ipc::Request request;
    request.command = "update_install";
    request.body = Json::object();
    request.local = true;
    auto handler = quon_desktop_lib::commands::command_handler(program.shell());
    EXPECT_TRUE(handler(std::move(request), responder));
    if (!responder.answered()) return std::nullopt;
    return answer;
  }

  void TearDown() override {
    // Tests that never call make_ready() get here with an empty handle, so these calls have to
    // work on that as well.
    loop.abort();
    loop.join_blocking();
    loop = {};
  }

  Program program;
  quon_base::runtime::TaskHandle loop;
};

TEST_F(UpdateCommands, StatusIsNullThenTheInfoInKeyOrder) {
  EXPECT_EQ(*program.call("update_status").json(), Json(nullptr));
  make_ready();
  EXPECT_EQ(program.call("update_status").json()->dump(),
            R"({"version":"0.3.0","notes":null,"required":true})");
}

TEST_F(UpdateCommands, InstallIsRefusedWhileRecordingEvenWithoutAnUpdate) {
  const Call started = program.call("start_recording", {{"source", "mic"}});
  ASSERT_NE(started.json(), nullptr) << started.error();
  // The recording is checked before the update: with nothing ready the answer is still to finish
  // the recording, not that no update is ready.
  EXPECT_EQ(program.call("update_install").error(), kFinishFirst);
  make_ready();
  EXPECT_EQ(program.call("update_install").error(), kFinishFirst);
  EXPECT_TRUE(program.call("update_status").json()->is_object());
  // The refusal comes before the installer is tried and keeps the update, so the same one installs
  // once the recording has stopped.
  EXPECT_TRUE(program.updater().installed().empty());
  (void)program.call("stop_recording");
  EXPECT_FALSE(install().has_value());
  EXPECT_EQ(program.shell().restarts(), 1);
}

TEST_F(UpdateCommands, WithoutAnUpdateNothingIsReady) {
  EXPECT_EQ(program.call("update_install").error(), "No update is ready.");
}

TEST_F(UpdateCommands, ASuccessfulInstallStopsTheDetectorRestartsAndDoesNotAnswer) {
  make_ready({7, 8, 9});
  testing::internal::CaptureStdout();
  const auto answer = install();
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(answer.has_value());
  EXPECT_THAT(logged, HasSubstr("update_installing version=0.3.0"));
  EXPECT_EQ(program.updater().installed(), (std::vector<std::vector<std::uint8_t>>{{7, 8, 9}}));
  EXPECT_EQ(program.detector_stops(), 1);
  EXPECT_EQ(program.shell().restarts(), 1);
  // A successful install takes the update out of the state, so the status is null again.
  EXPECT_EQ(*program.call("update_status").json(), Json(nullptr));
}

TEST_F(UpdateCommands, AnInstallerFailureAnswersItsTextAndKeepsTheUpdate) {
  make_ready({4, 5});
  program.updater().script_install(std::unexpected(std::string("Permission denied (os error 13)")));
  const auto failed = install();
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error(), Json("Permission denied (os error 13)"));
  EXPECT_EQ(program.shell().restarts(), 0);
  // The detector is stopped only after the installer has succeeded; a failed install leaves the
  // program running with detection on.
  EXPECT_EQ(program.detector_stops(), 0);
  EXPECT_EQ(program.call("update_status").json()->dump(),
            R"({"version":"0.3.0","notes":null,"required":true})");
  program.updater().script_install({});
  EXPECT_FALSE(install().has_value());
  // The fake lists attempts, not successes: the failed one and the repeated one carry the same
  // bytes, so the update was kept whole and not downloaded again.
  EXPECT_EQ(program.updater().installed(), (std::vector<std::vector<std::uint8_t>>{{4, 5}, {4, 5}}));
  EXPECT_EQ(program.shell().restarts(), 1);
}

// The Linux installer under the dispatcher: a removed program folder fails with the system's text (no
// permissions needed, so it works as root too), and the same bytes install once the folder is back.
TEST_F(UpdateCommands, TheLinuxInstallerFailsWithTheSystemsTextAndTriesTheSameBytesAgain) {
  const fs::path bin = program.outside() / "bin";
  fs::create_directories(bin);
  write_file(bin / "quon", "old");
  updater::LinuxOptions options;
  options.program = bin / "quon";
  auto linux_updater = updater::make_linux_updater(updater::Settings{}, options);
  ASSERT_TRUE(linux_updater.has_value());
  // A real executable serves as the payload, and its full content is compared after the install.
  const std::string elf = read_file("/bin/true");
  {
    auto& state = program.shell().state<updates::Updates>();
    // The update is put into the state directly, without a check loop. The inner block releases
    // the lock before the commands below use the same state.
    const std::lock_guard lock(state.mutex);
    state.ready = updates::ReadyUpdate{offered("0.2.0", "{}"), {elf.begin(), elf.end()}, *linux_updater};
  }
  fs::remove_all(bin);
  // The error is the system's own text for a missing path, passed on unchanged as the command's
  // answer.
  EXPECT_EQ(program.call("update_install").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(program.call("update_status").json()->dump(),
            R"({"version":"0.3.0","notes":null,"required":false})");
  // The folder comes back empty, without the old program file, so the installer must also manage
  // when there is nothing to replace.
  fs::create_directories(bin);
  EXPECT_FALSE(install().has_value());
  EXPECT_EQ(read_file(bin / "quon"), elf);
  EXPECT_EQ(program.shell().restarts(), 1);
}
