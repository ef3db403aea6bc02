/*
 * Turns the recorder's values into JSON for its consumers and into text for debugging. Plain enums
 * go through the JSON library's variant names, while origins and events become objects whose
 * "kind" key tells the reader which other keys to expect. An event is dispatched by std::visit to
 * the EventWriter overload for its alternative, which starts from a tagged object and adds its own
 * keys.
 */
#include "quon_recorder/records.h"

#include <fmt/format.h>

#include "quon_base/text.h"

namespace quon_recorder {

std::string_view to_json_text(Source source) {
  return quon_base::json::variant_name(source);
}

// Passes on only the text of the parse error, so callers need not know the JSON library's error
// type.
std::expected<Source, std::string> source_variant_from_str(std::string_view text) {
  auto source = quon_base::json::variant_from_text<Source>(text);
  if (!source) return std::unexpected(source.error().text());
  return *source;
}

std::string_view to_json_text(Channel channel) {
  return quon_base::json::variant_name(channel);
}

std::string_view debug_text(Channel channel) {
  return channel == Channel::Mic ? "Mic" : "System";
}

std::string debug_text(const InstalledApp& app) {
  // Doubled braces are fmt's escape for one literal brace.
  return fmt::format("InstalledApp {{ id: {}, name: {} }}", quon_base::debug_quoted(app.id),
                     quon_base::debug_quoted(app.name));
}

std::string debug_text(const Origin& origin) {
  if (origin.kind == Origin::Kind::Manual) return "Manual";
  std::string apps;
  for (const InstalledApp& app : origin.apps) {
    // An app's text is never empty, so an empty `apps` means the first entry and no separator is
    // due.
    if (!apps.empty()) apps += ", ";
    apps += debug_text(app);
  }
  return fmt::format("Meeting {{ apps: [{}] }}", apps);
}

}  // namespace quon_recorder

namespace quon_base::json {

// A manual origin is written without an "apps" key, even if its list holds something.
Json Codec<quon_recorder::Origin>::write(const quon_recorder::Origin& origin) {
  Json out = Json::object();
  if (origin.kind == quon_recorder::Origin::Kind::Manual) {
    out["kind"] = "manual";
  } else {
    out["kind"] = "meeting";
    out["apps"] = to_json(origin.apps);
  }
  return out;
}

namespace {

Json tagged(std::string_view kind) {
  Json out = Json::object();
  out["kind"] = std::string(kind);
  return out;
}

struct EventWriter {
  Json operator()(const quon_recorder::Level& level) const {
    Json out = tagged("level");
    out["elapsedMs"] = level.elapsed_ms;
    out["mic"] = to_json(level.mic);
    out["system"] = to_json(level.system);
    return out;
  }
  Json operator()(const quon_recorder::Piece& piece) const {
    Json out = tagged("piece");
    const Json keys = to_json(piece);
    // The piece's own keys are laid beside the tag, not nested under it. A piece field named
    // "kind" would overwrite the tag.
    for (const auto& [key, value] : keys.items()) out[key] = value;
    return out;
  }
  Json operator()(const quon_recorder::PreviewAudio& audio) const {
    Json out = tagged("audio");
    out["pcm"] = audio.pcm;
    return out;
  }
  Json operator()(const quon_recorder::ChannelReady& ready) const {
    Json out = tagged("channelReady");
    out["channel"] = to_json(ready.channel);
    out["device"] = to_json(ready.device);
    return out;
  }
  Json operator()(const quon_recorder::ChannelFailed& failed) const {
    Json out = tagged("channelFailed");
    out["channel"] = to_json(failed.channel);
    out["error"] = failed.error;
    return out;
  }
  Json operator()(const quon_recorder::Ended& ended) const {
    Json out = tagged("ended");
    out["error"] = to_json(ended.error);
    return out;
  }
};

}  // namespace

// An alternative added to Event needs its own overload in EventWriter, or this visit does not
// compile.
Json Codec<quon_recorder::Event>::write(const quon_recorder::Event& event) {
  return std::visit(EventWriter{}, event);
}

}  // namespace quon_base::json
