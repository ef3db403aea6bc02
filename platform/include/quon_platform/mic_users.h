// Who holds the microphone: the processes that record from a capture device right now.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quon_platform {

class MicrophoneUsers {
 public:
  virtual ~MicrophoneUsers() = default;

  // The executable names of the processes with an active (not paused) capture stream on any capture device
  // that is not a loopback of an output, in ascending process id order, each process once; this process,
  // process id 0 and processes whose executable cannot be read are left out. Blocks while it asks the
  // system; may run on several threads at once. The error is a text naming the system part that failed.
  virtual std::expected<std::vector<std::string>, std::string> process_names() = 0;
};

}  // namespace quon_platform
