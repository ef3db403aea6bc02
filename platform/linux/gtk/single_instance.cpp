#include "quon_platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "quon_base/json.h"
#include "quon_base/system.h"

namespace quon_platform::gtk {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

std::string error_text(int errnum) {
  return quon_base::os_error_text(errnum);
}

std::expected<std::filesystem::path, std::string> runtime_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder =
      runtime != nullptr && runtime[0] == '/'
          ? std::filesystem::path(runtime) / identifier
          : std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
    return std::unexpected(folder.string() + " is not a folder of this user");
  }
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
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const Handover& handover) {
  // Arguments and folder names may be any bytes; the writer replaces invalid UTF-8 instead of throwing.
  const std::string message = quon_base::json::write_compact(
      nlohmann::json{{"arguments", handover.arguments}, {"cwd", handover.cwd}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string last_error = "the running instance does not answer";
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(error_text(errno));
    const sockaddr_un address = address_of(socket_path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const bool sent = send_all(fd, message) && shutdown(fd, SHUT_WR) == 0;
      char ack = 0;
      const bool acked = sent && recv(fd, &ack, 1, 0) == 1 && ack == '1';
      close(fd);
      if (acked) return {};
      last_error = "the running instance refused the hand-over";
    } else {
      last_error = error_text(errno);
      close(fd);
    }
    // The first instance may hold the lock but not yet listen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(last_error);
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path folder, int lock_fd, int socket_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd), socket_fd_(socket_fd) {}

SingleInstance::~SingleInstance() {
  if (source_ != 0) g_source_remove(source_);
  if (socket_fd_ >= 0) {
    close(socket_fd_);
    unlink((folder_ / "instance.sock").c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::string& identifier, const Handover& handover, Role& role) {
  const auto folder = runtime_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path lock_path = *folder / "instance.lock";
  const std::filesystem::path socket_path = *folder / "instance.sock";
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(error_text(errno));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    close(lock_fd);
    if (failure != EWOULDBLOCK) return std::unexpected(error_text(failure));
    role = Role::Secondary;
    if (auto sent = hand_over(socket_path, handover); !sent) return std::unexpected(sent.error());
    return nullptr;
  }
  role = Role::Primary;
  unlink(socket_path.c_str());  // left behind by an instance that did not end cleanly
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    close(lock_fd);
    return std::unexpected(error_text(errno));
  }
  const sockaddr_un address = address_of(socket_path);
  const mode_t old_mask = umask(0077);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bind_error = errno;
  umask(old_mask);
  if (!bound || ::listen(fd, 8) != 0) {
    const int failure = bound ? errno : bind_error;
    close(fd);
    close(lock_fd);
    return std::unexpected(error_text(failure));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(*folder, lock_fd, fd));
}

void SingleInstance::listen(std::function<void(Handover)> on_handover) {
  on_handover_ = std::move(on_handover);
  source_ = g_unix_fd_add(
      socket_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return G_SOURCE_CONTINUE;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
          close(client);
          return G_SOURCE_CONTINUE;
        }
        // A short blocking read: the peer sends its whole message and shuts its side down at once.
        timeval timeout{2, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string message;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(client, buffer, sizeof buffer, 0)) > 0 && message.size() < kMaxMessage) {
          message.append(buffer, static_cast<std::size_t>(n));
        }
        const auto json = nlohmann::json::parse(message, nullptr, false);
        Handover handover;
        bool valid = json.is_object() && json.contains("arguments") && json["arguments"].is_array() &&
                     json.contains("cwd") && json["cwd"].is_string() && n == 0;
        if (valid) {
          for (const auto& argument : json["arguments"]) {
            if (!argument.is_string()) valid = false;
            if (valid) handover.arguments.push_back(argument.get<std::string>());
          }
          handover.cwd = json["cwd"].get<std::string>();
        }
        send_all(client, valid ? "1" : "0");
        close(client);
        if (valid && self->on_handover_) self->on_handover_(std::move(handover));
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace quon_platform::gtk
