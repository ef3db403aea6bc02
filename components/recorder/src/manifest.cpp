#include "quon_recorder/manifest.h"

#include "quon_recorder/base64.h"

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
    manifest.local_key = base64_encode(seal->wrapped_key);
  }
  return manifest;
}

std::uint64_t now_ms() {
  return quon_base::unix_time_ms();
}

}  // namespace quon_recorder
