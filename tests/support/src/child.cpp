/*
 * Runs one command at a time and tracks it in pid_, which is above zero only while a child is
 * still to be waited for. Whatever collects the child resets pid_, so a later stop, the
 * destructor's included, does not signal a process id the system may have reused.
 */
#include "quon_test/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace quon_test {

Child::Child(std::vector<std::string> args, std::string stdout_path)
    : args_(std::move(args)), stdout_path_(std::move(stdout_path)) {
  spawn();
}

Child::~Child() {
  stop();
}

pid_t Child::keep_running() {
  // Only an end noticed here leads to a restart; after wait or stop this returns -1.
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    spawn();
  }
  return pid_;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Child::spawn() {
  std::vector<char*> argv;
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!stdout_path_.empty()) {
    // Each start truncates the file, so a restart discards the earlier run's output.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace quon_test
