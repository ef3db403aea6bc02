// The updater: asks the update endpoint whether a newer build exists, downloads it, checks it against the
// release public key and installs it over the running program. The update service decides when to check
// and when to install; this facility only does the network, signature and file work.
//
// Signatures use the formats of the minisign tool: the public key is its public-key file (comment line and
// key line) in base64, a manifest entry's signature its signature file in base64. A download is accepted
// only when the key ids agree, the Ed25519 signature over the bytes (plain, or over their BLAKE2b-512
// hash) verifies, the global signature over signature and trusted comment verifies, and the trusted
// comment names the offered version ("version:<version>" among its words).
//
// The Linux updater lives in linux/updater/ (libcurl, OpenSSL 3); fake/updater.h scripts every step for
// tests. Every operation blocks: callers run them on the pool for blocking work.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_platform::updater {

// What an updater is built from.
struct Settings {
  std::string pubkey;                  // the minisign public-key file in base64
  std::string current_version;         // the running program's version
  std::vector<std::string> endpoints;  // manifest addresses; "{{target}}" and "{{arch}}" are filled in
  std::chrono::seconds timeout{30};    // for each request
};

// An offered update, as the check found it.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published;
  std::string raw_json;   // the whole manifest as served
  std::string url;        // the payload of this platform
  std::string signature;  // its minisign signature file, base64
};

class Updater {
 public:
  virtual ~Updater() = default;

  // Nothing when the manifest offers no newer version for this platform.
  virtual std::expected<std::optional<Update>, std::string> check() = 0;
  // The payload's bytes, already checked against the signature.
  virtual std::expected<std::vector<std::uint8_t>, std::string> download(const Update& update) = 0;
  // Puts the payload in place of the program. The caller restarts the program afterwards.
  virtual std::expected<void, std::string> install(const Update& update,
                                                   std::span<const std::uint8_t> bytes) = 0;
};

// Builds an updater, or fails with a display text.
using Builder = std::function<std::expected<std::shared_ptr<Updater>, std::string>(const Settings&)>;

// ---- Semantic Versioning 2.0.0 ----

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;
};

// Three numbers without leading zeros, an optional pre-release after "-" and build metadata after "+".
// Nothing for anything else ("v1.2.3", "1.4", " 1.2.3").
std::optional<Version> parse_version(std::string_view text);

// Precedence as Semantic Versioning 2.0.0 gives it: build metadata plays no part.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// ---- Signatures ----

// The largest payload accepted.
inline constexpr std::uint64_t kMaxPayloadBytes = 512ull * 1024 * 1024;

// Checks `payload` against `signature` (minisign signature file, base64) with `pubkey` (minisign public-key
// file, base64) and requires "version:<version>" among the words of the trusted comment.
std::expected<void, std::string> verify(std::string_view pubkey, std::string_view signature,
                                        std::span<const std::uint8_t> payload, std::string_view version);

// ---- The Linux updater ----

struct LinuxOptions {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::uint64_t max_bytes = kMaxPayloadBytes;
  std::filesystem::path program;  // the file an install replaces
};

// This program's file, read from /proc/self/exe on the first call; start-up calls it before anything can
// replace the file. Empty when the link cannot be read.
const std::filesystem::path& program_file();

std::expected<std::shared_ptr<Updater>, std::string> make_linux_updater(const Settings& settings,
                                                                        const LinuxOptions& options);

// Whether `url` parses as a URL (placeholders may stay in it); the parser's message otherwise.
std::expected<void, std::string> parse_url(const std::string& url);

// A builder of Linux updaters that install over `program_file()`.
Builder linux_builder();

// Restarts this program: executes `program` with the arguments the process was started with. Returns only
// when that fails, with the system's text.
std::string exec_program(const std::filesystem::path& program);

}  // namespace quon_platform::updater
