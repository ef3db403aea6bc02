#include "quon_audio/audio.h"

#include <gtest/gtest.h>

namespace {

using quon_audio::CaptureError;
using quon_audio::SourceKind;
using Kind = CaptureError::Kind;

struct Case {
  CaptureError error;
  const char* display;
  const char* debug;
};

TEST(CaptureErrorTest, DisplayAndDebugTexts) {
  const Case cases[] = {
      {CaptureError(Kind::NoInputDevice), "no input device found", "NoInputDevice"},
      {CaptureError(Kind::MicOpenFailed), "mic_open_failed", "MicOpenFailed"},
      {CaptureError(Kind::MicStreamSetupFailed), "mic_stream_setup_failed", "MicStreamSetupFailed"},
      {CaptureError::initialization_failed(SourceKind::Mic, "audio startup timed out"),
       "microphone capture initialization failed: audio startup timed out",
       "MicStreamInitializationFailed(\"audio startup timed out\")"},
      {CaptureError(Kind::SpeakerStreamSetupFailed), "speaker_stream_setup_failed",
       "SpeakerStreamSetupFailed"},
      {CaptureError::initialization_failed(SourceKind::Speaker, "audio startup timed out"),
       "system audio capture initialization failed: audio startup timed out",
       "SpeakerStreamInitializationFailed(\"audio startup timed out\")"},
      {CaptureError::resample_failed(SourceKind::Mic), "mic_resample_failed", "MicResampleFailed"},
      {CaptureError::resample_failed(SourceKind::Speaker), "speaker_resample_failed",
       "SpeakerResampleFailed"},
      {CaptureError::stream_ended(SourceKind::Mic), "mic_stream_ended", "MicStreamEnded"},
      {CaptureError::stream_ended(SourceKind::Speaker), "speaker_stream_ended", "SpeakerStreamEnded"},
      {CaptureError::initialization_failed(SourceKind::Mic, "say \"hi\"\n"),
       "microphone capture initialization failed: say \"hi\"\n",
       "MicStreamInitializationFailed(\"say \\\"hi\\\"\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.fmt(), c.display);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CaptureErrorTest, SourceKindDebugTexts) {
  EXPECT_EQ(quon_audio::debug_text(SourceKind::Mic), "Mic");
  EXPECT_EQ(quon_audio::debug_text(SourceKind::Speaker), "Speaker");
  EXPECT_EQ(static_cast<int>(SourceKind::Speaker), 1);
}

}  // namespace
