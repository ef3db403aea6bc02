#include "quon_desktop_lib/device.h"

#include <string.h>

#include <cerrno>

#include "quon_base/files.h"
#include "quon_base/json.h"
#include "quon_base/system.h"

namespace quon_desktop_lib::device {
namespace {

namespace files = quon_base::files;

constexpr std::size_t key_size = 32;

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

DeviceIdentity::DeviceIdentity(const std::array<std::uint8_t, 32>& key, const quon_seal::Id& id)
    : key(key), id(id) {}

DeviceIdentity::~DeviceIdentity() {
  wipe(key.data(), key.size());
}

std::expected<void, std::string> write_file(const std::filesystem::path& target, std::string_view bytes) {
  auto written = files::replace(target, bytes, {.mode = 0600});
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<const DeviceIdentity*, std::string> IdentityCache::get(const quon_platform::Shell& shell) {
  if (const DeviceIdentity* cached = cached_.load(std::memory_order_acquire)) return cached;
  const std::lock_guard lock(mutex_);
  if (const DeviceIdentity* cached = cached_.load(std::memory_order_acquire)) return cached;
  return load_or_create(shell);
}

std::expected<const DeviceIdentity*, std::string> IdentityCache::load_or_create(
    const quon_platform::Shell& shell) {
  const auto folder = shell.data_folder();
  if (!folder) return std::unexpected(folder.error());
  // The folder holds the device key: private to the user from the start.
  if (auto created = files::create_folders(*folder, 0700); !created) {
    return std::unexpected(created.error().text());
  }
  const std::filesystem::path json_path = *folder / "device.json";
  const std::filesystem::path key_path = *folder / "device.key";

  quon_seal::Id id{};
  if (auto text = files::read(json_path)) {
    const auto file = DeviceFile::parse(*text);
    const auto parsed = file ? quon_seal::parse_id(file->device_id) : std::nullopt;
    if (!parsed) return std::unexpected(std::string("device.json is damaged"));
    id = *parsed;
  } else if (text.error().not_found()) {
    id = quon_seal::new_recording_id();
    const auto serialized = DeviceFile{quon_seal::format_id(id)}.serialize();
    if (!serialized) return std::unexpected(serialized.error());
    if (auto written = write_file(json_path, *serialized); !written) return std::unexpected(written.error());
  } else {
    return std::unexpected("device.json: " + text.error().text());
  }

  std::array<std::uint8_t, key_size> key{};
  if (auto bytes = files::read(key_path)) {
    const bool whole = bytes->size() == key_size;
    if (whole) std::copy(bytes->begin(), bytes->end(), key.begin());
    wipe(bytes->data(), bytes->size());
    if (!whole) return std::unexpected(std::string("device.key is damaged"));
  } else if (bytes.error().not_found()) {
    if (!quon_base::fill_random(key)) return std::unexpected(quon_base::os_error_text(errno));
    const std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto written = write_file(key_path, raw); !written) {
      wipe(key.data(), key.size());
      return std::unexpected(written.error());
    }
  } else {
    return std::unexpected("device.key: " + bytes.error().text());
  }

  identity_ = std::make_unique<DeviceIdentity>(key, id);
  wipe(key.data(), key.size());
  cached_.store(identity_.get(), std::memory_order_release);
  return identity_.get();
}

std::expected<const DeviceIdentity*, std::string> identity(const quon_platform::Shell& shell) {
  // Never destroyed: threads may still use the identity while the process exits.
  static IdentityCache* const cache = new IdentityCache;
  return cache->get(shell);
}

}  // namespace quon_desktop_lib::device
