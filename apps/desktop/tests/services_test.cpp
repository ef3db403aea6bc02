// The program's services as start-up wires them, on a machine without a sound server.
#include "quon_desktop_lib/wiring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "quon_recorder/manifest.h"
#include "wired_program.h"

namespace quon_desktop_lib {
namespace {

using quon_platform::Json;

// Nothing answers at this address, so the device layer finds no server (and never starts one).
void without_sound_server() {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quon-no-sound-server", 1);
}

// The program still runs: the listing is empty and a microphone-only start answers the capture's text (a
// microphone-only start reports every failure to choose a device as "mic_open_failed").
TEST(ProgramServices, WithoutASoundServerNothingIsListedAndAMicrophoneStartFailsWithTheCaptureText) {
  without_sound_server();
  wired_program::Program program;
  EXPECT_EQ(program.answer_json(program.call("list_input_devices")),
            Json::parse(R"({"devices":[],"default":"Unknown Microphone"})"));
  EXPECT_EQ(program.answer_json(program.call("start_recording", Json{{"source", "mic"}})),
            Json("mic_open_failed"));
  EXPECT_EQ(program.answer_json(program.call("recording_status")), Json(nullptr));
}

// The exit path's stop finishes the running recording on the run time and then says so; with nothing
// running it says so all the same.
TEST(ProgramServices, TheExitStopFinishesARunningRecordingWithoutTheMainThread) {
  without_sound_server();
  wired_program::Program program;
  const ExitStops stops = wiring::exit_stops(program.shell(), program.runtime().executor());
  ASSERT_TRUE(stops.stop_recording);

  // The joint capture starts without its sources and keeps opening them meanwhile.
  const Json started =
      program.answer_json(program.call("start_recording", Json{{"source", "mic_and_system"}}));
  ASSERT_TRUE(started.is_object()) << started;
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    auto finished = done.get_future();
    stops.stop_recording([&done] { done.set_value(); });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  EXPECT_EQ(program.answer_json(program.call("recording_status")), Json(nullptr));
  auto manifest = quon_recorder::Manifest::load(started["dir"].get<std::string>());
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
  EXPECT_EQ(program.events_named("recorder:stopped").size(), 1u);
}

}  // namespace
}  // namespace quon_desktop_lib
