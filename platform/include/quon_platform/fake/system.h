// In-memory stand-ins for the keep-awake inhibitor and the registry, for tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quon_platform/keep_awake.h"
#include "quon_platform/registry.h"

namespace quon_platform {

// Counts holds; grants every request.
class FakeSleepInhibitor : public SleepInhibitor {
 public:
  std::expected<std::unique_ptr<SleepHold>, std::string> inhibit_idle_sleep(std::string_view why) override;

  int holds_now() const;    // holds not yet dropped
  int holds_taken() const;  // every hold granted so far
  // Runs on the dropping thread as a hold lets go, before it counts as dropped; a test can block in it (a
  // bus call that takes seconds).
  void set_release_hook(std::function<void()> hook);

 private:
  struct State {
    mutable std::mutex mutex;
    int now = 0;
    int taken = 0;
    std::function<void()> release_hook;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Values set by the test; every read is recorded.
class FakeRegistry : public Registry {
 public:
  std::optional<RegistryValue> read(RegistryRoot root, std::string_view key,
                                    std::string_view name) const override;

  void set(RegistryRoot root, std::string key, std::string name, RegistryValue value);
  // The keys read so far, in order.
  std::vector<std::string> keys_read() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<RegistryRoot, std::string, std::string>, RegistryValue> values_;
  mutable std::vector<std::string> reads_;
};

}  // namespace quon_platform
