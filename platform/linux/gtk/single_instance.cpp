/*
 * Keeps one running instance per user and identifier. A file lock decides the role in `acquire`:
 * the holder binds a Unix socket, while a later start sends its arguments and folder there as JSON
 * and waits for a one-byte answer. After `listen`, a reader thread polls the socket, parses the
 * messages and posts them to the GLib main loop, where the callback runs. The destructor stops
 * that thread first, then removes the socket, and gives up the lock last.
 */
#include "quon_platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "quon_base/fatal.h"
#include "quon_base/json.h"
#include "quon_base/log.h"
#include "quon_base/system.h"
#include "quon_base/thread.h"

namespace quon_platform::gtk {

// The message a second start sends: {"arguments": [...], "cwd": "..."}.
inline auto json_fields(std::type_identity<Handover>) {
  namespace json = quon_base::json;
  return json::record("Handover", json::field("arguments", &Handover::arguments),
                      json::field("cwd", &Handover::cwd));
}

namespace {

constexpr std::string_view kTarget = "quon_platform::gtk::single_instance";
// 1,048,576 bytes; a message of exactly this size is still accepted.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string error_text(int errnum) {
  return quon_base::os_error_text(errnum);
}

std::expected<std::filesystem::path, std::string> runtime_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or missing XDG_RUNTIME_DIR falls back to /tmp. That folder is shared, so the user
  // id keeps users apart: `notes` for user 1000 becomes /tmp/notes-1000.
  std::filesystem::path folder =
      runtime != nullptr && runtime[0] == '/'
          ? std::filesystem::path(runtime) / identifier
          : std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  // EEXIST says nothing about what is there, so the entry is examined. lstat does not follow
  // links, which makes a symbolic link fail the folder test below.
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
    return std::unexpected(folder.string() + " is not a folder of this user");
  }
  // A folder that existed before may be open to others, and the umask may have narrowed a new one.
  if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(error_text(errno));
  return folder;
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // process. One call may send only part of the bytes, hence the loop.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Connects again after each failure, with a pause of 50 ms, and starts no new attempt after 5
// seconds. The last failure is the one reported.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const Handover& handover) {
  // Arguments and folder names may be any bytes; the writer replaces invalid UTF-8 instead of throwing.
  const std::string message = quon_base::json::write_compact(handover);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string last_error = "the running instance does not answer";
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(error_text(errno));
    const sockaddr_un address = address_of(socket_path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // The message has no length prefix. Shutting down the sending side marks its end, while the
      // receiving side stays open for the answer.
      const bool sent = send_all(fd, message) && shutdown(fd, SHUT_WR) == 0;
      char ack = 0;
      const bool acked = sent && recv(fd, &ack, 1, 0) == 1 && ack == '1';
      close(fd);
      if (acked) return {};
      last_error = "the running instance refused the hand-over";
    } else {
      // Read before close, which may overwrite errno.
      last_error = error_text(errno);
      close(fd);
    }
    // The first instance may hold the lock but not yet listen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(last_error);
}

// Counted from the moment of acceptance and not renewed by new bytes, so a slow sender cannot hold
// its place for longer.
constexpr auto kClientDeadline = std::chrono::seconds(2);
constexpr std::size_t kMaxClients = 16;  // more waiting clients wait in the socket's backlog

// Does not close `fd` by itself: read_clients has to close it before dropping the entry.
struct Client {
  int fd = -1;
  std::string message;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

// Its callback is set in `listen` and emptied in the destructor, both on the main thread, which is also
// the only thread that calls it.
struct HandoverReceiver {
  std::function<void(Handover)> on_handover;
};

namespace {

// Called on the reader thread, but the work runs on the thread of the default main loop. The
// shared receiver stays valid even if the SingleInstance is destroyed before then.
void post_handover(const std::shared_ptr<HandoverReceiver>& receiver, Handover handover) {
  auto* work = new std::function<void()>([receiver, handover = std::move(handover)]() mutable {
    // The destructor empties the callback, so a hand-over that arrives too late is dropped here.
    if (receiver->on_handover) receiver->on_handover(std::move(handover));
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Takes what `client` sent so far. True when the client is done with: its message was answered, refused
// or broken off.
bool take_bytes(Client& client, const std::shared_ptr<HandoverReceiver>& receiver) {
  // One call takes at most 4096 bytes. poll reports the descriptor again while more is waiting, so
  // a long message is gathered over several rounds and other clients get their turn.
  char buffer[4096];
  const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    quon_base::log::warn(kTarget, "instance_handover_unread", {{"error", error_text(errno)}});
    return true;
  }
  if (n > 0) {
    client.message.append(buffer, static_cast<std::size_t>(n));
    if (client.message.size() <= kMaxMessage) return false;
    quon_base::log::warn(kTarget, "instance_handover_refused", {{"reason", "message too long"}});
    send_all(client.fd, "0");
    return true;
  }
  // The peer shut its side down: the message is complete.
  auto handover = quon_base::json::parse_as<Handover>(client.message);
  // "1" confirms that the message was parsed, not that the callback has run. It is sent before
  // posting, so the second start does not wait for the main loop.
  send_all(client.fd, handover ? "1" : "0");
  if (!handover) {
    quon_base::log::warn(kTarget, "instance_handover_refused", {{"reason", handover.error().text()}});
    return true;
  }
  post_handover(receiver, std::move(*handover));
  return true;
}

void accept_clients(int socket_fd, std::vector<Client>& clients) {
  while (clients.size() < kMaxClients) {
    // The listening socket does not block, so this fails at once when nobody is waiting, which
    // ends the loop.
    const int fd = accept4(socket_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // none waiting (or one that gave up meanwhile)
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
      quon_base::log::warn(kTarget, "instance_handover_refused", {{"reason", "another user"}});
      close(fd);
      continue;
    }
    clients.push_back(Client{fd, {}, std::chrono::steady_clock::now() + kClientDeadline});
  }
}

// The reader thread: accepts clients and reads them side by side until `stop_fd` is written.
void read_clients(int socket_fd, int stop_fd, std::shared_ptr<HandoverReceiver> receiver) {
  std::vector<Client> clients;
  std::vector<pollfd> polled;
  while (true) {
    // The order is fixed: 0 is the stop signal, 1 the listening socket, and 2 + i belongs to
    // clients[i]. The list is rebuilt each round because clients come and go.
    polled.assign({pollfd{stop_fd, POLLIN, 0},
                   pollfd{socket_fd, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0}});
    // Without clients there is no deadline, and poll waits until something happens.
    int timeout_ms = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const Client& client : clients) {
      polled.push_back(pollfd{client.fd, POLLIN, 0});
      // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
      const int wait = static_cast<int>(std::max<std::int64_t>(left, 0));
      // The nearest deadline wins: with 1500 ms and 300 ms left, poll waits at most 300 ms.
      timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }
    if (poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) {
      quon_base::log::error(kTarget, "single_instance_not_listening", {{"error", error_text(errno)}});
      break;
    }
    if (polled[0].revents != 0) break;
    const auto after = std::chrono::steady_clock::now();
    // Runs backwards so that an erase moves only clients already handled, and polled[2 + i] still
    // belongs to clients[i].
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& client = clients[i];
      bool done = polled[2 + i].revents != 0 && take_bytes(client, receiver);
      if (!done && after >= client.deadline) {
        quon_base::log::warn(kTarget, "instance_handover_refused", {{"reason", "no whole message in time"}});
        done = true;
      }
      if (done) {
        close(client.fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // Comes after the loop because clients added here have no entry in `polled` until the next
    // round.
    if ((polled[1].revents & POLLIN) != 0) accept_clients(socket_fd, clients);
  }
  for (const Client& client : clients) close(client.fd);
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path folder, int lock_fd, int socket_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd), socket_fd_(socket_fd) {}

SingleInstance::~SingleInstance() {
  if (reader_.joinable()) {
    const std::uint64_t stop = 1;
    // An eventfd takes exactly 8 bytes. If the write failed, the join below could wait forever,
    // hence the fatal exit.
    if (write(stop_fd_, &stop, sizeof stop) != sizeof stop) {
      quon_base::fatal("the single-instance reader could not be stopped: " + error_text(errno));
    }
    // The thread uses both descriptors, so they may be closed only after it has ended.
    reader_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  // Hand-overs already posted find no one to take them.
  if (receiver_) receiver_->on_handover = nullptr;
  if (socket_fd_ >= 0) {
    close(socket_fd_);
    unlink((folder_ / "instance.sock").c_str());
  }
  // Closing the descriptor releases the lock. Were it done earlier, a new first instance could
  // bind its socket and the unlink above would delete it.
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Returns an object to the first instance, null to a second start whose hand-over was accepted,
// and an error otherwise. `role` is left untouched when the folder or the lock file fails.
std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::string& identifier, const Handover& handover, Role& role) {
  const auto folder = runtime_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path lock_path = *folder / "instance.lock";
  const std::filesystem::path socket_path = *folder / "instance.sock";
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(error_text(errno));
  // The lock belongs to the open file and ends with the process, so an instance.lock left after a
  // crash blocks nobody. The file itself is not removed, since two starts could then lock
  // different files of the same name.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    close(lock_fd);
    if (failure != EWOULDBLOCK) return std::unexpected(error_text(failure));
    role = Role::Secondary;
    if (auto sent = hand_over(socket_path, handover); !sent) return std::unexpected(sent.error());
    return nullptr;
  }
  role = Role::Primary;
  // Only the lock holder gets here, so this cannot remove the socket of a live instance.
  unlink(socket_path.c_str());  // left behind by an instance that did not end cleanly
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    close(lock_fd);
    return std::unexpected(error_text(errno));
  }
  const sockaddr_un address = address_of(socket_path);
  // The mask makes bind create the socket without rights for group and others. It applies to the
  // whole process, so it is restored right after.
  const mode_t old_mask = umask(0077);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bind_error = errno;
  umask(old_mask);
  // The `::` is needed because the member `listen` hides the system call. From here on second
  // starts can connect and wait for their answer, even before the reader runs.
  if (!bound || ::listen(fd, 8) != 0) {
    const int failure = bound ? errno : bind_error;
    close(fd);
    close(lock_fd);
    return std::unexpected(error_text(failure));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(*folder, lock_fd, fd));
}

void SingleInstance::listen(std::function<void(Handover)> on_handover) {
  // While a reader is running, a further call does nothing and its callback is dropped.
  if (reader_.joinable()) return;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    quon_base::log::error(kTarget, "single_instance_not_listening", {{"error", error_text(errno)}});
    return;
  }
  receiver_ = std::make_shared<HandoverReceiver>(HandoverReceiver{std::move(on_handover)});
  auto reader = quon_base::thread::spawn("single-instance",
                                         [socket_fd = socket_fd_, stop_fd = stop_fd_, receiver = receiver_] {
                                           read_clients(socket_fd, stop_fd, receiver);
                                         });
  if (!reader) {
    quon_base::log::error(kTarget, "single_instance_not_listening", {{"error", reader.error()}});
    // `reader_` stays empty, so the destructor neither signals nor joins. The instance still holds
    // the lock but takes no hand-overs.
    return;
  }
  reader_ = std::move(*reader);
}

}  // namespace quon_platform::gtk
