// SIGTERM, SIGINT and SIGHUP end the program through its normal exit path, as quitting it does: the
// detector stops and a running recording is stopped with its writer drained, so nothing recorded is lost.
#pragma once

#include <array>
#include <csignal>
#include <functional>

namespace quon_desktop_lib {

// While it exists, the first of these signals is read on the main loop (the process's default GLib
// context) and calls `quit` with its number there. From then on the signals have their default action
// again, and so once it is gone: a signal while the program is finishing its exit ends it at once.
class ExitSignals {
 public:
  explicit ExitSignals(std::function<void(int signal)> quit);
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

 private:
  struct Watch {
    ExitSignals* owner = nullptr;
    int signal = 0;
    unsigned source = 0;
  };
  static int on_signal(void* data);
  void stop_watching();

  std::function<void(int)> quit_;
  std::array<Watch, kSignals.size()> watches_;
};

}  // namespace quon_desktop_lib
