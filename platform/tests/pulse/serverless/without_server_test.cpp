// The PulseAudio layer pointed at a server that is not there: it needs no audio rig.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quon_platform/pulse_audio.h"
#include "quon_test/temp_folder.h"

namespace quon_platform::audio {
namespace {

TEST(PulseAudioWithoutServer, NothingIsListedAndNoServerIsStarted) {
  const quon_test::TempFolder folder("pulse-no-server");
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string previous = saved != nullptr ? saved : "";
  const auto socket = folder / "nobody-here";
  setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  auto host = pulse::make_host();
  EXPECT_FALSE(host->input_devices().has_value());
  EXPECT_FALSE(host->default_input_device().has_value());
  EXPECT_FALSE(host->microphone_process_ids().has_value());
  EXPECT_FALSE(std::filesystem::exists(socket));
  if (saved != nullptr) {
    setenv("PULSE_SERVER", previous.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace quon_platform::audio
