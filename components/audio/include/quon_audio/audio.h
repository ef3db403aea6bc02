// The types through which audio capture meets the recorder: what a start asks for (CaptureConfig), what it
// returns (CaptureHandle), the messages that flow to the recorder (CaptureMessage) and the one error type of
// capture (CaptureError).
//
// What the recorder can rely on: no message carries a timestamp, time follows from sample counts; each side
// of a chunk holds at most `chunk_frames` samples; a side that was not captured is zeros of the other side's
// length; a source's SourceReady comes before its samples, and after its SourceFailed its samples stop until
// the next SourceReady. The end of `messages` means the capture has ended.
#pragma once

#include "quon_base/channel.h"
#include "quon_base/runtime.h"
#include "quon_base/sync.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quon_audio {

struct CaptureConfig {
  std::optional<std::string> device;  // absent: the system's default input
  std::size_t chunk_frames = 4'800;   // samples per chunk and side
  std::uint32_t sample_rate = 48'000;
  bool echo_cancellation = false;  // not available: logged and ignored
};

enum class SourceKind : std::uint8_t { Mic = 0, Speaker = 1 };

// "Mic" or "Speaker".
std::string_view debug_text(SourceKind kind);

class CaptureError {
 public:
  enum class Kind : std::uint8_t {
    NoInputDevice,
    MicOpenFailed,
    MicStreamSetupFailed,
    MicStreamInitializationFailed,  // carries a text
    SpeakerStreamSetupFailed,
    SpeakerStreamInitializationFailed,  // carries a text
    MicResampleFailed,
    SpeakerResampleFailed,
    MicStreamEnded,
    SpeakerStreamEnded,
  };

  explicit CaptureError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  // The "initialization failed", resample and ended members of each source's pair.
  static CaptureError initialization_failed(SourceKind source, std::string text);
  static CaptureError resample_failed(SourceKind source);
  static CaptureError stream_ended(SourceKind source);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The stable code the pages receive, e.g. "mic_open_failed" or
  // "microphone capture initialization failed: audio startup timed out".
  std::string fmt() const;
  // The variant name; text-carrying variants as `MicStreamInitializationFailed("the text")`.
  std::string debug() const;
  // The message as a generic error: the display text.
  std::string message() const { return fmt(); }

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// Mono 32-bit float samples at the capture rate, shared and immutable once sent.
using Samples = std::shared_ptr<const std::vector<float>>;

struct Chunk {
  bool gap = false;  // true: silence inserted while no source delivered (both sides the same zeros)
  Samples mic;
  Samples system;
  std::uint64_t reserved = 0;
};

struct SourceReady {
  SourceKind source;
  std::optional<std::string> device;
};

struct SourceFailed {
  SourceKind source;
  CaptureError error;
};

struct Fatal {
  CaptureError error;
};

using CaptureMessage = std::variant<Chunk, SourceReady, SourceFailed, Fatal>;

// A request to a source's supervisor in the joint capture.
struct SourceCommand {
  std::optional<std::string> device;  // absent: the source's default
  bool force = false;                 // restart even when nothing else calls for it
};

// What the supervisors send to the joiner of the joint capture.
namespace source_event {
// A source's stream is open; what it hands on from now on stands for the time from its opening.
struct Opened {
  SourceKind source;
};
struct Ready {
  SourceKind source;
  std::optional<std::string> device;
};
struct Failed {
  SourceKind source;
  CaptureError error;
};
struct Chunk {
  SourceKind source;
  std::vector<float> samples;
};
}  // namespace source_event
using SourceEvent =
    std::variant<source_event::Ready, source_event::Failed, source_event::Chunk, source_event::Opened>;

// The recorder's end of a capture: the capture channel's receiver, the capture's cancellation token and the
// capture task. Destroying it cancels the token (every capture task and supervisor stops at its next wait),
// aborts the task and closes the receiver.
class CaptureMessages {
 public:
  CaptureMessages(quon_base::channel::Receiver<CaptureMessage> receiver,
                  quon_base::sync::CancellationToken token, quon_base::runtime::TaskHandle task);
  CaptureMessages(CaptureMessages&& other) noexcept;
  CaptureMessages& operator=(CaptureMessages&& other) noexcept;
  ~CaptureMessages();

  // The next message; nullopt once the capture channel is closed and empty.
  asio::awaitable<std::optional<CaptureMessage>> next();
  // The next message if one is queued now.
  std::optional<CaptureMessage> try_next();
  // As try_next, telling an empty channel (Empty) from one that is closed and empty (Closed).
  std::expected<CaptureMessage, quon_base::channel::RecvError> try_receive();
  // Notifies `waker` whenever a message is queued and when the capture channel closes, so that the
  // recorder can wait for its messages and its stop on one signal (see quon_base::sync::Notify).
  void set_waker(std::shared_ptr<quon_base::sync::Notify> waker);
  // What destroying does, now: cancels the token, aborts the task, closes the receiver.
  void close();
  // Sets what `finish` calls: asks the capture to deliver what it has captured and then close the channel.
  void set_finisher(std::function<void()> finisher);
  // Asks the capture to finish (see set_finisher); false when it cannot, and only stops.
  bool finish();

 private:
  void stop();

  quon_base::channel::Receiver<CaptureMessage> receiver_;
  std::optional<quon_base::sync::CancellationToken> token_;
  quon_base::runtime::TaskHandle task_;
  std::function<void()> finisher_;
};

struct CaptureHandle {
  using Retry = std::function<void(std::optional<std::string> device, bool force)>;
  explicit CaptureHandle(CaptureMessages capture_messages, Retry retry_entry = nullptr,
                         std::function<void()> restart_entry = nullptr);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept = default;
  // Drops `messages` first (the capture stops), then the two entry points (their command channels close).
  ~CaptureHandle();

  CaptureMessages messages;
  // Joint capture only: asks the microphone to switch to `device` (or restart when `force`) and system
  // audio to start again when it is not delivering. Never blocks; a closed capture ignores it.
  std::function<void(std::optional<std::string> device, bool force)> retry;
  // Joint capture only: restarts system audio.
  std::function<void()> restart_speaker;
};

}  // namespace quon_audio
