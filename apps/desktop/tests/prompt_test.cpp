// The prompt card: its JSON and log forms, the sequence number, the delayed hide in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meeting_fixture.h"

namespace meeting_test {
namespace {

using prompt::Card;

// Lets every task that is due run: with one task thread, work posted before this marker runs first.
void settle(Program& program) {
  quon_base::runtime::block_on(program.runtime().executor(), []() -> asio::awaitable<void> { co_return; }());
}

// Each row gives a card with its expected JSON and its expected log text. The two differ in more
// than punctuation: the saved card has `durationMs` in JSON but `duration_ms` in the log.
TEST(PromptCard, GoldenJsonForEveryKind) {
  struct Case {
    Card card;
    std::string json;
    std::string log;
  };
  // The second name contains double quotes, so the escaping of both forms is checked, not only
  // their layout.
  const std::vector<InstalledApp> apps{{"zoom", "Zoom"}, {"ms-teams", "ms \"Teams\""}};
  const std::string apps_json = R"([{"id":"zoom","name":"Zoom"},{"id":"ms-teams","name":"ms \"Teams\""}])";
  const std::string apps_log =
      R"([InstalledApp { id: "zoom", name: "Zoom" }, InstalledApp { id: "ms-teams", name: "ms \"Teams\"" }])";
  const std::vector<Case> cases{
      {Card::ask(apps), R"({"kind":"ask","apps":)" + apps_json + "}", "Ask { apps: " + apps_log + " }"},
      {Card::ask({}), R"({"kind":"ask","apps":[]})", "Ask { apps: [] }"},
      {Card::starting(apps), R"({"kind":"starting","apps":)" + apps_json + "}",
       "Starting { apps: " + apps_log + " }"},
      {Card::recording(apps), R"({"kind":"recording","apps":)" + apps_json + "}",
       "Recording { apps: " + apps_log + " }"},
      {Card::failed("Already recording."), R"({"kind":"failed","error":"Already recording."})",
       R"(Failed { error: "Already recording." })"},
      {Card::silent(quon_recorder::Channel::Mic), R"({"kind":"silent","channel":"mic"})",
       "Silent { channel: Mic }"},
      {Card::silent(quon_recorder::Channel::System), R"({"kind":"silent","channel":"system"})",
       "Silent { channel: System }"},
      {Card::ended(apps), R"({"kind":"ended","apps":)" + apps_json + "}", "Ended { apps: " + apps_log + " }"},
      {Card::saved(61'250, "/r/2026-01-01_10-00-00"),
       R"({"kind":"saved","durationMs":61250,"dir":"/r/2026-01-01_10-00-00"})",
       R"(Saved { duration_ms: 61250, dir: "/r/2026-01-01_10-00-00" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quon_base::json::write_compact(prompt::card_json(c.card)), c.json);
    EXPECT_EQ(prompt::log_text(c.card), c.log);
    // The update wraps the very same card JSON, so the expected text is built from `c.json`; 7 is
    // an arbitrary number that must come through unchanged.
    EXPECT_EQ(quon_base::json::write_compact(prompt::update_json({7, c.card})),
              R"({"seq":7,"card":)" + c.json + "}");
  }
  // With no card the key stays and holds null, it is not left out.
  EXPECT_EQ(quon_base::json::write_compact(prompt::update_json({0, std::nullopt})),
            R"({"seq":0,"card":null})");
}

TEST(Prompt, TheFirstCardCarriesSequenceNumberOneAndTheStateAnswersTheSameShape) {
  Program program;
  // Asked before any change, so the number is still 0; the first card then takes 1.
  EXPECT_EQ(program.call("prompt_state").json()->dump(), R"({"seq":0,"card":null})");
  LogCapture log;
  prompt::show(program.shell(), Card::saved(1200, "/r"));
  EXPECT_EQ(
      count_of(log.take(),
               R"(INFO quon_desktop_lib::prompt: prompt_show card=Saved { duration_ms: 1200, dir: "/r" })"),
      1u);
  const auto updates = program.window().updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(prompt::update_json(updates[0]).dump(),
            R"({"seq":1,"card":{"kind":"saved","durationMs":1200,"dir":"/r"}})");
  EXPECT_EQ(*program.call("prompt_state").json(), prompt::update_json(updates[0]));
}

TEST(Prompt, AClearBeforeTheWindowExistsChangesOnlyTheCardAndTheNumber) {
  Program program(1);
  prompt::clear(program.shell());
  // Gives a task the clear might have started the chance to run, so that the checks below for no
  // deadline and no posted work mean something.
  settle(program);
  EXPECT_EQ(program.state().dump(), R"({"seq":1,"card":null})");
  EXPECT_TRUE(program.events_named("prompt:update").empty());
  EXPECT_FALSE(program.clock().next_deadline().has_value());
  EXPECT_EQ(program.shell().posted_count(), 0u);
}

TEST(Prompt, AClearWithoutACardStillCountsAndHidesTheWindow600MillisecondsLater) {
  Program program(1);
  // The window is made without showing a card, which leaves the clear as the first change: its
  // update carries number 1.
  program.window().create();
  prompt::clear(program.shell());
  const auto events = program.events_named("prompt:update");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, std::optional<std::string>("prompt"));
  EXPECT_EQ(events[0].payload.dump(), R"({"seq":1,"card":null})");
  // The hide task must already be sleeping before the clock moves. A sleep begun after the advance
  // would count from the later time, and the two steps below would no longer meet its deadline.
  ASSERT_TRUE(program.sleeping(600ms));
  // 599 ms leaves the deadline one millisecond away, so nothing may be posted yet; the single
  // millisecond that follows reaches 600 and wakes the task.
  program.clock().advance(599ms);
  settle(program);
  EXPECT_EQ(program.shell().posted_count(), 0u);
  program.clock().advance(1ms);
  settle(program);
  // The woken task does not hide the window itself, it posts the work to the shell. The window
  // goes only when the test runs that posted work, hence `settle` first and `run_posted` after it.
  EXPECT_EQ(program.shell().run_posted(), 1u);
  EXPECT_EQ(program.window().hides(), 1);
}

TEST(Prompt, ACardShownWithinTheDelayKeepsTheWindowUp) {
  Program program(1);
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  prompt::clear(program.shell());
  // This is the third change: show takes 1, clear takes 2 and this show takes 3. The timer started
  // by the clear still runs out, but by then a card is present again and no hide is posted.
  prompt::show(program.shell(), Card::ask({app("teams")}));
  program.advance_when_sleeping(600ms);
  settle(program);
  EXPECT_EQ(program.shell().run_posted(), 0u);
  EXPECT_EQ(program.window().hides(), 0);
  EXPECT_EQ(program.state().dump(),
            R"({"seq":3,"card":{"kind":"ask","apps":[{"id":"teams","name":"teams"}]}})");
}

TEST(Prompt, FadedHidesAtOnceAndTheLaterTimerHidesAgainHarmlessly) {
  Program program(1);
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  EXPECT_TRUE(program.call("prompt_dismiss").json()->is_null());
  // The dismissal has to come first: it takes the card away and starts the 600 ms timer. With a
  // card still up, `prompt_faded` would post nothing, as the next test shows.
  EXPECT_TRUE(program.call("prompt_faded").json()->is_null());
  EXPECT_EQ(program.shell().run_posted(), 1u);
  EXPECT_EQ(program.window().hides(), 1);
  EXPECT_FALSE(program.window().visible());
  program.advance_when_sleeping(600ms);
  settle(program);
  // The timer is not called off by the early hide, so it posts a second one. The count of hides
  // therefore reaches 2 although the window was already hidden.
  EXPECT_EQ(program.shell().run_posted(), 1u);
  EXPECT_EQ(program.window().hides(), 2);
}

TEST(Prompt, FadedWithACardDoesNothing) {
  Program program(1);
  prompt::show(program.shell(), Card::failed("mic_blocked"));
  // The card was never dismissed, so the command still answers null but leaves the window alone.
  EXPECT_TRUE(program.call("prompt_faded").json()->is_null());
  EXPECT_EQ(program.shell().run_posted(), 0u);
}

TEST(Prompt, ConcurrentChangesTakeTheirNumbersInTheOrderTheyStoredTheirCards) {
  Program program;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is copied because the loop goes on changing it while the threads run. `program` can be
    // taken by reference since all threads are joined before it goes.
    threads.emplace_back([&program, i] {
      for (int j = 0; j < 50; ++j) {
        if (j % 2 == 0) {
          prompt::show(program.shell(), Card::failed(std::to_string(i)));
        } else {
          prompt::clear(program.shell());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Shows and clears both take a number: 8 threads with 50 changes each make 400, so a lost
  // increment would leave a smaller value.
  EXPECT_EQ(program.state()["seq"], 400u);
  std::vector<std::uint64_t> numbers;
  for (const auto& update : program.window().updates()) numbers.push_back(update.seq);
  // The window's list holds the shows alone. Even values of `j` from 0 to 48 give 25 shows per
  // thread, and 8 × 25 is 200.
  EXPECT_EQ(numbers.size(), 200u);
  // A set drops duplicates, so 200 entries left means that no two shows were given the same
  // number.
  EXPECT_EQ(std::set<std::uint64_t>(numbers.begin(), numbers.end()).size(), 200u);
}

}  // namespace
}  // namespace meeting_test
