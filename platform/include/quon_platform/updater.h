// The updater: asks the update endpoint whether a newer build exists, downloads it, checks it against the
// release public key and installs it over the running program. The update service decides when to check
// and when to install; this facility only does the network, signature and file work.
//
// The check that needs no network or file (the signature) is in update_signature.h and versions in
// quon_base/semver.h; the Linux updater (libcurl, OpenSSL 3) is in linux_updater.h; fake/updater.h scripts
// every step for tests. Every operation blocks: callers run them on the pool for blocking work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// Whether `url` parses as a URL (placeholders may stay in it); the parser's message otherwise.
using UrlCheck = std::function<std::expected<void, std::string>(const std::string& url)>;

// The updater facility as a program hands it to the update service: the Linux program gives
// linux_updater.h's builder and URL parser, tests give fakes.
struct Facility {
  Builder build;
  UrlCheck check_url;
};

}  // namespace quon_platform::updater
