/*
 * Turns capture errors into their two texts and gives the recorder's end of a capture its lifetime
 * rules. CaptureMessages passes reads through to the channel receiver, while close, move
 * assignment and destruction share one private shutdown, stop. A CaptureHandle wraps it together
 * with two callbacks and shuts the capture down before letting those go.
 */
#include "quon_audio/audio.h"

#include "quon_base/text.h"

namespace quon_audio {

std::string_view debug_text(SourceKind kind) {
  return kind == SourceKind::Mic ? "Mic" : "Speaker";
}

CaptureError CaptureError::initialization_failed(SourceKind source, std::string text) {
  return CaptureError(source == SourceKind::Mic ? Kind::MicStreamInitializationFailed
                                                : Kind::SpeakerStreamInitializationFailed,
                      std::move(text));
}

CaptureError CaptureError::resample_failed(SourceKind source) {
  return CaptureError(source == SourceKind::Mic ? Kind::MicResampleFailed : Kind::SpeakerResampleFailed);
}

CaptureError CaptureError::stream_ended(SourceKind source) {
  return CaptureError(source == SourceKind::Mic ? Kind::MicStreamEnded : Kind::SpeakerStreamEnded);
}

// Only the two initialization kinds show text_. Text given to another kind appears in neither fmt
// nor debug, yet still counts when errors are compared.
std::string CaptureError::fmt() const {
  switch (kind_) {
    case Kind::NoInputDevice:
      return "no input device found";
    case Kind::MicOpenFailed:
      return "mic_open_failed";
    case Kind::MicStreamSetupFailed:
      return "mic_stream_setup_failed";
    case Kind::MicStreamInitializationFailed:
      return "microphone capture initialization failed: " + text_;
    case Kind::SpeakerStreamSetupFailed:
      return "speaker_stream_setup_failed";
    case Kind::SpeakerStreamInitializationFailed:
      return "system audio capture initialization failed: " + text_;
    case Kind::MicResampleFailed:
      return "mic_resample_failed";
    case Kind::SpeakerResampleFailed:
      return "speaker_resample_failed";
    case Kind::MicStreamEnded:
      return "mic_stream_ended";
    case Kind::SpeakerStreamEnded:
      return "speaker_stream_ended";
  }
  return "unknown capture error";
}

std::string CaptureError::debug() const {
  switch (kind_) {
    case Kind::NoInputDevice:
      return "NoInputDevice";
    case Kind::MicOpenFailed:
      return "MicOpenFailed";
    case Kind::MicStreamSetupFailed:
      return "MicStreamSetupFailed";
    case Kind::MicStreamInitializationFailed:
      // The text is quoted and escaped, so a line break in it comes out as \n and the result stays
      // on one line.
      return "MicStreamInitializationFailed(" + quon_base::debug_quoted(text_) + ")";
    case Kind::SpeakerStreamSetupFailed:
      return "SpeakerStreamSetupFailed";
    case Kind::SpeakerStreamInitializationFailed:
      return "SpeakerStreamInitializationFailed(" + quon_base::debug_quoted(text_) + ")";
    case Kind::MicResampleFailed:
      return "MicResampleFailed";
    case Kind::SpeakerResampleFailed:
      return "SpeakerResampleFailed";
    case Kind::MicStreamEnded:
      return "MicStreamEnded";
    case Kind::SpeakerStreamEnded:
      return "SpeakerStreamEnded";
  }
  return "Unknown";
}

CaptureMessages::CaptureMessages(quon_base::channel::Receiver<CaptureMessage> receiver,
                                 quon_base::sync::CancellationToken token,
                                 quon_base::runtime::TaskHandle task)
    : receiver_(std::move(receiver)), token_(std::move(token)), task_(std::move(task)) {}

// A moved-from optional would still be engaged, so the token is exchanged for nullopt: otherwise
// the source's destructor would go on to cancel the capture that has just moved here.
CaptureMessages::CaptureMessages(CaptureMessages&& other) noexcept
    : receiver_(std::move(other.receiver_)),
      token_(std::exchange(other.token_, std::nullopt)),
      task_(std::exchange(other.task_, {})),
      finisher_(std::exchange(other.finisher_, nullptr)) {}

CaptureMessages& CaptureMessages::operator=(CaptureMessages&& other) noexcept {
  // Without this check, assigning an object to itself would stop its own capture.
  if (this != &other) {
    // The capture held so far ends first; replacing the token alone would not cancel it.
    stop();
    receiver_ = std::move(other.receiver_);
    token_ = std::exchange(other.token_, std::nullopt);
    task_ = std::exchange(other.task_, {});
    finisher_ = std::exchange(other.finisher_, nullptr);
  }
  return *this;
}

CaptureMessages::~CaptureMessages() {
  stop();
}

void CaptureMessages::close() {
  stop();
}

void CaptureMessages::set_finisher(std::function<void()> finisher) {
  finisher_ = std::move(finisher);
}

bool CaptureMessages::finish() {
  // Without a finisher nothing is called and the capture is left as it is; ending it then takes
  // close.
  if (!finisher_) return false;
  finisher_();
  return true;
}

CaptureHandle::CaptureHandle(CaptureMessages capture_messages, Retry retry_entry,
                             std::function<void()> restart_entry)
    : messages(std::move(capture_messages)),
      retry(std::move(retry_entry)),
      restart_speaker(std::move(restart_entry)) {}

CaptureHandle::~CaptureHandle() {
  // Members are destroyed in reverse order of declaration, which would drop both callbacks while
  // the capture still ran. Hence the explicit order here.
  messages.close();
  retry = nullptr;
  restart_speaker = nullptr;
}

// Must bear repeated calls: ~CaptureHandle closes the messages, then their own destructor comes
// here again. After a move the token and the receiver are empty and are skipped.
void CaptureMessages::stop() {
  if (token_) token_->cancel();
  task_.abort();
  if (receiver_) receiver_.close();
}

asio::awaitable<std::optional<CaptureMessage>> CaptureMessages::next() {
  // Needs a receiver with a channel behind it, which a moved-from object lacks; the same holds for
  // the other reads and set_waker.
  co_return co_await receiver_.receive();
}

std::optional<CaptureMessage> CaptureMessages::try_next() {
  auto item = receiver_.try_receive();
  // Empty and closed both become nullopt here, so a polling loop that must notice the end needs
  // try_receive.
  if (!item) return std::nullopt;
  return std::move(*item);
}

std::expected<CaptureMessage, quon_base::channel::RecvError> CaptureMessages::try_receive() {
  return receiver_.try_receive();
}

void CaptureMessages::set_waker(std::shared_ptr<quon_base::sync::Notify> waker) {
  // The channel keeps one waker, so a later call replaces the earlier. Messages already queued do
  // not trigger it; look for them once after setting it.
  receiver_.set_waker(std::move(waker));
}

}  // namespace quon_audio
