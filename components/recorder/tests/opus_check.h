// Test helpers for checking what the piece writer leaves on disk: a temporary folder, the Ogg pages of a
// byte stream, the pieces of a run opened and joined, and the independent tools opusinfo and opusdec.
#pragma once

#include <quon_seal/keys.h>
#include <quon_seal/piece.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace opus_check {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Page {
  std::uint8_t flags = 0;  // 1 continued, 2 beginning of stream, 4 end of stream
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::size_t packets = 0;  // packets that end on this page (segments shorter than 255 bytes)
  std::vector<std::uint8_t> body;
};

// The pages of an Ogg byte stream; nothing when the bytes are not whole pages.
inline std::optional<std::vector<Page>> pages(const std::vector<std::uint8_t>& bytes) {
  std::vector<Page> out;
  std::size_t at = 0;
  auto le = [&](std::size_t offset, int n) {
    std::uint64_t value = 0;
    for (int i = n - 1; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
  };
  while (at < bytes.size()) {
    if (bytes.size() - at < 27 || std::memcmp(&bytes[at], "OggS", 4) != 0) return std::nullopt;
    Page page;
    page.flags = bytes[at + 5];
    page.granule = le(at + 6, 8);
    page.serial = static_cast<std::uint32_t>(le(at + 14, 4));
    page.sequence = static_cast<std::uint32_t>(le(at + 18, 4));
    const std::size_t segments = bytes[at + 26];
    if (bytes.size() - at < 27 + segments) return std::nullopt;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) {
      body += bytes[at + 27 + i];
      if (bytes[at + 27 + i] < 255) ++page.packets;
    }
    const std::size_t start = at + 27 + segments;
    if (bytes.size() - start < body) return std::nullopt;
    page.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                     bytes.begin() + static_cast<std::ptrdiff_t>(start + body));
    out.push_back(std::move(page));
    at = start + body;
  }
  return out;
}

// The plain Ogg bytes of a piece file: opened with `key` when given, else the file as it is.
inline std::vector<std::uint8_t> piece_plaintext(const std::filesystem::path& path,
                                                 const quon_seal::SecretKey* key) {
  std::vector<std::uint8_t> bytes = read_bytes(path);
  if (key == nullptr) return bytes;
  auto opened = quon_seal::open_piece(bytes, *key);
  if (!opened) return {};
  return std::move(opened->plaintext);
}

struct Command {
  int status = -1;
  std::string output;
};

inline Command run(const std::string& command) {
  Command result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

// Decodes `opus` with opusdec (at 48 kHz, as 16-bit WAV) into `wav` and answers the WAV file's bytes and
// where its "data" chunk starts (the offset of the chunk's header); nullopt when decoding fails or the file
// has no such chunk.
struct DecodedWav {
  std::vector<std::uint8_t> bytes;
  std::size_t data_at = 0;
};

inline std::optional<DecodedWav> decode_wav(const std::filesystem::path& opus, const std::string& wav) {
  if (run("opusdec --quiet --rate 48000 '" + opus.string() + "' '" + wav + "'").status != 0)
    return std::nullopt;
  DecodedWav decoded{read_bytes(wav)};
  const std::vector<std::uint8_t>& bytes = decoded.bytes;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = bytes[at + 4] | (bytes[at + 5] << 8) | (bytes[at + 6] << 16) |
                               (static_cast<std::uint32_t>(bytes[at + 7]) << 24);
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      decoded.data_at = at;
      return decoded;
    }
    at += 8 + size;
  }
  return std::nullopt;
}

// The number of sample frames opusdec decodes from the file (at 48 kHz, as 16-bit WAV), or -1.
inline long long decoded_frames(const std::filesystem::path& opus, int channels) {
  const auto decoded = decode_wav(opus, opus.string() + ".wav");
  if (!decoded) return -1;
  return static_cast<long long>(decoded->bytes.size() - decoded->data_at - 8) / (2 * channels);
}

// The decoded samples of one channel as floats (from 16-bit WAV), for signal checks.
inline std::vector<float> decoded_channel(const std::filesystem::path& opus, int channels, int channel) {
  const auto decoded = decode_wav(opus, opus.string() + ".ch.wav");
  if (!decoded) return {};
  const std::vector<std::uint8_t>& bytes = decoded->bytes;
  std::vector<float> out;
  for (std::size_t i = decoded->data_at + 8 + 2 * static_cast<std::size_t>(channel); i + 1 < bytes.size();
       i += 2 * static_cast<std::size_t>(channels)) {
    out.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8))) / 32768.0f);
  }
  return out;
}

}  // namespace opus_check
