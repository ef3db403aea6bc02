/*
 * Stands in for the application shell by recording what it is asked to do: events, opened URLs and
 * restarts are stored or counted, and nothing is carried out. Work posted for the main thread
 * waits in a queue until run_posted() is called. One mutex guards all of this state.
 */
#include "quon_platform/fake/shell.h"

#include <utility>

namespace quon_platform {

FakeShell::FakeShell(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::expected<void, std::string> FakeShell::deliver(std::string_view event, const Json& payload) {
  const std::lock_guard lock(mutex_);
  if (refused_.contains(std::string(event))) return std::unexpected(std::string("refused"));
  // No label marks an event sent to everyone; deliver_to stores the label of its one target.
  // Refused events are not recorded.
  events_.push_back({std::nullopt, std::string(event), payload});
  return {};
}

std::expected<void, std::string> FakeShell::deliver_to(std::string_view label, std::string_view event,
                                                       const Json& payload) {
  const std::lock_guard lock(mutex_);
  if (refused_.contains(std::string(event))) return std::unexpected(std::string("refused"));
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

void FakeShell::refuse_event(std::string name) {
  const std::lock_guard lock(mutex_);
  refused_.insert(std::move(name));
}

void FakeShell::post_to_main(std::function<void()> work) {
  const std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
}

std::expected<void, std::string> FakeShell::open_url(std::string_view url) {
  const std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  return {};
}

std::expected<std::filesystem::path, std::string> FakeShell::data_folder() const {
  const std::lock_guard lock(mutex_);
  if (folder_error_) return std::unexpected(*folder_error_);
  return folder_;
}

std::expected<std::filesystem::path, std::string> FakeShell::config_folder() const {
  return data_folder();
}

// Must not hold mutex_ here, as data_folder() locks it. A folder error set by set_folder_error()
// passes through unchanged, and the folder is not created.
std::expected<std::filesystem::path, std::string> FakeShell::downloads_folder() const {
  auto folder = data_folder();
  if (!folder) return folder;
  return *folder / "Downloads";
}

std::vector<FakeShell::Event> FakeShell::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

void FakeShell::restart() {
  const std::lock_guard lock(mutex_);
  ++restarts_;
}

int FakeShell::restarts() const {
  const std::lock_guard lock(mutex_);
  return restarts_;
}

std::vector<std::string> FakeShell::opened_urls() const {
  const std::lock_guard lock(mutex_);
  return opened_urls_;
}

// Runs the work in posting order on the calling thread until the queue is empty. Work posted
// meanwhile runs in the same call: one item that posts a second gives a result of 2. An item that
// reposts itself each time would keep this from returning.
std::size_t FakeShell::run_posted() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> work;
    {
      const std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    // Called without the lock, since the work may itself post or deliver events, which would
    // otherwise deadlock.
    work();
    ++ran;
  }
}

std::size_t FakeShell::posted_count() const {
  const std::lock_guard lock(mutex_);
  return posted_.size();
}

void FakeShell::set_folder_error(std::optional<std::string> text) {
  const std::lock_guard lock(mutex_);
  folder_error_ = std::move(text);
}

}  // namespace quon_platform
