// The sealing component's error: one kind per failure, with the text the program shows for it.
#pragma once

#include <cstdint>
#include <string>

namespace quon_seal {

struct Error {
  enum class Kind {
    NotAPiece,
    UnsupportedVersion,
    CutShort,
    Authentication,
    UnusableMasterKey,
    NoRandomness,
    Io,
  };

  Kind kind;
  std::uint8_t version = 0;  // the version found, for UnsupportedVersion
  std::string io_text;       // the file system's own text, for Io

  static Error of(Kind kind) { return Error{kind, 0, {}}; }
  static Error unsupported_version(std::uint8_t found) { return Error{Kind::UnsupportedVersion, found, {}}; }
  static Error io(std::string text) { return Error{Kind::Io, 0, std::move(text)}; }

  bool operator==(const Error&) const = default;
};

// "not an Quon piece", "piece version 2 is not supported", "the piece is cut short", ...
std::string to_string(const Error& error);

}  // namespace quon_seal
