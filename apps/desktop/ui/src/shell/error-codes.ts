// The native half's error texts the pages decide on, named once. Each is the exact text a command fails
// with; the native half names the same texts in quon_recorder/error_codes.h.

// The start was refused because the system blocks the microphone (its privacy setting is off).
export const MIC_BLOCKED = "mic_blocked";
