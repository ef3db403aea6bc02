/*
 * Recovers sealed audio pieces that lie in a recording's folder but are missing from its manifest.
 * Starting after the last listed piece, it opens each file in sequence, keeps the leading part
 * that authenticates, works out its timing from the Ogg pages inside, cuts the file to that part
 * and lists it in the manifest. Each piece's start is the sum of the durations listed before it,
 * so the walk stops at the first piece that is absent or cannot be used. The report tells what was
 * listed, what was left alone and why.
 */
#include "quon_recorder/salvage.h"

#include "quon_recorder/piece_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include <quon_base/base64.h>
#include <quon_base/files.h>
#include <quon_base/system.h>
#include <quon_seal/ids.h>
#include <quon_seal/piece.h>

namespace quon_recorder::salvage {

namespace {

// Opus granule positions count at 48 kHz whatever the input rate, and the recordings capture at 48 kHz.
constexpr std::uint64_t kRate = 48'000;
// Ogg sets all 64 bits of the granule position on a page where no packet ends.
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};

// Reads from the last byte down, so the first byte ends up lowest: 38 01 followed by six zero
// bytes gives 0x138, or 312.
std::uint64_t get_u64_le(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// One whole Ogg page inside `bytes` at `at`: its granule position and its body.
struct Page {
  std::uint64_t granule = 0;
  std::span<const std::uint8_t> body;
  std::size_t size = 0;
};

// `at` must not exceed the size of `bytes`, or the unsigned subtractions wrap. Callers start at 0
// and advance only by the size of a page that fitted.
std::optional<Page> page_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  constexpr std::size_t kHeader = 27;
  if (bytes.size() - at < kHeader || std::memcmp(bytes.data() + at, "OggS", 4) != 0) return std::nullopt;
  const std::size_t segments = bytes[at + 26];
  if (bytes.size() - at < kHeader + segments) return std::nullopt;
  std::size_t body = 0;
  // The body's length is the sum of the segment table: segments of 255 and 45 give a body of 300
  // and a page of 27 + 2 + 300 = 329 bytes.
  for (std::size_t i = 0; i < segments; ++i) body += bytes[at + kHeader + i];
  const std::size_t size = kHeader + segments + body;
  if (bytes.size() - at < size) return std::nullopt;  // the page runs past what authenticates
  return Page{get_u64_le(bytes.data() + at + 6), bytes.subspan(at + kHeader + segments, body), size};
}

// The granule position of the last whole page that ends a packet, or nothing.
std::optional<std::uint64_t> last_granule(std::span<const std::uint8_t> plaintext) {
  std::optional<std::uint64_t> last;
  std::size_t at = 0;
  while (auto page = page_at(plaintext, at)) {
    // A page without a granule is stepped over but keeps the earlier value.
    if (page->granule != kNoGranule) last = page->granule;
    at += page->size;
  }
  return last;
}

// The pre-skip of the OpusHead page that starts the run's first piece.
std::optional<std::uint16_t> pre_skip_of(std::span<const std::uint8_t> plaintext) {
  auto page = page_at(plaintext, 0);
  if (!page || page->body.size() < 19 || std::memcmp(page->body.data(), "OpusHead", 8) != 0)
    return std::nullopt;
  // The pre-skip is little-endian at bytes 10 and 11 of the header, after the magic, the version
  // and the channel count.
  return static_cast<std::uint16_t>(page->body[10] | (page->body[11] << 8));
}

// Cuts the regular file at `path` (no link followed) to `bytes` and forces it to disk.
std::expected<void, std::string> cut(const std::filesystem::path& path, std::uint64_t bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no reader; the file type can only be
  // checked once it is open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(quon_base::os_error_text(errno));
  quon_base::files::Descriptor closing(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(quon_base::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("Not a regular file"));
  // Only ever shortens: ftruncate on a smaller file would pad it with zeros.
  if (static_cast<std::uint64_t>(info.st_size) > bytes && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
    return std::unexpected(quon_base::os_error_text(errno));
  // Runs even when nothing was cut, so the bytes are forced to disk before the manifest lists
  // them.
  if (::fsync(fd) != 0) return std::unexpected(quon_base::os_error_text(errno));
  return {};
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Report salvage_folder(const std::filesystem::path& dir, const quon_seal::SecretKey& device_key,
                      bool unfinished_only) {
  Report report;
  auto loaded = Manifest::load(dir);
  if (!loaded) {
    report.error = "recording.json: " + loaded.error().text;
    return report;
  }
  Manifest manifest = std::move(*loaded);
  if (unfinished_only && manifest.finished_at_ms) return report;
  // A recording without ids or a wrapped key cannot be opened here; that gives an empty report,
  // not an error.
  if (!manifest.recording_id || !manifest.device_id || !manifest.local_key) return report;

  const std::optional<quon_seal::Id> recording_id = quon_seal::parse_id(*manifest.recording_id);
  const std::optional<quon_seal::Id> device_id = quon_seal::parse_id(*manifest.device_id);
  const auto wrapped = quon_base::base64::decode(*manifest.local_key);
  if (!recording_id || !device_id || !wrapped) {
    report.error = "recording.json: the recording's ids or key are unreadable";
    return report;
  }

  // The next unlisted piece: none is listed, or the one after the last listed.
  auto next_seq = [&manifest]() -> std::optional<std::uint16_t> {
    if (manifest.pieces.empty()) return 0;
    // Widened to 32 bits so that 65,535 + 1 does not wrap to 0 and restart the numbering. Reaching
    // the limit ends the loop.
    const std::uint32_t next = std::uint32_t{manifest.pieces.back().seq} + 1;
    if (next >= kMaxPiecesPerRun) return std::nullopt;
    return static_cast<std::uint16_t>(next);
  };
  std::optional<quon_seal::SecretKey> key;
  std::optional<std::uint16_t> pre_skip;

  while (auto seq = next_seq()) {
    const std::string file = piece_file_name(true, *seq);
    auto bytes = quon_base::files::read_regular_file(dir / file, kPieceMaxBytes);
    // A missing file is the normal end of the run and leaves no entry in the report.
    if (!bytes && bytes.error().not_found()) break;
    auto leave = [&](std::string reason) { report.left.push_back(LeftAlone{file, std::move(reason)}); };
    if (!bytes) {
      leave(bytes.error().text());
      break;
    }
    // The key is unwrapped only once a leftover file exists, so a folder with nothing to recover
    // reports no key error. Later pieces reuse it.
    if (!key) {
      auto unwrapped = quon_seal::unwrap_local_key(*wrapped, device_key, *recording_id);
      if (!unwrapped) {
        report.error = "the recording's key does not open with this device's key: " +
                       quon_seal::to_string(unwrapped.error());
        return report;
      }
      key = std::move(*unwrapped);
    }
    auto prefix = quon_seal::open_piece_prefix(as_bytes(*bytes), *key);
    if (!prefix) {
      leave(quon_seal::to_string(prefix.error()));
      break;
    }
    const quon_seal::PieceHeader& header = prefix->header;
    // The file's name alone proves nothing: the header must agree on recording, device, run and
    // position before the audio is placed in this timeline.
    if (header.recording_id != *recording_id || header.device_id != *device_id ||
        header.run != manifest.run || header.seq != *seq) {
      leave("the piece's header names another recording, run or piece");
      break;
    }
    if (prefix->chunks == 0) {
      leave("no chunk of it authenticates");
      break;
    }

    // Only piece 0 carries the stream's header; the value is kept for the pieces that follow in
    // this call.
    if (!pre_skip && *seq == 0) pre_skip = pre_skip_of(prefix->plaintext);
    if (!pre_skip && !manifest.pieces.empty()) {
      // The run's first piece, already listed, begins with the stream's header.
      auto first = quon_base::files::read_regular_file(dir / manifest.pieces.front().file, kPieceMaxBytes);
      if (first) {
        const auto first_bytes = as_bytes(*first);
        // The header page sits at the start of the stream, so the piece header and one sealed
        // chunk are enough to open, or the whole file if it is shorter.
        auto opened = quon_seal::open_piece_prefix(
            first_bytes.first(
                std::min(first_bytes.size(), quon_seal::kPieceHeaderBytes + quon_seal::kSealedChunkBytes)),
            *key);
        if (opened) pre_skip = pre_skip_of(opened->plaintext);
      }
    }
    if (!pre_skip) {
      leave("the stream's header cannot be read");
      break;
    }
    const std::optional<std::uint64_t> granule = last_granule(prefix->plaintext);
    std::uint64_t closed_frames = 0;
    for (const ManifestPiece& piece : manifest.pieces) closed_frames += piece.duration_ms * kRate / 1000;
    // Granules count from the start of the run and include the pre-skip. No granule, or one within
    // the pre-skip, gives 0 and is refused below.
    const std::uint64_t end_frames = granule && *granule > *pre_skip ? *granule - *pre_skip : 0;
    if (end_frames <= closed_frames) {
      leave("it holds no whole page of audio");
      break;
    }
    // The cut comes before the manifest is saved, so a listed size matches the file. If the save
    // then fails, a later call finds the piece still unlisted and can take it again.
    if (auto cut_down = cut(dir / file, prefix->file_bytes); !cut_down) {
      leave(cut_down.error());
      break;
    }
    // With a pre-skip of 312, a last granule of 480,312 and 4,000 ms already listed, the end is
    // 480,000 frames and the closed part 192,000, so the piece starts at 4,000 ms and lasts 6,000
    // ms.
    ManifestPiece listed{*seq, file, closed_frames * 1000 / kRate,
                         (end_frames - closed_frames) * 1000 / kRate, prefix->file_bytes};
    manifest.pieces.push_back(listed);
    // Saved after each piece, so a failure on a later one does not lose those already recovered.
    if (auto saved = manifest.save(dir); !saved) {
      report.error = "saving recording.json failed: " + saved.error().text;
      return report;
    }
    report.listed.push_back(std::move(listed));
  }
  return report;
}

}  // namespace quon_recorder::salvage
