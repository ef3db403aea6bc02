// Single instance and link-scheme registration (run through scripts/with-display, which gives every run
// its own XDG folders).
#include "quon_platform/gtk/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quon_platform::gtk {
namespace {

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  using Role = SingleInstance::Role;
  Role role{};
  auto first = SingleInstance::acquire("app.quon.test", {}, role);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(role, Role::Primary);
  struct stat folder {};
  ASSERT_EQ(stat((*first)->folder().c_str(), &folder), 0);
  // The folder is open to its owner alone. For the socket below, the mask 0077 checks that group
  // and others have no rights, whatever the owner's bits are.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  struct stat socket_file {};
  ASSERT_EQ(stat(((*first)->folder() / "instance.sock").c_str(), &socket_file), 0);
  EXPECT_EQ(socket_file.st_mode & 0077, 0u);

  std::vector<Handover> received;
  (*first)->listen([&](Handover handover) { received.push_back(std::move(handover)); });

  Role second_role{};
  std::expected<std::unique_ptr<SingleInstance>, std::string> second = nullptr;
  // The hand-over is received while this thread runs the main loop below, so the second start
  // needs a thread of its own.
  std::thread starter([&] {
    second = SingleInstance::acquire("app.quon.test", {{"quon://auth?code=1"}, "/home/someone"}, second_role);
  });
  while (received.empty()) g_main_context_iteration(nullptr, TRUE);
  starter.join();
  ASSERT_TRUE(second.has_value()) << second.error();
  // For a second start success means a null pointer: there is no instance to hold, and the role
  // says why.
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(second_role, Role::Secondary);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments, std::vector<std::string>{"quon://auth?code=1"});
  EXPECT_EQ(received[0].cwd, "/home/someone");

  // Once the first instance has ended, the next start is the first again.
  first->reset();
  auto third = SingleInstance::acquire("app.quon.test", {}, role);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(role, Role::Primary);
}

// Nine clients connect and send nothing. The main loop goes on (a timer keeps firing) and a tenth
// client's hand-over arrives while the nine still wait for their answer.
TEST(SingleInstance, SilentClientsDoNotHoldTheMainLoop) {
  using Role = SingleInstance::Role;
  Role role{};
  auto first = SingleInstance::acquire("app.quon.silent", {}, role);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(role, Role::Primary);
  std::vector<Handover> received;
  (*first)->listen([&](Handover handover) { received.push_back(std::move(handover)); });

  const std::string socket_path = ((*first)->folder() / "instance.sock").string();
  std::vector<int> silent;
  for (int i = 0; i < 9; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminator. A longer path would be cut and the connect would fail.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // No main loop runs during these connects: the kernel queues connections to a listening socket
    // until they are accepted.
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  // A plain int is enough, because the timer fires on this thread, inside the main loop iterations
  // below. Five ticks are awaited besides the hand-over.
  int ticks = 0;
  const guint timer = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);

  Role second_role{};
  std::expected<std::unique_ptr<SingleInstance>, std::string> second = nullptr;
  std::thread starter([&] {
    second = SingleInstance::acquire("app.quon.silent", {{"quon://open"}, "/work"}, second_role);
  });
  while (received.empty() || ticks < 5) g_main_context_iteration(nullptr, TRUE);
  starter.join();
  // The timer holds the address of ticks, a local, so it must be gone before the test returns.
  g_source_remove(timer);

  for (const int fd : silent) {
    pollfd answered{fd, POLLIN, 0};
    // A timeout of 0 makes poll return at once. The result 0 means neither data nor a hang-up is
    // pending, so the client is still connected and unanswered; a closed peer would give 1.
    EXPECT_EQ(poll(&answered, 1, 0), 0) << "a silent client was answered or dropped before the hand-over";
  }
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second_role, Role::Secondary);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments, std::vector<std::string>{"quon://open"});
  EXPECT_EQ(received[0].cwd, "/work");
  for (const int fd : silent) close(fd);
}

TEST(SchemeHandler, TheDesktopEntryBecomesTheDefaultForTheScheme) {
  // The entry must name a program that exists: take this test's own, through a folder with a space.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  const std::filesystem::path program = std::filesystem::path(data).parent_path() / "quon dir" / "quon";
  std::filesystem::create_directories(program.parent_path());
  // /proc/self/exe leads to the running test program. copy_file throws if the target already
  // exists, so this relies on the fresh folders of the run.
  std::filesystem::copy_file("/proc/self/exe", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto done = register_scheme_handler("app.quon", "quon", program);
  ASSERT_TRUE(done.has_value()) << done.error();
  std::ifstream file(std::filesystem::path(data) / "applications" / "app.quon.desktop");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("MimeType=x-scheme-handler/quon;"), std::string::npos);
  // The path must be quoted because it holds a space; %u is where the launcher puts the link it
  // opens.
  EXPECT_NE(text.str().find("Exec=\"" + program.string() + "\" %u"), std::string::npos);
  // Asks GIO itself, so the entry has to be found and chosen as the default, not merely written.
  // The returned object belongs to the caller, hence the unref below.
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("quon");
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "app.quon.desktop");
  g_object_unref(handler);
  // Registering again at the next start is fine.
  EXPECT_TRUE(register_scheme_handler("app.quon", "quon", program).has_value());
}

}  // namespace
}  // namespace quon_platform::gtk
