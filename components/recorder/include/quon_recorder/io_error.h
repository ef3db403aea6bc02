// A failed file operation of the recorder, by the text the callers pass on: the system's own text
// ("No space left on device (os error 28)") or a fixed one ("no piece is open").
#pragma once

#include <string>

namespace quon_recorder {

struct IoError {
  std::string text;

  bool operator==(const IoError&) const = default;
};

}  // namespace quon_recorder
