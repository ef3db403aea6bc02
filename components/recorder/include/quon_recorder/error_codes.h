// The error texts that code decides on, named once for the native half: each is the exact text a
// recording's start or stop fails with, and the code that branches on it compares against the name. (The
// pages name the same texts in their own module, src/shell/error-codes.ts.)
#pragma once

#include <string_view>

namespace quon_recorder::error_codes {

// The start was refused because the system blocks the microphone; the pages show how to allow it.
inline constexpr std::string_view kMicBlocked = "mic_blocked";

// The start of a stop's error when the piece writer failed (a full disk): the pieces it left unfinished
// are salvaged then.
inline constexpr std::string_view kWritingPieceFailed = "writing a piece failed: ";

}  // namespace quon_recorder::error_codes
