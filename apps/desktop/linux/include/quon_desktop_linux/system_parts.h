// The system facilities of the program on Linux, for the platform-free wiring (quon_desktop_lib/wiring.h)
// and the meeting detection.
#pragma once

#include <memory>

#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/wiring.h"

namespace quon_desktop_lib {

// The PulseAudio device layer (it lists nothing while no sound server answers), the idle inhibitor of
// logind or the desktop portal, the settings registry, and the updater over libcurl that installs over
// this program's file.
wiring::SystemParts system_parts();

// Meeting detection on this system: the steady clock and the microphone poll of PulseAudio, asked of
// `audio` (the device layer of `system_parts`) so that the poll shares its connection to the server.
meeting::MeetingParts meeting_parts(std::shared_ptr<quon_platform::audio::Host> audio);

}  // namespace quon_desktop_lib
