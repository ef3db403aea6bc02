// The device identity: a device id (UUID version 7) kept as text in `device.json` and a 32-byte device key
// kept raw in `device.key`, both in the application data folder. Created on first use, read back unchanged
// afterwards, and cached in the shell's state registry once obtained, so each shell (and so each data
// folder) has its own.
//
// Both files are read only as regular files, never through a link: a link, a FIFO or a device in their
// place is refused like any other read failure and never replaced. The data folder is kept at 0700 and
// the key at 0600, tightened when found looser.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quon_platform/shell.h"
#include "quon_seal/ids.h"

namespace quon_desktop_lib::device {

// The identity in memory. The key is overwritten with zeros when the object goes.
struct DeviceIdentity {
  std::array<std::uint8_t, 32> key{};
  quon_seal::Id id{};

  DeviceIdentity(const std::array<std::uint8_t, 32>& key, const quon_seal::Id& id);
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  ~DeviceIdentity();
};

// The record stored as `device.json`.
struct DeviceFile {
  std::string device_id;  // "deviceId"

  // Pretty JSON, two-space indent, no trailing line break; the writer's error text on failure.
  std::expected<std::string, std::string> serialize() const;

  // An object with a string member "deviceId" (other members skipped, a second "deviceId" refused) or the
  // same record as a one-element array; white space around the value and nothing else. Nothing otherwise.
  static std::optional<DeviceFile> parse(std::string_view text);
};

// The largest files read: a `device.json` any larger is damaged, and so is a `device.key` of other than
// 32 bytes.
inline constexpr std::uint64_t kDeviceJsonMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kDeviceKeyMaxBytes = 4096;

// Writes `bytes` whole to `target` through its own temporary sibling ("device.key.partial", created anew,
// never through a link), flushed before the rename, with mode 0600 from the start. The system's error text
// on failure.
std::expected<void, std::string> write_file(const std::filesystem::path& target, std::string_view bytes);

// Loads or creates the identity once and keeps it. Load-or-create runs under one lock, so concurrent first
// calls agree and the cached identity is always the stored one. A failure is not kept: the next call tries
// again. `identity` keeps one per shell in its state registry; tests may also make their own.
//
// A missing `device.key` is made anew; when `device.json` was already there, that is logged as an error
// ("device_key_replaced"): recordings this device made before can no longer be opened.
class IdentityCache {
 public:
  static constexpr std::string_view type_path = "quon_desktop_lib::device::IdentityCache";

  std::expected<const DeviceIdentity*, std::string> get(const quon_platform::Shell& shell);

 private:
  std::expected<const DeviceIdentity*, std::string> load_or_create(const quon_platform::Shell& shell);

  std::atomic<const DeviceIdentity*> cached_{nullptr};
  std::mutex mutex_;
  std::unique_ptr<DeviceIdentity> identity_;
};

// The shell's device identity (its cache registered in the shell's state registry on first use), or the
// error text of the first failing step: the folder resolver's text, the system's text, "device.json:
// {error}", "device.json is damaged", "device.key: {error}" or "device.key is damaged". Safe from any
// thread; after the first success it costs a registry lookup and one atomic load. The identity lives as
// long as the shell.
std::expected<const DeviceIdentity*, std::string> identity(quon_platform::Shell& shell);

}  // namespace quon_desktop_lib::device
