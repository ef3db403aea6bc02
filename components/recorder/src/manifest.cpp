#include "quon_recorder/manifest.h"

#include <quon_base/base64.h>
#include <quon_base/files.h>
#include <quon_base/json.h>
#include <quon_base/system.h>

namespace quon_recorder {

Manifest Manifest::create(Source source, const SealParams* seal, std::uint64_t started_at_ms) {
  Manifest manifest;
  manifest.source = source;
  manifest.started_at_ms = started_at_ms;
  if (seal != nullptr) {
    manifest.recording_id = quon_seal::format_id(seal->recording_id);
    manifest.device_id = quon_seal::format_id(seal->device_id);
    manifest.run = seal->run;
    manifest.local_key = quon_base::base64::encode(seal->wrapped_key);
  }
  return manifest;
}

std::expected<Manifest, IoError> Manifest::load(const std::filesystem::path& folder) {
  auto text = quon_base::files::read_regular_file(folder / kManifestFileName, kManifestMaxBytes);
  if (!text) return std::unexpected(IoError{text.error().text()});
  auto manifest = quon_base::json::parse_as<Manifest>(*text);
  if (!manifest) return std::unexpected(IoError{manifest.error().text_with_position()});
  return std::move(*manifest);
}

std::expected<void, IoError> Manifest::save(const std::filesystem::path& folder) const {
  auto replaced = quon_base::files::replace(folder / kManifestFileName, quon_base::json::write_pretty(*this),
                                            {.mode = 0600});
  if (!replaced) return std::unexpected(IoError{replaced.error().text()});
  return {};
}

std::uint64_t now_ms() {
  return quon_base::unix_time_ms();
}

}  // namespace quon_recorder
