// Silent playback against the private PulseAudio daemon of scripts/audio-rig.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "quon_audio_utils/playback.h"
#include "quon_platform/pulse_audio.h"
#include "support.h"

namespace quon_audio_utils::playback {
namespace {

// Our own sink-inputs on the sink called `sink`, as `pactl list sink-inputs` shows them.
int own_streams_on(const std::string& sink) {
  auto sinks = quon_test::run({"pactl", "list", "short", "sinks"});
  auto inputs = quon_test::run({"pactl", "list", "sink-inputs"});
  if (!sinks || !inputs) return -1;
  std::string index;
  std::istringstream sink_lines(*sinks);
  for (std::string line; std::getline(sink_lines, line);) {
    std::istringstream fields(line);
    std::string id, name;
    fields >> id >> name;
    if (name == sink) index = id;
  }
  int count = 0;
  const std::string pid = "application.process.id = \"" + std::to_string(getpid()) + "\"";
  std::istringstream blocks(*inputs);
  std::string block, line;
  auto finish = [&] {
    if (block.find("Sink: " + index + "\n") != std::string::npos && block.find(pid) != std::string::npos)
      ++count;
    block.clear();
  };
  while (std::getline(blocks, line)) {
    if (line.starts_with("Sink Input #")) finish();
    block += line + "\n";
  }
  finish();
  return count;
}

TEST(PlaybackPulse, ASilentStreamStaysOnTheDefaultSinkUntilTheSenderIsDropped) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  std::shared_ptr<quon_platform::audio::Host> host = quon_platform::audio::pulse::make_host();
  auto playback = start(host);
  ASSERT_TRUE(playback.has_value());
  ASSERT_TRUE(quon_test::rig::eventually([] { return own_streams_on("speakers") == 1; }));
  // Still there a while later: the clip's end does not end the stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(own_streams_on("speakers"), 1);
  playback->stop = StopSender();
  EXPECT_TRUE(quon_test::rig::eventually([] { return own_streams_on("speakers") == 0; }));
}

}  // namespace
}  // namespace quon_audio_utils::playback
