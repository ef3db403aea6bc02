#include "quon_recorder/piece_writer.h"

#include "quon_recorder/error_codes.h"

#include "ogg.h"
#include "opus_encoder.h"
#include "piece_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <quon_base/system.h>
#include <quon_seal/keys.h>

namespace quon_recorder {

namespace {

constexpr std::string_view kVendor = "quon-recorder (libopus 1.3.1)";
constexpr std::uint32_t kPacketsPerPage = 50;  // one second of audio per page

using Failure = std::unexpected<IoError>;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::vector<std::uint8_t> opus_head(std::uint8_t channels, std::uint16_t pre_skip) {
  std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
  put_u16(head, pre_skip);
  put_u32(head, kOpusSampleRate);
  put_u16(head, 0);   // output gain
  head.push_back(0);  // channel mapping family
  return head;
}

std::vector<std::uint8_t> opus_tags() {
  std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_u32(tags, static_cast<std::uint32_t>(kVendor.size()));
  tags.insert(tags.end(), kVendor.begin(), kVendor.end());
  put_u32(tags, 0);  // no comments
  return tags;
}

// Creates the piece's file only when no file of that name exists, so that nothing already on disk (a piece
// of an earlier recording in a reused folder) is ever overwritten.
std::expected<void, IoError> claim_new_file(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) return Failure(IoError{quon_base::os_error_text(errno)});
  ::close(descriptor);
  return {};
}

struct HeldPacket {
  std::vector<std::uint8_t> bytes;
  std::uint64_t granule = 0;
};

// The run's single Ogg Opus stream.
struct OggOpusStream {
  OggPages pages;
  OpusEncoder encoder;
  std::uint16_t channels;
  std::uint16_t pre_skip = 0;
  std::uint32_t packets_in_page = 0;
  std::optional<HeldPacket> held;
  std::uint64_t frames_fed = 0;
  std::uint64_t encoded_granule = 0;
  std::vector<float> pending;
  std::vector<std::uint8_t> packet_buffer = std::vector<std::uint8_t>(kOpusMaxPacketBytes);

  OggOpusStream(std::uint32_t serial, OpusEncoder stream_encoder, std::uint16_t stream_channels)
      : pages(serial), encoder(std::move(stream_encoder)), channels(stream_channels) {
    pending.reserve(std::size_t{1920} * channels);
  }

  std::size_t frame_samples() const { return std::size_t{960} * channels; }

  std::expected<void, IoError> write(std::span<const std::uint8_t> packet, std::uint64_t granule,
                                     PacketEnd end, PieceFile& out) {
    auto written = pages.write_packet(packet, granule, end, out);
    if (!written) return written;
    ++packets_in_page;
    if (end != PacketEnd::None) {
      packets_in_page = 0;
      return out.flush();
    }
    return {};
  }

  HeldPacket take_held() {
    HeldPacket packet = std::move(*held);
    held.reset();
    return packet;
  }

  // Writes the held packet (if any) as an ordinary packet, or as the end of its page once the page holds
  // its fiftieth packet.
  std::expected<void, IoError> write_held(PieceFile& out) {
    if (!held) return {};
    const HeldPacket packet = take_held();
    const PacketEnd end = packets_in_page + 1 >= kPacketsPerPage ? PacketEnd::Page : PacketEnd::None;
    return write(packet.bytes, packet.granule, end, out);
  }

  // Encodes one frame of `frame_samples()` samples into a packet with its granule position. The frame
  // counts as encoded as soon as libopus took it.
  std::expected<HeldPacket, IoError> encode_frame(std::span<const float> frame) {
    auto length = opus_encode(encoder, frame, packet_buffer);
    if (!length) return Failure(length.error());
    encoded_granule += static_cast<std::uint64_t>(kOpusFrameFrames);
    return HeldPacket{{packet_buffer.begin(), packet_buffer.begin() + static_cast<std::ptrdiff_t>(*length)},
                      encoded_granule};
  }

  // The packet held before is written now, the fresh one is held back.
  std::expected<void, IoError> hold(HeldPacket fresh, PieceFile& out) {
    auto previous = write_held(out);
    held = std::move(fresh);
    return previous;
  }

  // Encodes the whole frames at the front of `pending`. Whatever fails, `pending` afterwards holds exactly
  // the samples libopus has not taken, so it never holds a whole frame after a success and the end of the
  // run finds it consistent after a failure.
  std::expected<void, IoError> encode_pending(PieceFile& out) {
    const std::size_t samples = frame_samples();
    std::size_t used = 0;
    std::expected<void, IoError> result;
    while (result && pending.size() - used >= samples) {
      auto packet = encode_frame(std::span<const float>(pending).subspan(used, samples));
      if (!packet) {
        result = Failure(packet.error());
        break;
      }
      used += samples;
      result = hold(std::move(*packet), out);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    return result;
  }

  // Ends the current page: the held packet ends it, or, with none held, the file is flushed.
  std::expected<void, IoError> end_page(PieceFile& out) {
    if (!held) return out.flush();
    const HeldPacket packet = take_held();
    return write(packet.bytes, packet.granule, PacketEnd::Page, out);
  }

  // Encodes the rest of the run, padded with silence, and ends the stream at the frames fed.
  std::expected<void, IoError> finish(PieceFile& out) {
    // Whole frames are pending only when an encode failed before.
    auto whole = encode_pending(out);
    if (!whole) return whole;
    const std::uint64_t target = pre_skip + frames_fed;
    std::vector<float> frame(frame_samples(), 0.0f);
    while (encoded_granule < target || !held) {
      std::fill(frame.begin(), frame.end(), 0.0f);
      std::copy_n(pending.begin(), std::min(pending.size(), frame.size()), frame.begin());
      auto packet = encode_frame(frame);
      if (!packet) return Failure(packet.error());
      pending.clear();
      auto written = hold(std::move(*packet), out);
      if (!written) return written;
    }
    const HeldPacket last = take_held();
    return write(last.bytes, target, PacketEnd::Stream, out);
  }
};

struct OpenPiece {
  std::filesystem::path path;
  std::uint64_t frames = 0;
  std::uint32_t index = 0;
  PieceFile file;
};

class Run {
 public:
  explicit Run(PieceWriter& writer) : w_(writer) {}

  std::expected<void, IoError> take_chunk(const SampleChunk& chunk) {
    static const std::vector<float> none;
    const std::vector<float>& mic = chunk.mic ? *chunk.mic : none;
    const std::vector<float>& system = chunk.system ? *chunk.system : none;
    const std::size_t frames = w_.channels == 2 ? std::max(mic.size(), system.size()) : mic.size();
    std::size_t pos = 0;
    while (pos < frames) {
      if (!open_) {
        auto opened = open_piece();
        if (!opened) return opened;
      } else if (open_->frames >= w_.frames_per_piece) {
        auto closed = close_piece();
        if (!closed) return closed;
        auto opened = open_piece();
        if (!opened) return opened;
      }
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(w_.frames_per_piece - open_->frames, frames - pos));
      interleave(mic, system, pos, take);
      stream_->frames_fed += take;
      stream_->pending.insert(stream_->pending.end(), scratch_.begin(), scratch_.end());
      open_->frames += take;
      pos += take;
      auto encoded = stream_->encode_pending(open_->file);
      if (!encoded) return encoded;
    }
    return {};
  }

  std::optional<std::string> keep_sealed_key(SealedKey key) {
    w_.manifest.sealed_key = std::move(key);
    auto saved = w_.manifest.save(w_.dir);
    if (!saved) return saved.error().text;
    return std::nullopt;
  }

  // Closes the last piece with the end of the stream, when a piece is open.
  std::expected<void, IoError> close_last_piece() {
    if (!stream_ || !open_) return {};
    auto finished = stream_->finish(open_->file);
    if (!finished) return abandon_piece(finished);
    return finish_and_record();
  }

  std::vector<Piece> take_pieces() { return std::move(pieces_); }

 private:
  void interleave(const std::vector<float>& mic, const std::vector<float>& system, std::size_t pos,
                  std::size_t take) {
    scratch_.resize(take * w_.channels);
    float* out = scratch_.data();
    for (std::size_t i = pos; i < pos + take; ++i) {
      *out++ = i < mic.size() ? mic[i] : 0.0f;
      if (w_.channels == 2) *out++ = i < system.size() ? system[i] : 0.0f;
    }
  }

  std::expected<void, IoError> open_piece() {
    if (counter_ > kMaxPiecesPerRun) {
      return Failure(IoError{fmt::format("a run holds at most {} pieces", kMaxPiecesPerRun)});
    }
    const std::uint32_t index = counter_++;
    const auto seq = static_cast<std::uint16_t>(index - 1);
    const std::filesystem::path path = w_.dir / piece_file_name(w_.seal.has_value(), seq);
    auto claimed = claim_new_file(path);
    if (!claimed) return Failure(claimed.error());
    if (w_.seal && !sealer_) sealer_.emplace(w_.seal->recording_key);
    auto file = w_.seal ? PieceFile::open_sealed(path, *sealer_, *w_.seal, seq) : PieceFile::open_plain(path);
    if (!file) return Failure(file.error());
    open_ = OpenPiece{path, 0, index, std::move(*file)};
    if (!stream_) return create_stream();
    return {};
  }

  std::expected<void, IoError> create_stream() {
    auto encoder = OpusEncoder::create(w_.channels);
    if (!encoder) return Failure(encoder.error());
    auto bitrate = opus_ctl(*encoder, kOpusSetBitrateRequest, w_.channels == 1 ? 48'000 : 64'000);
    if (!bitrate) return bitrate;
    std::int32_t lookahead = 0;
    auto read = opus_ctl(*encoder, kOpusGetLookaheadRequest, &lookahead);
    if (!read) return read;
    if (lookahead < 0 || lookahead > 65'535) return Failure(opus_failure("lookahead", lookahead));
    std::array<std::uint8_t, 4> serial_bytes{};
    if (!quon_base::fill_random(serial_bytes)) return Failure(IoError{"no randomness from the system"});
    std::uint32_t serial = 0;
    std::memcpy(&serial, serial_bytes.data(), sizeof serial);
    stream_ = std::make_unique<OggOpusStream>(serial, std::move(*encoder), w_.channels);
    stream_->pre_skip = static_cast<std::uint16_t>(lookahead);
    auto head = stream_->write(opus_head(static_cast<std::uint8_t>(w_.channels), stream_->pre_skip), 0,
                               PacketEnd::Page, open_->file);
    if (!head) return head;
    return stream_->write(opus_tags(), 0, PacketEnd::Page, open_->file);
  }

  std::expected<void, IoError> close_piece() {
    auto ended = stream_->end_page(open_->file);
    if (!ended) return abandon_piece(ended);
    return finish_and_record();
  }

  // After a failed write: the open piece's file is finished as far as it goes and not recorded.
  std::expected<void, IoError> abandon_piece(std::expected<void, IoError> failure) {
    (void)open_->file.finish();
    open_.reset();
    return failure;
  }

  // Finishes the open piece's file and records it.
  std::expected<void, IoError> finish_and_record() {
    OpenPiece piece = std::move(*open_);
    open_.reset();
    auto finished = piece.file.finish();
    if (!finished) return finished;
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(piece.path, size_error);
    Piece closed;
    closed.index = piece.index;
    closed.seq = static_cast<std::uint16_t>(piece.index - 1);
    closed.path = piece.path.string();
    closed.start_ms = closed_frames_ * 1000 / w_.sample_rate;
    closed.duration_ms = piece.frames * 1000 / w_.sample_rate;
    closed.bytes = size_error ? 0 : static_cast<std::uint64_t>(size);
    closed_frames_ += piece.frames;
    w_.manifest.pieces.push_back(ManifestPiece{closed.seq, piece.path.filename().string(), closed.start_ms,
                                               closed.duration_ms, closed.bytes});
    auto saved = w_.manifest.save(w_.dir);
    if (!saved) return saved;
    if (w_.sink) w_.sink(closed);
    pieces_.push_back(std::move(closed));
    return {};
  }

  PieceWriter& w_;
  std::uint32_t counter_ = 1;
  std::uint64_t closed_frames_ = 0;
  std::vector<Piece> pieces_;
  // Keyed once for the whole run: its pieces share the cipher, the chunk buffer and the nonce draws.
  std::optional<quon_seal::RecordingSealer> sealer_;
  std::optional<OpenPiece> open_;
  std::unique_ptr<OggOpusStream> stream_;
  std::vector<float> scratch_;
};

}  // namespace

std::string piece_file_name(bool sealed, std::uint16_t seq) {
  if (sealed) return fmt::format("{:04}.zvr", seq);
  return fmt::format("piece-{:04}.opus", static_cast<unsigned>(seq) + 1);
}

void piece_writer(PieceWriter writer) {
  if (auto stored = Manifest::load(writer.dir)) writer.manifest = std::move(*stored);

  Run run(writer);
  std::optional<std::string> error;
  for (;;) {
    auto message = writer.input.receive_blocking();
    if (!message) break;
    if (auto* chunk = std::get_if<SampleChunk>(&*message)) {
      auto taken = run.take_chunk(*chunk);
      if (!taken) {
        error = std::string(error_codes::kWritingPieceFailed) + taken.error().text;
        break;
      }
    } else {
      auto& keep = std::get<KeepSealedKey>(*message);
      std::move(keep.reply).send(run.keep_sealed_key(std::move(keep.key)));
    }
  }
  // The recorder's next send fails from here on; what is still queued is dropped.
  writer.input.close();

  auto closed = run.close_last_piece();
  if (!closed && !error) error = "closing the last piece failed: " + closed.error().text;

  writer.manifest.finished_at_ms = now_ms();
  auto saved = writer.manifest.save(writer.dir);
  if (!saved && !error) error = "saving the recording's record failed: " + saved.error().text;

  std::move(writer.reply).send(WriterOutcome{run.take_pieces(), std::move(error)});
}

}  // namespace quon_recorder
