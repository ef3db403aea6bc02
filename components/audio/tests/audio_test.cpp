/*
 * Pins the exact texts of capture errors and the order in which a CaptureHandle lets go of its
 * parts. The texts are checked row by row from a table. The order is observed from destructors:
 * objects captured by the two callbacks write down, as they die, whether the capture had already
 * stopped.
 */
#include "quon_audio/audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
  // Each Kind has a row, the paired ones mostly built through the factories, which also checks
  // their choice by source. The last row holds quotes and a line break: fmt passes them on raw,
  // debug escapes them.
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
  // The numeric value is pinned too, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(SourceKind::Speaker), 1);
}

// The capture stops before its entry points go: when an entry point is dropped, the capture channel is
// already closed and the capture's token cancelled.
TEST(CaptureHandleTest, DropsItsMessagesFirstThenTheEntryPoints) {
  // The sender lives until the test ends, so the channel can only close from the receiver's side.
  auto [sender, receiver] = quon_base::channel::bounded<quon_audio::CaptureMessage>(4);
  quon_base::sync::CancellationToken token;
  struct Seen {
    std::vector<std::string> order;
  };
  auto seen = std::make_shared<Seen>();
  // Notes, when dropped, whether the capture had already stopped.
  struct Witness {
    std::shared_ptr<Seen> seen;
    quon_base::channel::Sender<quon_audio::CaptureMessage>* sender;
    quon_base::sync::CancellationToken token;
    std::string name;
    Witness(std::shared_ptr<Seen> s, quon_base::channel::Sender<quon_audio::CaptureMessage>* to,
            quon_base::sync::CancellationToken t, std::string n)
        : seen(std::move(s)), sender(to), token(std::move(t)), name(std::move(n)) {}
    Witness(const Witness&) = default;
    ~Witness() {
      // " after" takes both a cancelled token and a closed channel; if either is missing, the note
      // reads " before".
      if (seen && !name.empty())
        seen->order.push_back(name + (token.is_cancelled() && !sender->is_open() ? " after" : " before"));
    }
  };
  {
    // std::function needs copyable callables, so the witnesses sit behind shared pointers: copies
    // of a callback share one witness, which notes its end once.
    auto retry_witness = std::make_shared<Witness>(seen, &sender, token, "retry");
    auto restart_witness = std::make_shared<Witness>(seen, &sender, token, "restart_speaker");
    // The pointers are moved into the callbacks, leaving the handle as sole owner. If the locals
    // kept a share, the witnesses would outlive the handle and report the block's end instead. The
    // empty task handle means there is no task to abort.
    quon_audio::CaptureHandle handle(
        quon_audio::CaptureMessages(std::move(receiver), token, {}),
        [w = std::move(retry_witness)](std::optional<std::string>, bool) {},
        [w = std::move(restart_witness)] {});
  }
  // Closing the messages comes first, then retry is cleared, then restart_speaker. Plain member
  // destruction would give "restart_speaker before", "retry before".
  EXPECT_EQ(seen->order, (std::vector<std::string>{"retry after", "restart_speaker after"}));
}

}  // namespace
