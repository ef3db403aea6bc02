// Checks of which thread plays which role, in builds with QUON_THREAD_ROLE_CHECKS (every build but the
// optimised program's; see the top-level CMakeLists.txt). Without it every check is empty and costs
// nothing, so a real-time path may use them.
//
// Two kinds of role:
// - `expect_thread`: one fixed thread, such as the main thread for the window and screen operations.
// - `Exclusive`: any thread, but never two at once, such as the single producer and the single consumer
//   of a ring (the consumer is a task that may resume on another thread of its pool, never on two). A
//   thread may enter a role it already holds.
//
// A broken role goes to the violation handler: by default `quon_base::fatal` with the text
// "thread role broken: <role> ...". Tests swap the handler to see the report.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quon_base::thread_role {

#ifdef QUON_THREAD_ROLE_CHECKS
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

using Handler = std::function<void(std::string_view text)>;

// Installs `handler` (empty: the default) and answers the one it replaces. Set it before the threads
// whose roles it watches run; the handler runs on the thread that broke the role.
Handler set_violation_handler(Handler handler);

// Hands `text` to the violation handler.
void report_violation(std::string_view text);

// Reports "thread role broken: <role> called off its thread" unless the calling thread is `owner`.
inline void expect_thread(std::thread::id owner, std::string_view role) {
  if constexpr (kChecked) {
    if (std::this_thread::get_id() != owner) {
      report_violation("thread role broken: " + std::string(role) + " called off its thread");
    }
  }
}

// A role that one thread at a time plays. `role` names it in the report and must outlive the object.
class Exclusive {
 public:
  explicit Exclusive(std::string_view role) : role_(role) {}
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

  // Holds the role until it goes out of scope; reports "thread role broken: <role> entered by a second
  // thread" when another thread holds it now.
  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if constexpr (kChecked) {
        if (taken_) role_->holder_.store(std::thread::id(), std::memory_order_release);
      }
    }

   private:
    friend class Exclusive;
    Scope(Exclusive* role, bool taken) : role_(role), taken_(taken) {}
    Exclusive* role_;
    bool taken_;
  };

  [[nodiscard]] Scope enter() {
    if constexpr (kChecked) {
      const std::thread::id self = std::this_thread::get_id();
      std::thread::id none;
      if (holder_.compare_exchange_strong(none, self, std::memory_order_acquire)) return Scope(this, true);
      if (none != self) {
        report_violation("thread role broken: " + std::string(role_) + " entered by a second thread");
      }
    }
    return Scope(this, false);
  }

 private:
  std::string_view role_;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace quon_base::thread_role
