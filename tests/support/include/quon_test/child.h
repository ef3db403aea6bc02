// A child process started for a test: a player, a recorder, a window manager. It is stopped and always
// waited for, so none outlives the test (this machine's first process reaps no orphans).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quon_test {

class Child {
 public:
  // Starts args[0] (looked up in PATH) with stdin from /dev/null and stdout into `stdout_path`; an empty
  // path keeps the test's own stdout.
  explicit Child(std::vector<std::string> args, std::string stdout_path = "/dev/null");
  // Stops it (SIGTERM) and waits for it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id, or -1 when it could not start or has been waited for.
  pid_t pid() const { return pid_; }

  // Starts the command again when it has ended, as a player or recorder does that could not connect
  // while the daemon was busy. Returns the pid.
  pid_t keep_running();

  // Waits for the child to end by itself; its exit status, or -1.
  int wait();

  // Stops it (SIGTERM) and waits for it.
  void stop();

 private:
  void spawn();

  std::vector<std::string> args_;
  std::string stdout_path_;
  pid_t pid_ = -1;
};

}  // namespace quon_test
