/*
 * Loads this device's id and secret key from the data folder, creating whichever is absent, and
 * keeps them in memory for the rest of the run. `identity` finds or registers the shell's single
 * cache, and the cache reads the files on first use. Files that are damaged or unreadable produce
 * an error and are left untouched, because a replacement would cut the device off from its earlier
 * recordings. A failed load is not remembered, so the next call tries again.
 */
#include "quon_desktop_lib/device.h"

#include <string.h>

#include <cerrno>

#include "quon_base/files.h"
#include "quon_base/json.h"
#include "quon_base/log.h"
#include "quon_base/system.h"

namespace quon_desktop_lib::device {
namespace {

namespace files = quon_base::files;

constexpr std::string_view kTarget = "quon_desktop_lib::device";
constexpr std::size_t kKeySize = 32;

// Clears group and other bits of the data folder or the key; a failure leaves the identity usable and is
// only logged.
void keep_private(const std::filesystem::path& path, mode_t allowed) {
  auto restricted = files::restrict_mode(path, allowed);
  if (!restricted) {
    quon_base::log::warn(kTarget, "device_file_mode_not_tightened",
                         {{"path", path.string()}, {"error", restricted.error().text()}});
  } else if (*restricted) {
    quon_base::log::info(kTarget, "device_file_mode_tightened", {{"path", path.string()}});
  }
}

// Key material is wiped with a call the compiler may not drop.
void wipe(void* bytes, std::size_t size) {
  explicit_bzero(bytes, size);
}

}  // namespace

auto json_fields(std::type_identity<DeviceFile>) {
  return quon_base::json::record("DeviceFile", quon_base::json::field("deviceId", &DeviceFile::device_id));
}

std::expected<std::string, std::string> DeviceFile::serialize() const {
  return quon_base::json::write_pretty(*this);
}

std::optional<DeviceFile> DeviceFile::parse(std::string_view text) {
  auto file = quon_base::json::parse_as<DeviceFile>(text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

DeviceIdentity::DeviceIdentity(const std::array<std::uint8_t, 32>& device_key, const quon_seal::Id& device_id)
    : key(device_key), id(device_id) {}

// Wipes the key copy held by this object; the copies made while loading are wiped separately in
// `load_or_create`.
DeviceIdentity::~DeviceIdentity() {
  wipe(key.data(), key.size());
}

std::expected<void, std::string> write_file(const std::filesystem::path& target, std::string_view bytes) {
  // The owner-only mode goes in with the write, so new files need no `keep_private` call
  // afterwards.
  auto written = files::replace(target, bytes, {.mode = 0600});
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<const DeviceIdentity*, std::string> IdentityCache::get(const quon_platform::Shell& shell) {
  // Once an identity is loaded, callers return here without taking the lock. The acquire pairs
  // with the release store in `load_or_create`, so whoever sees the pointer also sees the finished
  // object.
  if (const DeviceIdentity* cached = cached_.load(std::memory_order_acquire)) return cached;
  const std::lock_guard lock(mutex_);
  // Another thread may have finished loading while this one waited for the lock; without this
  // second look the files would be read again and the object behind already returned pointers
  // replaced.
  if (const DeviceIdentity* cached = cached_.load(std::memory_order_acquire)) return cached;
  return load_or_create(shell);
}

// Must run with `mutex_` held, as `get` does. The returned pointer belongs to the cache and stays
// valid as long as the cache does.
std::expected<const DeviceIdentity*, std::string> IdentityCache::load_or_create(
    const quon_platform::Shell& shell) {
  const auto folder = shell.data_folder();
  if (!folder) return std::unexpected(folder.error());
  // The folder holds the device key: private to the user from the start.
  if (auto created = files::create_folders(*folder, 0700); !created) {
    return std::unexpected(created.error().text());
  }
  // Covers a folder that already existed with wider permissions.
  keep_private(*folder, 0700);
  const std::filesystem::path json_path = *folder / "device.json";
  const std::filesystem::path key_path = *folder / "device.key";

  // `had_id` and `made_id` remember how the id was obtained, so that the key step below can tell a
  // first run, where both files are absent, from the loss of one file.
  quon_seal::Id id{};
  bool had_id = false;
  bool made_id = false;
  if (auto text = files::read_regular_file(json_path, kDeviceJsonMaxBytes)) {
    const auto file = DeviceFile::parse(*text);
    const auto parsed = file ? quon_seal::parse_id(file->device_id) : std::nullopt;
    if (!parsed) return std::unexpected(std::string("device.json is damaged"));
    id = *parsed;
    had_id = true;
  } else if (text.error().kind == files::ErrorKind::TooLarge) {
    return std::unexpected(std::string("device.json is damaged"));
  } else if (text.error().not_found()) {
    // Only a file that is truly absent leads to a new id; other read errors, such as denied
    // access, return below without writing.
    made_id = true;
    id = quon_seal::new_recording_id();
    const auto serialized = DeviceFile{quon_seal::format_id(id)}.serialize();
    if (!serialized) return std::unexpected(serialized.error());
    if (auto written = write_file(json_path, *serialized); !written) return std::unexpected(written.error());
  } else {
    return std::unexpected("device.json: " + text.error().text());
  }

  std::array<std::uint8_t, kKeySize> key{};
  if (auto bytes = files::read_regular_file(key_path, kDeviceKeyMaxBytes)) {
    // The order matters: the size is noted and the key copied before the buffer is wiped, and the
    // wipe comes before the return, so the bytes of a key file with the wrong length are cleared
    // too.
    const bool whole = bytes->size() == kKeySize;
    if (whole) std::copy(bytes->begin(), bytes->end(), key.begin());
    wipe(bytes->data(), bytes->size());
    if (!whole) return std::unexpected(std::string("device.key is damaged"));
    keep_private(key_path, 0600);
    if (made_id) {
      // The id stamped into this device's recordings is gone; the new one does not match them.
      quon_base::log::error(kTarget, "device_id_replaced",
                            {{"path", json_path.string()},
                             {"device_id", quon_seal::format_id(id)},
                             {"reason",
                              "device.json was missing while device.key exists; earlier recordings "
                              "of this device carry another device id"}});
    }
  } else if (bytes.error().kind == files::ErrorKind::TooLarge) {
    return std::unexpected(std::string("device.key is damaged"));
  } else if (bytes.error().not_found()) {
    // The new key is on disk before it is handed out, so nothing can be wrapped with a key that a
    // failed write would lose at exit.
    if (!quon_base::fill_random(key)) return std::unexpected(quon_base::os_error_text(errno));
    const std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto written = write_file(key_path, raw); !written) {
      wipe(key.data(), key.size());
      return std::unexpected(written.error());
    }
    if (had_id) {
      // The key that wrapped this device's recordings is gone; a new one cannot open them.
      quon_base::log::error(kTarget, "device_key_replaced",
                            {{"path", key_path.string()},
                             {"device_id", quon_seal::format_id(id)},
                             {"reason",
                              "device.key was missing while device.json exists; earlier recordings "
                              "of this device can no longer be opened"}});
    }
  } else {
    return std::unexpected("device.key: " + bytes.error().text());
  }

  // The identity takes its own copy of the key, so the local array can be wiped at once.
  identity_ = std::make_unique<DeviceIdentity>(key, id);
  wipe(key.data(), key.size());
  // Published last, when the object is complete, because readers on the lock-free path may use it
  // immediately.
  cached_.store(identity_.get(), std::memory_order_release);
  return identity_.get();
}

std::expected<const DeviceIdentity*, std::string> identity(quon_platform::Shell& shell) {
  // The usual case after the first call: the cache is already registered and the static lock is
  // not touched.
  IdentityCache* cache = shell.try_state<IdentityCache>();
  if (!cache) {
    // Only this function registers the cache; the lock makes the first registration the only one, which
    // the registry requires while the shell is still being built.
    static std::mutex registering;
    const std::lock_guard lock(registering);
    // Looked up again under the lock, since another thread may have registered the cache between
    // the first look and the lock.
    cache = shell.try_state<IdentityCache>();
    if (!cache) {
      shell.states().manage<IdentityCache>();
      cache = &shell.state<IdentityCache>();
    }
  }
  return cache->get(shell);
}

}  // namespace quon_desktop_lib::device
