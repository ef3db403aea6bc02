// Listing the input devices the way the microphone sees them: which devices are no real microphones, the
// name each is listed under, and the answer of `list_input_devices`. Free of any sound server: it works
// on any `Host`, the in-memory one included. It belongs with the microphone source and will move there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_base/log.h"
#include "quon_platform/audio.h"

namespace quon_platform::audio {

inline constexpr std::string_view kUnknownMicrophone = "Unknown Microphone";

struct InputDevices {
  std::vector<std::string> devices;  // listed names in the layer's order; duplicates stay
  std::string default_name;          // serialised as "default"
};

// True when a device is no real microphone: an id "null" (any letter case), or a name that, with its
// ASCII letters in lower case, contains ".monitor" or "monitor of ", or begins with "discard all samples".
inline bool is_excluded_device(const std::optional<std::string>& id, std::string_view name) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  if (id && id->size() == 4 && lower(*id) == "null") return true;
  const std::string name_lower = lower(name);
  return name_lower.find(".monitor") != std::string::npos ||
         name_lower.find("monitor of ") != std::string::npos || name_lower.starts_with("discard all samples");
}

// The name a device is listed under: its name, or "Unknown Microphone" when the name cannot be read;
// nothing when the device is excluded.
inline std::optional<std::string> listed_device_name(const InputDevice& device) {
  const std::optional<std::string> id = device.id ? *device.id : std::nullopt;
  std::string name = device.name ? *device.name : std::string(kUnknownMicrophone);
  if (is_excluded_device(id, name)) return std::nullopt;
  return name;
}

// The answer of `list_input_devices`. Never fails: at worst no devices and "Unknown Microphone".
inline InputDevices list_input_devices(Host& host) {
  InputDevices result;
  if (auto devices = host.input_devices()) {
    for (const InputDevice& device : *devices) {
      if (auto name = listed_device_name(device)) result.devices.push_back(std::move(*name));
    }
  } else {
    quon_base::log::error("quon_audio_actual::mic", "mic_list_devices_failed",
                          {{"error", error_text(devices.error())}});
  }
  result.default_name = std::string(kUnknownMicrophone);
  if (auto device = host.default_input_device()) {
    const std::optional<std::string> id = device->id ? *device->id : std::nullopt;
    const std::string name = device->name ? *device->name : std::string();
    if (!name.empty() && !is_excluded_device(id, name)) result.default_name = name;
  }
  return result;
}

}  // namespace quon_platform::audio
