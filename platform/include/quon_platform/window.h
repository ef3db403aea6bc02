// Windows by label, as the application code sees them, beside the Shell (events, main thread, folders).
// The GTK shell implements both; tests use FakeWindows. Every operation runs on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quon_platform {

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  // Left and top edge of the outer frame, in physical pixels.
  virtual std::expected<std::pair<int, int>, std::string> outer_position() = 0;
  virtual std::expected<double, std::string> scale_factor() = 0;
  // Name of the monitor the window is on; nothing when there is no monitor or it has no name.
  virtual std::expected<std::optional<std::string>, std::string> monitor_name() = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Moved, Resized, Focused, Destroyed };
  Kind kind;
  int x = 0, y = 0;  // Moved: new outer position; Resized: new inner size (physical pixels)
  bool focused = false;
  // CloseRequested: set by the handler to keep the window.
  bool prevent_close = false;
};

class Windows {
 public:
  virtual ~Windows() = default;
  // The window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Asks the run loop to end with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace quon_platform
