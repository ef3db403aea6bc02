// The piece writer: the "quon-piece-writer" thread of one recording run. It takes the recorder task's
// sample chunks, interleaves them into one or two channels (microphone first, then system audio), encodes
// 20 ms Opus frames and writes them as one Ogg logical stream cut into pieces of `frames_per_piece` frames,
// each piece a file of its own in the recording folder, sealed when the run has sealing parameters. After
// every closed piece it saves `recording.json` and reports the piece; when the channel closes it ends the
// stream (trimmed to the frames fed), records `finishedAtMs` and sends its outcome.
//
// The pieces of a run joined in order are one Ogg Opus stream: only the first begins with the OpusHead and
// OpusTags pages, every piece ends on a page boundary and the last ends with the end-of-stream page.
//
// The writer owns everything it touches; it shares only its input channel, its reply and the event sink,
// which it calls on its own thread. Its first failure ends the run; it then closes its input (so the
// recorder's next send fails), still closes the open piece as far as it can and saves the record. A piece
// whose file failed stays on disk as far as it was written and is not recorded (its file keeps the failure),
// so the record lists only the pieces closed before.
#pragma once

#include "quon_recorder/manifest.h"
#include "quon_recorder/records.h"

#include <quon_audio/audio.h>
#include <quon_base/channel.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quon_recorder {

// A run holds at most this many pieces (seq 0 to 619).
inline constexpr std::uint32_t kMaxPiecesPerRun = 620;

// The largest piece file the piece writer can make with `frames_per_piece` frames at 48 kHz: every 20 ms
// packet at the encoder's largest size on an Ogg page of its own, the stream's header pages, and for a
// sealed piece its header and one tag per chunk. Readers of pieces refuse anything larger.
std::uint64_t largest_piece_file_bytes(std::uint64_t frames_per_piece);

// The recording's event callback, shared by the recorder task and the piece writer.
using EventSink = std::function<void(Event)>;

// The samples of one capture chunk, shared with the capture (never copied on the way).
struct SampleChunk {
  quon_audio::Samples mic;
  quon_audio::Samples system;  // ignored for one channel
};

// Keep this sealed key in the record: the writer sets `sealedKey` in its own copy of the manifest and saves
// at once, so that its later saves keep it. The reply is the save's error text, or nothing.
struct KeepSealedKey {
  SealedKey key;
  quon_base::channel::OneshotSender<std::optional<std::string>> reply;
};

using WriterMessage = std::variant<SampleChunk, KeepSealedKey>;

// What the writer answers once, at its end.
struct WriterOutcome {
  std::vector<Piece> pieces;
  std::optional<std::string> error;
};

struct PieceWriter {
  std::optional<SealParams> seal;  // present: sealed pieces "0000.zvr"; absent: plain "piece-0001.opus"
  std::filesystem::path dir;
  Manifest manifest;  // replaced by the folder's `recording.json` when that loads
  std::uint32_t sample_rate = 48'000;
  std::uint16_t channels = 1;  // 1 for "mic", 2 for "mic_and_system"
  std::uint64_t frames_per_piece = 30 * 48'000;
  EventSink sink;
  quon_base::channel::Receiver<WriterMessage> input;
  quon_base::channel::OneshotSender<WriterOutcome> reply;
};

// The file name of a piece: "{seq:04}.zvr" sealed, "piece-{seq+1:04}.opus" plain.
std::string piece_file_name(bool sealed, std::uint16_t seq);

// The thread body: runs until the input channel is closed and empty, or the first failure.
void piece_writer(PieceWriter writer);

}  // namespace quon_recorder
