/*
 * Provides a sleep inhibitor that counts its holds and a registry that serves values from a map.
 * Each hold gives itself back through a callback run by its destructor.
 */
#include "quon_platform/fake/system.h"

namespace quon_platform {

namespace {

class FakeHold : public SleepHold {
 public:
  explicit FakeHold(std::function<void()> release) : release_(std::move(release)) {}
  ~FakeHold() override { release_(); }

 private:
  std::function<void()> release_;
};

}  // namespace

std::expected<std::unique_ptr<SleepHold>, std::string> FakeSleepInhibitor::inhibit_idle_sleep(
    std::string_view) {
  std::lock_guard guard(state_->mutex);
  ++state_->now;
  ++state_->taken;
  // The callback captures the shared state and not the inhibitor, so a hold may outlive the object
  // that issued it.
  return std::make_unique<FakeHold>([state = state_] {
    std::function<void()> hook;
    {
      std::lock_guard release_guard(state->mutex);
      hook = state->release_hook;
    }
    // Runs before the count drops, so holds_now() called from the hook still includes this hold,
    // and without the lock, so that call cannot deadlock. It runs inside a destructor, so it must
    // not throw.
    if (hook) hook();
    std::lock_guard release_guard(state->mutex);
    --state->now;
  });
}

int FakeSleepInhibitor::holds_now() const {
  std::lock_guard guard(state_->mutex);
  return state_->now;
}

void FakeSleepInhibitor::set_release_hook(std::function<void()> hook) {
  std::lock_guard guard(state_->mutex);
  state_->release_hook = std::move(hook);
}

// Never goes down: after taking two holds and releasing one, this is 2 while holds_now() is 1.
int FakeSleepInhibitor::holds_taken() const {
  std::lock_guard guard(state_->mutex);
  return state_->taken;
}

std::optional<RegistryValue> FakeRegistry::read(RegistryRoot root, std::string_view key,
                                                std::string_view name) const {
  std::lock_guard guard(mutex_);
  // Noted before the lookup, so reads of missing values show up in keys_read() too, without their
  // root or value name.
  reads_.emplace_back(key);
  auto found = values_.find({root, std::string(key), std::string(name)});
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void FakeRegistry::set(RegistryRoot root, std::string key, std::string name, RegistryValue value) {
  std::lock_guard guard(mutex_);
  values_[{root, std::move(key), std::move(name)}] = std::move(value);
}

std::vector<std::string> FakeRegistry::keys_read() const {
  std::lock_guard guard(mutex_);
  return reads_;
}

}  // namespace quon_platform
