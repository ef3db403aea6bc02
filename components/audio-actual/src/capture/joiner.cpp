/*
 * Pairs microphone and speaker chunks from two queues into one stream, putting zeros in for a side
 * that has nothing to give. Sources fill the queues through push, next_pair takes chunks out while
 * the capture runs, and next_remaining empties what is left. When a side is replaced by zeros,
 * owe() notes the frames, and push later drops that much leading silence from the side so the two
 * stay in step. opened, set_active and clear tell the joiner how a source's state changes, which
 * decides whether next_pair waits for it.
 */
#include "quon_audio_actual/capture/joiner.h"

#include <algorithm>
#include <memory>

namespace quon_audio_actual::capture::joiner {

namespace {

quon_audio::Samples share(std::vector<float> samples) {
  return std::make_shared<const std::vector<float>>(std::move(samples));
}

quon_audio::Samples zeros(std::size_t length) {
  return std::make_shared<const std::vector<float>>(length, 0.0f);
}

// The queue must not be empty; the callers check first.
std::vector<float> pop(std::deque<std::vector<float>>& queue) {
  std::vector<float> front = std::move(queue.front());
  queue.pop_front();
  return front;
}

quon_audio::Chunk mic_alone(std::deque<std::vector<float>>& mic) {
  auto samples = share(pop(mic));
  auto silent = zeros(samples->size());
  return quon_audio::Chunk{false, std::move(samples), std::move(silent), 0};
}

quon_audio::Chunk speaker_alone(std::deque<std::vector<float>>& speaker) {
  auto samples = share(pop(speaker));
  auto silent = zeros(samples->size());
  return quon_audio::Chunk{false, std::move(silent), std::move(samples), 0};
}

}  // namespace

std::deque<std::vector<float>>& Joiner::queue(SourceKind source) {
  return source == SourceKind::Mic ? mic_queue_ : speaker_queue_;
}

const std::deque<std::vector<float>>& Joiner::queue(SourceKind source) const {
  return source == SourceKind::Mic ? mic_queue_ : speaker_queue_;
}

// Frames already sent as zeros in this source's place, which push may still take off the front of
// its silence.
std::size_t& Joiner::owed(SourceKind source) {
  return source == SourceKind::Mic ? mic_owed_ : speaker_owed_;
}

// Frames of zeros that may still go out for this source without being owed; opened() sets it and
// owe() uses it up.
std::size_t& Joiner::not_owed(SourceKind source) {
  return source == SourceKind::Mic ? mic_not_owed_ : speaker_not_owed_;
}

Joiner::Push Joiner::push(SourceKind source, std::vector<float> samples) {
  // Silence for time the partner already went out with zeros for (a source that starts, or starts again,
  // hands on the time its stream waited for its first packet as silence): dropped, so both sides stay in
  // step. Sound ends what is owed.
  std::size_t& due = owed(source);
  if (due > 0) {
    const auto sound = std::ranges::find_if(samples, [](float sample) { return sample != 0.0f; });
    const bool all_silent = sound == samples.end();
    // Only leading zeros go, and never more than is due. With 480 due, 320 zeros are dropped whole
    // and leave 160; a next chunk with 100 zeros before its sound loses those 100, and the debt
    // ends at 0.
    const std::size_t dropped = std::min(due, static_cast<std::size_t>(sound - samples.begin()));
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(dropped));
    due = all_silent ? due - dropped : 0;
    if (samples.empty()) return Push::Queued;
  }
  auto& q = queue(source);
  q.push_back(std::move(samples));
  // Each push adds one chunk, so removing one is enough to get back to the limit.
  if (q.size() <= kQueueLimit) return Push::Queued;
  q.pop_front();
  return Push::DroppedOldest;
}

// Called repeatedly, gives one chunk at a time and nullopt when there is nothing to send yet. What
// it does with a lone side depends on whether the partner is active, inactive or not heard of so
// far.
std::optional<quon_audio::Chunk> Joiner::next_pair() {
  if (mic_active_ && speaker_active_) {
    if (!mic_queue_.empty() && !speaker_queue_.empty()) {
      auto mic = share(pop(mic_queue_));
      auto system = share(pop(speaker_queue_));
      return quon_audio::Chunk{false, std::move(mic), std::move(system), 0};
    }
    // The partner is active but behind: it gets until more than kLoneLimit chunks have piled up
    // here, then the oldest goes out with zeros.
    if (mic_queue_.empty() && speaker_queue_.size() > kLoneLimit) {
      auto chunk = speaker_alone(speaker_queue_);
      owe(SourceKind::Mic, chunk.mic->size());
      return chunk;
    }
    if (speaker_queue_.empty() && mic_queue_.size() > kLoneLimit) {
      auto chunk = mic_alone(mic_queue_);
      owe(SourceKind::Speaker, chunk.system->size());
      return chunk;
    }
    return std::nullopt;
  }
  if (mic_active_) {
    speaker_queue_.clear();
    // Until the speaker's state has been set once it may still be starting, so the microphone's
    // chunks are held back up to kStartingLimit. After that, or once the speaker is known to be
    // inactive, they go out without delay.
    if (!speaker_heard_of_ && mic_queue_.size() <= kStartingLimit) return std::nullopt;
    if (mic_queue_.empty()) return std::nullopt;
    auto chunk = mic_alone(mic_queue_);
    owe(SourceKind::Speaker, chunk.system->size());
    return chunk;
  }
  if (speaker_active_) {
    mic_queue_.clear();
    if (!mic_heard_of_ && speaker_queue_.size() <= kStartingLimit) return std::nullopt;
    if (speaker_queue_.empty()) return std::nullopt;
    auto chunk = speaker_alone(speaker_queue_);
    owe(SourceKind::Mic, chunk.mic->size());
    return chunk;
  }
  mic_queue_.clear();
  speaker_queue_.clear();
  return std::nullopt;
}

// For the end of the capture: ignores the active flags and the waiting limits and owes nothing, so
// repeated calls empty both queues.
std::optional<quon_audio::Chunk> Joiner::next_remaining() {
  if (!mic_queue_.empty() && !speaker_queue_.empty()) {
    auto mic = share(pop(mic_queue_));
    auto system = share(pop(speaker_queue_));
    return quon_audio::Chunk{false, std::move(mic), std::move(system), 0};
  }
  if (!mic_queue_.empty()) return mic_alone(mic_queue_);
  if (!speaker_queue_.empty()) return speaker_alone(speaker_queue_);
  return std::nullopt;
}

void Joiner::opened(SourceKind source) {
  owed(source) = 0;
  // What the partner holds now was captured before the opening too: the zeros it goes out with are not owed.
  std::size_t held = 0;
  for (const auto& chunk : queue(source == SourceKind::Mic ? SourceKind::Speaker : SourceKind::Mic)) {
    held += chunk.size();
  }
  not_owed(source) = held;
}

// Uses up the free frames first: with 300 free, 480 frames of zeros leave 0 free and add 180 to
// what is owed.
void Joiner::owe(SourceKind source, std::size_t frames) {
  std::size_t& free = not_owed(source);
  const std::size_t taken = std::min(free, frames);
  free -= taken;
  owed(source) += frames - taken;
}

// Being set inactive also counts as heard of, so a source that fails to start ends its partner's
// wait in next_pair.
void Joiner::set_active(SourceKind source, bool active) {
  (source == SourceKind::Mic ? mic_active_ : speaker_active_) = active;
  (source == SourceKind::Mic ? mic_heard_of_ : speaker_heard_of_) = true;
}

bool Joiner::active(SourceKind source) const {
  return source == SourceKind::Mic ? mic_active_ : speaker_active_;
}

// Leaves the active and heard-of flags alone; those change through set_active.
void Joiner::clear(SourceKind source) {
  queue(source).clear();
  owed(source) = 0;  // a failed side owes from its failure on
  not_owed(source) = 0;
}

std::size_t Joiner::queued(SourceKind source) const {
  return queue(source).size();
}

}  // namespace quon_audio_actual::capture::joiner
