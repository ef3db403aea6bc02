// One running Quon per user: a lock file and a Unix socket in $XDG_RUNTIME_DIR/<identifier> (mode 0700).
// The first start holds the lock and listens; a later start hands its arguments and working folder over
// the socket and ends. Connections from another user (peer uid) are refused.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quon_platform::gtk {

struct Handover {
  std::vector<std::string> arguments;  // without the program path
  std::string cwd;
};

struct HandoverReceiver;

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the lock, or hands `handover` to the running instance (waiting up to 5 s for it to listen).
  // The folder is $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid> when that variable is unset.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::string& identifier,
                                                                             const Handover& handover,
                                                                             Role& role);
  ~SingleInstance();

  // Starts accepting hand-overs. A thread of its own reads the clients, each with a short deadline to send
  // its whole message, so a client that connects and stays silent never holds the main thread; only a
  // complete hand-over is posted to the main loop, where `on_handover` runs. Call once, on the main thread.
  void listen(std::function<void(Handover)> on_handover);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  SingleInstance(std::filesystem::path folder, int lock_fd, int socket_fd);
  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int socket_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd the reader thread waits on beside its sockets
  std::thread reader_;
  std::shared_ptr<HandoverReceiver> receiver_;  // what posted hand-overs find
};

// Registers this program as the handler of `scheme` links: writes <identifier>.desktop with
// MimeType=x-scheme-handler/<scheme> into the user's applications folder and makes it the default.
std::expected<void, std::string> register_scheme_handler(const std::string& identifier,
                                                         const std::string& scheme,
                                                         const std::filesystem::path& program);

// Shows a file in the system's file manager (the folder opened with the item selected where possible).
std::expected<void, std::string> reveal_item(const std::filesystem::path& path);

// The credential store (Secret Service through libsecret). Each calls `done` on the main thread.
void get_password(const std::string& service, const std::string& user,
                  std::function<void(std::expected<std::optional<std::string>, std::string>)> done);
void set_password(const std::string& service, const std::string& user, const std::string& password,
                  std::function<void(std::expected<void, std::string>)> done);
void delete_password(const std::string& service, const std::string& user,
                     std::function<void(std::expected<void, std::string>)> done);

}  // namespace quon_platform::gtk
