// The commands that prepare a recording for the pages' upload: sealing its key to the account and handing
// out the bytes of its pieces.

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "commands_arms.h"
#include "quon_base/base64.h"
#include "quon_base/files.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/device.h"
#include "quon_desktop_lib/recording.h"
#include "quon_recorder/manifest.h"
#include "quon_recorder/opus.h"
#include "quon_recorder/piece_writer.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"

namespace quon_desktop_lib::commands {

namespace {

namespace fs = std::filesystem;
namespace ipc = quon_platform::ipc;

std::expected<fs::path, std::string> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) return std::unexpected(quon_base::files::Error{error.value()}.text());
  return result;
}

// The root itself and every folder below it, compared component by component.
bool lies_within(const fs::path& folder, const fs::path& root) {
  auto [root_end, folder_at] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  return root_end == root.end();
}

// A bare file name of the folder: no "/" or "\" anywhere, no leading "." (so no "..").
bool is_piece_file_name(std::string_view name) {
  return name.find_first_of("/\\") == std::string_view::npos && !name.starts_with('.');
}

// A key sealed for a folder, not yet stored.
struct PreparedSeal {
  fs::path folder;  // canonical
  quon_recorder::SealedKey key;
};

// Every check and the key work of a seal, reading the folder's record once; writes nothing.
std::expected<PreparedSeal, std::string> prepare_seal(quon_platform::Shell& shell, const std::string& dir,
                                                      std::uint32_t key_version,
                                                      const std::string& public_key_text) {
  auto root = recording::recordings_root(shell);
  if (!root) return std::unexpected(std::move(root.error()));
  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return std::unexpected(std::move(canonical_root.error()));
  auto folder = canonical_path(fs::path(dir));
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!lies_within(*folder, *canonical_root)) return std::unexpected(std::string("Not a recording folder."));

  // The key is examined before the manifest is read.
  const auto public_key_bytes = quon_base::base64::decode(public_key_text);
  if (!public_key_bytes || public_key_bytes->size() != quon_seal::kKeyBytes) {
    return std::unexpected(std::string("The master public key must be 32 bytes, base64."));
  }
  quon_seal::PublicKey public_key{};
  std::copy(public_key_bytes->begin(), public_key_bytes->end(), public_key.begin());

  auto manifest = quon_recorder::Manifest::load(*folder);
  if (!manifest) return std::unexpected(std::move(manifest.error().text));
  const auto recording_id =
      manifest->recording_id ? quon_seal::parse_id(*manifest->recording_id) : std::optional<quon_seal::Id>{};
  if (!recording_id) return std::unexpected(std::string("This recording was not sealed."));
  const auto wrapped = manifest->local_key ? quon_base::base64::decode(*manifest->local_key)
                                           : std::optional<std::vector<std::uint8_t>>{};
  if (!wrapped) return std::unexpected(std::string("This recording has no local key."));

  auto identity = device::identity(shell);
  if (!identity) return std::unexpected(std::move(identity.error()));
  PreparedSeal prepared{*folder, {key_version, {}}};
  {
    // Both secrets wipe themselves when this block ends, whatever happens in it.
    const quon_seal::SecretKey device_key{
        std::span<const std::uint8_t, quon_seal::kKeyBytes>((*identity)->key)};
    auto recording_key = quon_seal::unwrap_local_key(*wrapped, device_key, *recording_id);
    if (!recording_key) return std::unexpected(quon_seal::to_string(recording_key.error()));
    auto sealed = quon_seal::seal_key(*recording_key, *recording_id, public_key);
    if (!sealed) return std::unexpected(quon_seal::to_string(sealed.error()));
    prepared.key.sealed = quon_base::base64::encode(*sealed);
  }
  return prepared;
}

// Replaces only `sealedKey` in the folder's record as it is now on disk, so that the pieces and the finish a
// writer saved since the first read are kept.
std::expected<void, std::string> store_sealed_key(const fs::path& folder,
                                                  const quon_recorder::SealedKey& key) {
  auto manifest = quon_recorder::Manifest::load(folder);
  if (!manifest) return std::unexpected(std::move(manifest.error().text));
  manifest->sealed_key = key;
  if (auto saved = manifest->save(folder); !saved) return std::unexpected(std::move(saved.error().text));
  return {};
}

}  // namespace

asio::awaitable<Outcome> seal_recording_key(quon_platform::Shell& shell, Args args) {
  auto dir = args.get<std::string>("dir");
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto key_version = args.get<std::uint32_t>("keyVersion");
  if (!key_version) co_return std::unexpected(std::move(key_version.error()));
  auto public_key_text = args.get<std::string>("publicKey");
  if (!public_key_text) co_return std::unexpected(std::move(public_key_text.error()));

  // File and key work go to the pool for blocking work; the jobs are named locals handed over by move, as
  // this compiler's coroutines need.
  auto& services = shell.state<app_services::AppServices>();
  auto prepare = [&shell, dir = std::move(*dir), key_version = *key_version,
                  public_key_text = std::move(*public_key_text)]() {
    return prepare_seal(shell, dir, key_version, public_key_text);
  };
  std::expected<PreparedSeal, std::string> prepared =
      co_await quon_base::runtime::spawn_blocking(services.blocking, std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // While a recording runs its piece writer owns the manifest and rewrites it from its own copy after
  // every piece: the writer must keep the key and save it, or the next piece would drop it. Otherwise no
  // writer saves that record any more, and the key goes into the record as it is now.
  auto kept = co_await recording::keep_sealed_key(shell, prepared->folder, prepared->key);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (*kept == recording::KeepKey::NotRecording) {
    auto store = [folder = prepared->folder, key = prepared->key]() { return store_sealed_key(folder, key); };
    std::expected<void, std::string> stored =
        co_await quon_base::runtime::spawn_blocking(services.blocking, std::move(store));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return quon_base::json::to_json(prepared->key);
}

SyncOutcome upload_piece(quon_platform::Shell& shell, const Args& args) {
  auto dir = args.get<std::string>("dir");
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto seq = args.get<std::uint16_t>("seq");
  if (!seq) return std::unexpected(std::move(seq.error()));

  auto folder = recording::recording_folder(shell, *dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto manifest = quon_recorder::Manifest::load(*folder);
  if (!manifest) return std::unexpected(std::move(manifest.error().text));
  const auto piece =
      std::find_if(manifest->pieces.begin(), manifest->pieces.end(),
                   [&](const quon_recorder::ManifestPiece& entry) { return entry.seq == *seq; });
  if (piece == manifest->pieces.end()) return std::unexpected(std::string("No such piece."));
  if (!is_piece_file_name(piece->file)) return std::unexpected(std::string("Not a piece file."));

  // No piece the writer made is larger; a link, a FIFO or a device is refused before anything is read.
  const std::uint64_t limit = quon_recorder::largest_piece_file_bytes(
      std::uint64_t{recording::kPieceSeconds} * quon_recorder::kOpusSampleRate);
  auto bytes = quon_base::files::read_regular_file(*folder / piece->file, limit);
  if (!bytes) return std::unexpected(bytes.error().text());
  return ipc::Raw{std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

}  // namespace quon_desktop_lib::commands
