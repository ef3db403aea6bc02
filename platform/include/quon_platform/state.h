// The application state registry: at most one shared object per type, found by its type.
//
// A state type names itself for the fatal texts with a static member:
//
//   struct Prompt {
//     static constexpr std::string_view type_path = "quon_desktop_lib::prompt::Prompt";
//     ...
//   };
//   shell.states().manage<Prompt>();          // once, at start-up or in the set-up hook
//   Prompt& prompt = shell.state<Prompt>();    // anywhere afterwards
//
// Objects are never replaced or removed, so a reference from a lookup stays valid as long as the registry.
// Each object guards its own mutable parts; the registry's lock is held only while its map is read or
// changed. Every function may be called from any thread.
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "quon_base/fatal.h"

namespace quon_platform {

template <class T>
concept ManagedState = requires {
  { T::type_path } -> std::convertible_to<std::string_view>;
};

class StateRegistry {
 public:
  // Registers a `T` built from `args`. Registering a type a second time is refused: while the shell is
  // being built that is a fatal stop; once `finish_building` has run, the object already there stays and
  // the new one is discarded (the result is then false).
  template <ManagedState T, class... Args>
  bool manage(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    const std::lock_guard lock(mutex_);
    if (objects_.contains(typeid(T))) {
      if (!built_) quon_base::fatal(std::string("state registered twice: ") + std::string(T::type_path));
      return false;
    }
    objects_.emplace(typeid(T), std::move(object));
    return true;
  }

  // The registered `T`. A type that was never registered is a broken programming assumption: fatal stop
  // with "state() called before manage() for " and the type path.
  template <ManagedState T>
  T& state() const {
    if (T* object = try_state<T>()) return *object;
    quon_base::fatal(std::string("state() called before manage() for ") + std::string(T::type_path));
  }

  // The registered `T`, or null.
  template <ManagedState T>
  T* try_state() const {
    const std::lock_guard lock(mutex_);
    const auto found = objects_.find(typeid(T));
    return found == objects_.end() ? nullptr : static_cast<T*>(found->second.get());
  }

  // The shell has been built: from now on a second registration is ignored instead of fatal.
  void finish_building() {
    const std::lock_guard lock(mutex_);
    built_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool built_ = false;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace quon_platform
