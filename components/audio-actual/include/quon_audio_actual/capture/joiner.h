// The pairing queues of the joint capture: one queue of chunks per source (at most 30; the oldest is dropped
// on overflow) and the rule that pairs them into capture chunks. A lone source waits for its partner while it
// holds four chunks or fewer; the fifth makes a chunk with zeros on the other side. A source that is not
// active has its queue emptied and its partner goes on with zeros for it. At the capture's start a source not
// yet heard of (neither ready nor failed) is waited for over one chunk: both sources start at once and their
// first chunks come together, so the first to come waits for its partner's instead of going out alone,
// which put the sides a chunk apart. As much silence at the start of what a side hands on later as it was
// given zeros for is dropped (a source that starts, or starts again, hands on the time its stream waited
// for its first packet as silence), so both sides stay in step; its first sound ends what it owes.
#pragma once

#include "quon_audio/audio.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace quon_audio_actual::capture::joiner {

using quon_audio::SourceKind;

constexpr std::size_t kQueueLimit = 30;
constexpr std::size_t kLoneLimit = 4;      // chunks a lone source holds while it waits for its partner
constexpr std::size_t kStartingLimit = 1;  // and while its partner has not been heard of yet

class Joiner {
 public:
  enum class Push { Queued, DroppedOldest };

  // Appends a chunk; when the queue then holds more than 30, drops the oldest (the caller warns).
  Push push(SourceKind source, std::vector<float> samples);
  // The next capture chunk the pairing rule makes, if any.
  std::optional<quon_audio::Chunk> next_pair();
  // Once no more chunks come: the queued chunks side by side, a side that has none left given zeros.
  std::optional<quon_audio::Chunk> next_remaining();

  // A side's stream is open: the zeros given to it before then stood for time before its stream, which its
  // own start-up silence does not cover, so they are owed no more.
  void opened(SourceKind source);
  void set_active(SourceKind source, bool active);
  bool active(SourceKind source) const;
  void clear(SourceKind source);
  std::size_t queued(SourceKind source) const;

 private:
  std::deque<std::vector<float>>& queue(SourceKind source);
  std::size_t& owed(SourceKind source);
  std::size_t& not_owed(SourceKind source);
  // Counts zeros a side was given as owed, after those its partner held when it opened.
  void owe(SourceKind source, std::size_t frames);
  const std::deque<std::vector<float>>& queue(SourceKind source) const;

  std::deque<std::vector<float>> mic_queue_;
  std::deque<std::vector<float>> speaker_queue_;
  bool mic_active_ = false;
  bool speaker_active_ = false;
  bool mic_heard_of_ = false;  // ready or failed at least once
  bool speaker_heard_of_ = false;
  // Frames each side went out with zeros for since it last handed on sound.
  std::size_t mic_owed_ = 0;
  std::size_t speaker_owed_ = 0;
  std::size_t mic_not_owed_ = 0;
  std::size_t speaker_not_owed_ = 0;
};

}  // namespace quon_audio_actual::capture::joiner
