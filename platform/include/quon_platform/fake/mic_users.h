// An in-memory stand-in for who holds the microphone: the test sets the answer; every call is counted.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "quon_platform/mic_users.h"

namespace quon_platform {

class FakeMicrophoneUsers : public MicrophoneUsers {
 public:
  std::expected<std::vector<std::string>, std::string> process_names() override;

  void set_names(std::vector<std::string> names);
  void set_failure(std::string text);
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::expected<std::vector<std::string>, std::string> answer_ = std::vector<std::string>{};
  int calls_ = 0;
};

}  // namespace quon_platform
