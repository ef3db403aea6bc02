// The idle program's footprint: starts the real program (the `quon` this tree builds), waits for its
// ready line, lets it sit idle for 10 s with its main window open, and reads its thread count and resident
// memory from /proc/<pid>/status, and how many of the threads are the display's software renderer. It needs a
// display and, for its sound queries, a sound server:
//   scripts/audio-rig run /tmp/quon-rig -- scripts/with-display build/dev/bench/quon_idle_program_bench
// Figures of one run: see bench/README.md.
//
// `BM_IdleWelcomeScreen` starts it signed out (fresh data folders), so its main window shows the welcome
// screen, lets the screen settle for 20 s and then counts the CPU time of the program and every process
// it started (WebKit's web and network processes) over 60 s of nobody touching it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

constexpr auto kIdle = std::chrono::seconds(10);

struct Status {
  double threads = 0;
  double rss_kib = 0;
};

// Threads of the display's software renderer (Mesa's llvmpipe, one per core under Xvfb): the display's,
// not the program's; a machine with a graphics driver has none of them.
double renderer_threads(pid_t pid) {
  double count = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "comm");
    std::string name;
    std::getline(file, name);
    if (name.starts_with("llvmpipe")) ++count;
  }
  return count;
}

// The "Threads:" and "VmRSS:" lines of /proc/<pid>/status.
std::optional<Status> status_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  if (!file) return std::nullopt;
  Status status;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    double value = 0;
    fields >> name >> value;
    if (name == "Threads:") status.threads = value;
    if (name == "VmRSS:") status.rss_kib = value;
  }
  return status;
}

bool log_has(const std::string& path, const std::string& text) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void BM_IdleProgram(benchmark::State& state) {
  const std::string log = "/tmp/quon-idle-bench-" + std::to_string(getpid()) + ".log";
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      setenv("NO_COLOR", "1", 1);
      execl(QUON_PROGRAM, QUON_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready = log_has(log, "quon_desktop_lib: ready");
    }
    if (!ready) {
      state.SkipWithError("the program did not get ready (is there a display?)");
    } else {
      std::this_thread::sleep_for(kIdle);
      if (auto status = status_of(pid)) {
        state.counters["threads"] = status->threads;
        state.counters["renderer_threads"] = renderer_threads(pid);
        state.counters["rss_MiB"] = status->rss_kib / 1024.0;
      } else {
        state.SkipWithError("the program ended");
      }
    }
    kill(pid, SIGTERM);
    int ignored = 0;
    waitpid(pid, &ignored, 0);
  }
  ::unlink(log.c_str());
}
BENCHMARK(BM_IdleProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// utime + stime of one process in seconds, and its parent, from /proc/<pid>/stat.
struct ProcessTimes {
  pid_t parent = 0;
  double cpu_s = 0;
};

std::optional<ProcessTimes> times_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name is in brackets and may hold blanks: the fields that count follow its last ')'.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  ProcessTimes times;
  double utime = 0;
  double stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 4) times.parent = static_cast<pid_t>(std::stol(field));
    if (index == 14) utime = std::stod(field);
    if (index == 15) {
      stime = std::stod(field);
      break;
    }
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  times.cpu_s = (utime + stime) / ticks;
  return times;
}

// The CPU seconds so far of `root` and all its descendants that are alive now.
double tree_cpu_s(pid_t root) {
  std::map<pid_t, ProcessTimes> all;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto times = times_of(pid)) all[pid] = *times;
  }
  double total = 0;
  for (const auto& [pid, times] : all) {
    for (pid_t at = pid; at > 1;) {
      if (at == root) {
        total += times.cpu_s;
        break;
      }
      const auto found = all.find(at);
      if (found == all.end()) break;
      at = found->second.parent;
    }
  }
  return total;
}

void BM_IdleWelcomeScreen(benchmark::State& state) {
  const std::string log = "/tmp/quon-welcome-bench-" + std::to_string(getpid()) + ".log";
  const std::filesystem::path home = "/tmp/quon-welcome-bench-" + std::to_string(getpid());
  for (auto _ : state) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      setenv("NO_COLOR", "1", 1);
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
      execl(QUON_PROGRAM, QUON_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready = log_has(log, "quon_desktop_lib: ready");
    }
    if (!ready) {
      state.SkipWithError("the program did not get ready (is there a display?)");
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      const double before = tree_cpu_s(pid);
      std::this_thread::sleep_for(std::chrono::seconds(60));
      state.counters["cpu_s_per_60s"] = tree_cpu_s(pid) - before;
    }
    kill(pid, SIGTERM);
    int ignored = 0;
    waitpid(pid, &ignored, 0);
  }
  ::unlink(log.c_str());
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_IdleWelcomeScreen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
