// The records the recording code hands around and shows to the pages: what a recording captures, why it
// started, the sealing material of a run, closed pieces, the status and stop records and the recorder's
// events. Their JSON forms are fixed: the pages read them key by key.
#pragma once

#include <quon_base/json.h>
#include <quon_seal/ids.h>
#include <quon_seal/keys.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quon_recorder {

// What a recording captures: JSON "mic" or "mic_and_system".
enum class Source { Mic, MicAndSystem };

inline auto json_variants(std::type_identity<Source>) {
  return quon_base::json::variants<Source>({{"mic", Source::Mic}, {"mic_and_system", Source::MicAndSystem}});
}

std::string_view to_json_text(Source source);

// Reads the JSON text of a Source; any other text (case matters) fails with
// "unknown variant `{text}`, expected `mic` or `mic_and_system`".
std::expected<Source, std::string> source_variant_from_str(std::string_view text);

// One side of a recording: JSON "mic" or "system", debug text `Mic` or `System`.
enum class Channel { Mic, System };

inline auto json_variants(std::type_identity<Channel>) {
  return quon_base::json::variants<Channel>({{"mic", Channel::Mic}, {"system", Channel::System}});
}

std::string_view to_json_text(Channel channel);
std::string_view debug_text(Channel channel);

// An application as detection sees it: `name` is the executable's name without ".exe", `id` its ASCII lower
// case; applications are compared by `id`.
struct InstalledApp {
  std::string id;
  std::string name;

  bool operator==(const InstalledApp&) const = default;
};

// JSON {"id":..,"name":..}; also read from [id, name].
inline auto json_fields(std::type_identity<InstalledApp>) {
  namespace json = quon_base::json;
  return json::record("InstalledApp", json::field("id", &InstalledApp::id),
                      json::field("name", &InstalledApp::name));
}

// InstalledApp { id: "zoom", name: "Zoom" }
std::string debug_text(const InstalledApp& app);

// Why a recording started: by the user or the pages (Manual), or for detected meeting applications.
struct Origin {
  enum class Kind { Manual, Meeting };
  Kind kind = Kind::Manual;
  std::vector<InstalledApp> apps;  // Meeting only

  static Origin manual() { return {}; }
  static Origin meeting(std::vector<InstalledApp> apps) { return {Kind::Meeting, std::move(apps)}; }
  bool operator==(const Origin&) const = default;
};

// The log field form: `Manual`, or `Meeting { apps: [InstalledApp { id: "zoom", name: "Zoom" }] }`.
std::string debug_text(const Origin& origin);

// The sealing material of one run, given to the manifest and the piece writer. The recording key is wiped
// when the record is dropped.
struct SealParams {
  quon_seal::WrappedKey wrapped_key{};  // stored as `localKey`
  quon_seal::Id recording_id{};
  quon_seal::Id device_id{};
  quon_seal::SecretKey recording_key;
  std::uint16_t run = 0;
};

// One closed piece.
struct Piece {
  std::uint32_t index = 0;  // from 1
  std::uint16_t seq = 0;    // index - 1
  std::string path;
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;

  bool operator==(const Piece&) const = default;
};

inline auto json_fields(std::type_identity<Piece>) {
  namespace json = quon_base::json;
  return json::record("Piece", json::field("index", &Piece::index), json::field("seq", &Piece::seq),
                      json::field("path", &Piece::path), json::field("startMs", &Piece::start_ms),
                      json::field("durationMs", &Piece::duration_ms), json::field("bytes", &Piece::bytes));
}

// The status record of the running recording.
struct Started {
  std::string recording_id;
  std::uint16_t run = 0;
  bool continued = false;
  std::uint64_t from_ms = 0;
  std::optional<std::string> title;
  std::string dir;
  Source source = Source::Mic;
  std::uint32_t sample_rate = 48'000;
  std::uint16_t channels = 1;
  std::uint32_t piece_seconds = 30;
  std::uint64_t started_at_ms = 0;
  Origin origin;
  bool paused = false;
};

inline auto json_fields(std::type_identity<Started>) {
  namespace json = quon_base::json;
  return json::record(
      "Started", json::field("recordingId", &Started::recording_id), json::field("run", &Started::run),
      json::field("continued", &Started::continued), json::field("fromMs", &Started::from_ms),
      json::field("title", &Started::title), json::field("dir", &Started::dir),
      json::field("source", &Started::source), json::field("sampleRate", &Started::sample_rate),
      json::field("channels", &Started::channels), json::field("pieceSeconds", &Started::piece_seconds),
      json::field("startedAtMs", &Started::started_at_ms), json::field("origin", &Started::origin),
      json::field("paused", &Started::paused));
}

// The result of a stop.
struct Stopped {
  std::string dir;
  Source source = Source::Mic;
  std::uint32_t sample_rate = 48'000;
  std::vector<Piece> pieces;
  std::uint64_t duration_ms = 0;
  std::uint64_t gap_ms = 0;
  float mic_peak = 0;
  std::optional<float> system_peak;  // none for a "mic" recording
  std::optional<std::string> error;
};

inline auto json_fields(std::type_identity<Stopped>) {
  namespace json = quon_base::json;
  return json::record(
      "Stopped", json::field("dir", &Stopped::dir), json::field("source", &Stopped::source),
      json::field("sampleRate", &Stopped::sample_rate), json::field("pieces", &Stopped::pieces),
      json::field("durationMs", &Stopped::duration_ms), json::field("gapMs", &Stopped::gap_ms),
      json::field("micPeak", &Stopped::mic_peak), json::field("systemPeak", &Stopped::system_peak),
      json::field("error", &Stopped::error));
}

// The recorder's events.
struct Level {
  std::uint64_t elapsed_ms = 0;
  float mic = 0;
  std::optional<float> system;  // none without system audio
};
struct PreviewAudio {
  std::string pcm;  // base64 of 16-bit little-endian samples
};
struct ChannelReady {
  Channel channel = Channel::Mic;
  std::optional<std::string> device;
};
struct ChannelFailed {
  Channel channel = Channel::Mic;
  std::string error;
};
struct Ended {
  std::optional<std::string> error;
};
using Event = std::variant<Level, Piece, PreviewAudio, ChannelReady, ChannelFailed, Ended>;

}  // namespace quon_recorder

// The JSON forms that are written but never read by the program: `Origin` ({"kind":"manual"} or
// {"kind":"meeting","apps":[...]}) and `Event`, tagged by `kind` first, then the variant's keys (a piece's
// keys directly after the tag, not nested).
template <>
struct quon_base::json::Codec<quon_recorder::Origin> {
  static Json write(const quon_recorder::Origin& origin);
};

template <>
struct quon_base::json::Codec<quon_recorder::Event> {
  static Json write(const quon_recorder::Event& event);
};
