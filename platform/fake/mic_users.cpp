/*
 * Answers each query for microphone users with the last names or failure that were set, counting
 * the calls, all under one mutex so that threads may share it.
 */
#include "quon_platform/fake/mic_users.h"

namespace quon_platform {

std::expected<std::vector<std::string>, std::string> FakeMicrophoneUsers::process_names() {
  std::lock_guard guard(mutex_);
  ++calls_;
  return answer_;
}

void FakeMicrophoneUsers::set_names(std::vector<std::string> names) {
  std::lock_guard guard(mutex_);
  answer_ = std::move(names);
}

void FakeMicrophoneUsers::set_failure(std::string text) {
  std::lock_guard guard(mutex_);
  answer_ = std::unexpected(std::move(text));
}

int FakeMicrophoneUsers::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

}  // namespace quon_platform
