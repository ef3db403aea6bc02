// What the tests against the audio rig ask the server about this process.
#pragma once

#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support.h"

namespace quon_test {

// Names of the sources this process records from right now.
inline std::set<std::string> own_recording_sources() {
  std::set<std::string> names;
  auto sources = quon_test::run({"pactl", "list", "short", "sources"});
  auto outputs = quon_test::run({"pactl", "list", "source-outputs"});
  // A failed pactl call gives an empty set, which a caller can't tell from a process that records
  // nothing.
  if (!sources || !outputs) return names;
  std::map<std::string, std::string> by_index;
  std::istringstream source_lines(*sources);
  for (std::string line; std::getline(source_lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    by_index[index] = name;
  }
  // The quotes are part of the match: without the closing one, pid 123 would also match 1234.
  const std::string pid = "application.process.id = \"" + std::to_string(getpid()) + "\"";
  std::string block;
  // Output blocks name their source only by index, so the first listing turns it into a name. For
  // "Source: 3" the 8 skips the label and leaves "3".
  auto finish = [&] {
    const auto at = block.find("Source: ");
    if (at != std::string::npos && block.find(pid) != std::string::npos) {
      names.insert(by_index[block.substr(at + 8, block.find('\n', at) - at - 8)]);
    }
    block.clear();
  };
  std::istringstream lines(*outputs);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Source Output #")) finish();
    block += line + "\n";
  }
  // No header follows the last block, so it is handled here.
  finish();
  return names;
}

}  // namespace quon_test
