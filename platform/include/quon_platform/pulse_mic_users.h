// Who holds the microphone, asked of PulseAudio (or any server that speaks its protocol): the source-outputs
// that are not corked, on sources that are not a sink's monitor, by their `application.process.id`; names
// from /proc/<pid>/exe. The polls ask the PulseAudio host they are given (quon_platform/pulse_audio.h), so
// they share its long-lived connection instead of opening one each.
//
// The process id is what the client says it is: a client can claim any pid, and a sandboxed client may send
// one of its own namespace, whose stream is then named after another process or skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quon_platform/audio.h"
#include "quon_platform/mic_users.h"

namespace quon_platform::pulse {

// The microphone's users as `host` lists them; `host` is the program's PulseAudio host, which the answer
// keeps alive. An error reads "PulseAudio: " and what failed.
std::unique_ptr<MicrophoneUsers> make_microphone_users(std::shared_ptr<audio::Host> host);

// The last component of /proc/<pid>/exe without the kernel's " (deleted)" suffix; nothing when the link
// cannot be read.
std::optional<std::string> process_name(std::uint32_t pid);

}  // namespace quon_platform::pulse
