// An in-memory shell for tests: it records emitted events and opened addresses, keeps posted work until
// the test runs it (so a test sees whether code waits for the main thread), and answers folders inside a
// given folder.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "quon_platform/shell.h"

namespace quon_platform {

class FakeShell : public Shell {
 public:
  struct Event {
    std::optional<std::string> label;  // nothing: sent to every window
    std::string name;
    Json payload;
  };

  // Data and configuration folder: `folder`; Downloads: `folder / "Downloads"`. The registry starts as
  // while the shell is being built; call `states().finish_building()` for the run-time behaviour.
  explicit FakeShell(std::filesystem::path folder);

  void post_to_main(std::function<void()> work) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<std::filesystem::path, std::string> data_folder() const override;
  std::expected<std::filesystem::path, std::string> config_folder() const override;
  std::expected<std::filesystem::path, std::string> downloads_folder() const override;
  // Only counts the call, and returns.
  void restart() override;

  // What was emitted and opened so far, in order.
  std::vector<Event> events() const;
  std::vector<std::string> opened_urls() const;
  int restarts() const;

  // Runs the posted work on the calling thread, as the main loop would, including work posted meanwhile;
  // returns how many items ran.
  std::size_t run_posted();
  std::size_t posted_count() const;

  // From now on every folder lookup fails with `text` (nothing: they succeed again).
  void set_folder_error(std::optional<std::string> text);
  // From now on emitting an event of this name fails with "refused" and records nothing.
  void refuse_event(std::string name);

 private:
  std::expected<void, std::string> deliver(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> deliver_to(std::string_view label, std::string_view event,
                                              const Json& payload) override;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> opened_urls_;
  std::deque<std::function<void()>> posted_;
  std::optional<std::string> folder_error_;
  std::set<std::string> refused_;
  int restarts_ = 0;
};

}  // namespace quon_platform
