// The audio device layer on PulseAudio (or any server that speaks its protocol, PipeWire's included).
// The server is the one the environment names (PULSE_SERVER, client.conf); none is ever started.
#pragma once

#include <memory>

#include "quon_platform/audio.h"

namespace quon_platform::audio::pulse {

// The mapping, for those who read logs and server listings side by side:
// - input devices are the sources that are not a sink's monitor and not unplugged; id = source name,
//   name = its description; the default configuration is 32-bit float in the source's channels and rate;
// - output devices are the sinks; id = sink name, description = its description (interface name: the
//   device's product name, when the server knows it);
// - a loopback stream records `<sink>.monitor` (the name is asked of the server, not guessed);
// - a session is a sink-input; it is active when not corked and belongs to `application.process.id`;
// - a process holds the microphone when it has an uncorked source-output on a source that is no monitor.
std::unique_ptr<Host> make_host();

}  // namespace quon_platform::audio::pulse
