// The embedded asset table and the asset protocol that serves it.
//
// The table is constant data generated at build time (tools/embed_assets.cpp): one Brotli stream per file of
// the built web UI, keyed by "/" and its path, the script hashes every page's policy lists and the per-page
// hash lists. Nothing in it changes and nothing decoded is kept, so any number of threads may read it at
// once. Lookups are perfect-hash lookups: one hash of the key and one comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_desktop_lib::assets {

enum class HashKind { Script, Style };

// One policy hash source: "'sha256-" + base64 of the digest + "'".
struct HashSource {
  HashKind kind;
  std::string_view text;
};

struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> bytes;  // one complete Brotli stream
};

struct PageHashes {
  std::string_view path;
  std::span<const HashSource> hashes;
};

// The key hash both the generator and the lookup use.
constexpr std::uint64_t key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ull ^ seed;
  for (char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  return hash;
}

// An immutable map laid out by the generator: `slots` (a power of two long) holds an index into `entries`
// or -1, and no two keys share a slot under `seed`.
template <class Entry>
struct FixedMap {
  std::uint64_t seed = 0;
  std::span<const std::int32_t> slots;
  std::span<const Entry> entries;

  const Entry* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    const std::int32_t index = slots[key_hash(seed, key) & (slots.size() - 1)];
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return nullptr;
    const Entry& entry = entries[static_cast<std::size_t>(index)];
    return entry.path == key ? &entry : nullptr;
  }
};

struct EmbeddedAssetTable {
  FixedMap<AssetEntry> paths;
  std::span<const HashSource> global_hashes;
  FixedMap<PageHashes> pages;

  // The decoded file, in a new buffer; nothing when the key has no entry or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // The global hash list in its order, then the page's own list when the key is a page.
  std::vector<HashSource> page_hashes(std::string_view key) const;
  // Every (path, stored bytes) pair.
  std::span<const AssetEntry> entries() const { return paths.entries; }
};

// The table built into this program (defined by the generated source linked into it).
EmbeddedAssetTable embedded_table();
// The program's icons (config/icons), built in the same way.
EmbeddedAssetTable icon_table();

// Decodes one Brotli stream through 4,096-byte windows; nothing when it is damaged or incomplete.
std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const unsigned char> stream);

// What the asset protocol needs to know besides the table.
struct ServeSettings {
  std::string origin;  // e.g. "quon-app://localhost", no trailing "/"
  std::vector<std::pair<std::string, std::string>> extra_headers;  // configured extra response headers
  // The policy step for pages: (page text, found key) -> (page text, header value). Empty: no policy.
  std::function<std::pair<std::string, std::string>(std::string, std::string_view)> policy;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  const std::string* header(std::string_view name) const;
};

// Answers one request of a web view for `url` (the full URL as the web view asked for it).
Response serve(const EmbeddedAssetTable& table, const ServeSettings& settings, std::string_view url);

// Helpers of `serve`, exposed for tests.
std::string percent_decode(std::string_view path);
std::string lookup_key(std::string_view name);
std::string content_type(std::span<const std::uint8_t> body, std::string_view name);

}  // namespace quon_desktop_lib::assets
