/*
 * Keeps one process-wide handler for violation reports and falls back to fatal when none is set.
 */
#include "quon_base/thread_role.h"

#include <mutex>
#include <utility>

#include "quon_base/fatal.h"

namespace quon_base::thread_role {

namespace {

std::mutex handler_mutex;
Handler& installed() {
  static Handler handler;
  return handler;
}

}  // namespace

// Returns the previous handler, so a caller can put it back later.
Handler set_violation_handler(Handler handler) {
  const std::lock_guard lock(handler_mutex);
  return std::exchange(installed(), std::move(handler));
}

void report_violation(std::string_view text) {
  Handler handler;
  {
    const std::lock_guard lock(handler_mutex);
    // Copied so that it runs without the mutex held; a handler may then call set_violation_handler
    // without deadlock.
    handler = installed();
  }
  if (handler) {
    handler(text);
  } else {
    fatal(text);
  }
}

}  // namespace quon_base::thread_role
