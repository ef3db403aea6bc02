// Records of GLib and the libraries built on it go through the program's logging facility and its filter.
#include "quon_platform/gtk/library_log.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "quon_base/log.h"

namespace quon_platform::gtk {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

TEST(LibraryLog, TargetsAreNamedAfterTheLibrary) {
  // A null or empty domain counts as GLib itself. Otherwise letters become lower case, a hyphen
  // becomes "::" as in glib::gio, and the space and "!" of the odd name become underscores.
  const std::pair<const char*, std::string_view> cases[] = {
      {nullptr, "glib"},
      {"", "glib"},
      {"GLib", "glib"},
      {"GLib-GObject", "glib::gobject"},
      {"GLib-GIO", "glib::gio"},
      {"Gtk", "gtk"},
      {"Gdk", "gdk"},
      {"WebKit", "webkit"},
      {"libsoup", "libsoup"},
      {"odd name!", "odd_name_"},
  };
  for (const auto& [domain, target] : cases) {
    EXPECT_EQ(library_target(domain), target) << (domain != nullptr ? domain : "(null)");
  }
}

struct Output {
  std::string out;
  std::string err;
};

// Reads to the end of the pipe and closes fd. The end comes once no process holds the write side
// open, so the caller must close its own copy first.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

// Logs through GLib in a child process whose filter variable is `filter`; what the child wrote.
Output log_through_glib(const std::string& filter) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {"pipe failed", ""};
  // A process of its own keeps the environment and the logging setup out of the test process, so
  // the next call can use another filter.
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    // Set before the configuration reads the environment. Without NO_COLOR, colour codes could
    // split the texts compared below.
    setenv("NO_COLOR", "1", 1);
    setenv("QUON_LOG", filter.c_str(), 1);
    quon_base::log::install(quon_base::log::configure_from_environment());
    forward_library_logs();
    g_log("GLib", G_LOG_LEVEL_WARNING, "a glib warning %d", 1);
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a gio message");
    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "a gtk critical");
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "a webkit debug record");
    // _exit does not flush stdio buffers, so records still held there would be lost without these
    // two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  Output output;
  output.err = drain(err[0]);  // the child writes little: one pipe cannot fill while the other is read
  output.out = drain(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return output;
}

TEST(LibraryLog, GLibRecordsPassTheFilterWithTheirLevelAndTarget) {
  // The webkit part is needed for its debug record, which plain info would drop.
  const Output everything = log_through_glib("info,webkit=debug");
  EXPECT_THAT(
      everything.out,
      AllOf(HasSubstr(" WARN glib: a glib warning 1\n"), HasSubstr(" INFO glib::gio: a gio message\n"),
            HasSubstr("ERROR gtk: a gtk critical\n"), HasSubstr("DEBUG webkit: a webkit debug record\n")));
  EXPECT_EQ(everything.err, "");

  const Output filtered = log_through_glib("info,glib=off,gtk=error");
  // Turning glib off silences glib::gio as well, and the webkit debug record falls below info.
  EXPECT_THAT(filtered.out, AllOf(Not(HasSubstr("glib")), Not(HasSubstr("webkit")),
                                  HasSubstr("ERROR gtk: a gtk critical\n")));
  EXPECT_EQ(filtered.err, "");
}

}  // namespace
}  // namespace quon_platform::gtk
