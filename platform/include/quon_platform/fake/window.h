// In-memory windows for tests: every operation is recorded, and each can be made to fail.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quon_platform/window.h"

namespace quon_platform {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> hide() override;
  std::expected<std::pair<int, int>, std::string> outer_position() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<std::optional<std::string>, std::string> monitor_name() override;

  bool visible = true;
  bool minimized = false;
  std::pair<int, int> position{0, 0};
  double scale = 1.0;
  std::optional<std::string> monitor;
  std::set<std::string> failing;   // names of operations that fail ("is_visible", "show", ...)
  std::vector<std::string> calls;  // names of operations in call order

 private:
  std::expected<void, std::string> step(const char* name);
  std::string label_;
};

class FakeWindows : public Windows {
 public:
  std::shared_ptr<FakeWindow> add_window(std::string label);

  std::shared_ptr<Window> window(std::string_view label) override;
  void exit(int code) override { exit_code = code; }

  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows;
  std::optional<int> exit_code;
};

}  // namespace quon_platform
