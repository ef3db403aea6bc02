// Test helpers around the updater: the local update server (update_server.py) and minisign key pairs and
// signatures made by the minisign tool itself.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifndef QUON_SOURCE_DIR
#error "QUON_SOURCE_DIR is needed to find the update server"
#endif

namespace quon_platform::updater::support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string unbase64(std::string_view text) {
  static constexpr std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t at = digits.find(c);
    if (at == std::string_view::npos) break;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A key pair made by `minisign -G` without a password.
struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey;  // the public-key file in base64, as the configuration holds it

  static KeyPair make(const std::filesystem::path& folder, const std::string& name) {
    KeyPair pair{folder / (name + ".pub"), folder / (name + ".key"), {}};
    // minisign writes the key id in its comment line without leading zeros, so about one key in 256 makes
    // a shorter file than the 152 base64 characters the program takes; such a key is made again.
    for (int attempt = 0; attempt < 20 && pair.pubkey.size() != 152; ++attempt) {
      run("minisign -G -W -f -p '" + pair.public_file.string() + "' -s '" + pair.secret_file.string() +
          "' >/dev/null 2>&1");
      pair.pubkey = base64(read_file(pair.public_file));
    }
    return pair;
  }

  // The minisign signature file of `file` in base64; `legacy` signs the bytes instead of their hash.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    const std::filesystem::path signature = file.string() + ".minisig";
    std::filesystem::remove(signature);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_file.string() + "' -m '" +
        file.string() + "' -x '" + signature.string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1");
    return base64(read_file(signature));
  }
};

// The update server on 127.0.0.1, serving `folder`; stopped by its process id when the object goes.
class Server {
 public:
  Server(const std::filesystem::path& folder, int port = 0) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no server behind
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(QUON_SOURCE_DIR) + "/platform/tests/updater/update_server.py";
      const std::string port_text = std::to_string(port);
      ::execlp("python3", "python3", script.c_str(), folder.c_str(), port_text.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* reader = ::fdopen(out[0], "r");
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, reader) != nullptr;
    std::fclose(reader);
    if (!read || std::sscanf(line, "port %d", &port_) != 1) {
      stop();
      throw std::runtime_error("the update server did not start");
    }
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quon_platform::updater::support
