// The check of a downloaded update against the release public key, in the formats of the minisign tool:
// the public key is its public-key file (comment line and key line) in base64, a manifest entry's
// signature its signature file in base64. A download is accepted only when the key ids agree, the Ed25519
// signature over the bytes (plain, or over their BLAKE2b-512 hash) verifies, the global signature over
// signature and trusted comment verifies, and the trusted comment names the offered version
// ("version:<version>" among its words). Pure computation over OpenSSL 3.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quon_platform::updater {

// The largest payload accepted.
inline constexpr std::uint64_t kMaxPayloadBytes = 512ull * 1024 * 1024;

// Checks `payload` against `signature` (minisign signature file, base64) with `pubkey` (minisign public-key
// file, base64) and requires "version:<version>" among the words of the trusted comment.
std::expected<void, std::string> verify(std::string_view pubkey, std::string_view signature,
                                        std::span<const std::uint8_t> payload, std::string_view version);

}  // namespace quon_platform::updater
