// Recording keys in their two protected forms: wrapped with the device key (the manifest's `localKey`)
// and sealed to an account's master public key (the manifest's `sealedKey`).
//
// Wrapped key (60 bytes): nonce (12, fresh per wrapping) | AES-256-GCM ciphertext of the key (32) | tag (16);
// key = the device key, associated data = the local-key label followed by the 16 recording-id bytes.
//
// Sealed key (80 bytes): ephemeral X25519 public key (32) | AES-256-GCM ciphertext (32) | tag (16);
// key = HKDF-SHA-256(salt = recording id, input = X25519 shared secret, info = key-sealing label, 32 bytes),
// nonce = the key-sealing nonce, no associated data. A fresh ephemeral key per sealing means the fixed
// nonce never meets the same key twice.
//
// The labels and the nonce are part of the format: the pages use the very same bytes.
#pragma once

#include "quon_seal/error.h"
#include "quon_seal/ids.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

namespace quon_seal {

inline constexpr std::string_view kLocalKeyLabel = "quon-local-key-v1";
inline constexpr std::string_view kKeySealingLabel = "quon-seal-1";
inline constexpr std::string_view kKeySealingNonce = "quon-sealkey";
static_assert(kLocalKeyLabel.size() == 17 && kKeySealingLabel.size() == 11 && kKeySealingNonce.size() == 12);

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kWrappedKeyBytes = 60;
inline constexpr std::size_t kSealedKeyBytes = 80;

// 32 secret bytes (a recording key, the device key, a private key) that are overwritten with zeros
// whenever a holder is dropped. Copies are independent and each wipes itself.
struct SecretKey {
  std::array<std::uint8_t, kKeyBytes> bytes{};

  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, kKeyBytes> from);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  bool operator==(const SecretKey&) const = default;
};

using PublicKey = std::array<std::uint8_t, kKeyBytes>;
using WrappedKey = std::array<std::uint8_t, kWrappedKeyBytes>;
using SealedKeyBytes = std::array<std::uint8_t, kSealedKeyBytes>;

// Fills the span with random bytes; false when none could be had. The system source unless a test
// injects its own (fixed test vectors need a known ephemeral key and nonce).
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
RandomSource system_random();

// A new random recording key.
std::expected<SecretKey, Error> new_recording_key(const RandomSource& random = system_random());

// Wraps the recording key for this device. Fails only with NoRandomness.
std::expected<WrappedKey, Error> wrap_local_key(const SecretKey& recording_key, const SecretKey& device_key,
                                                const Id& recording_id,
                                                const RandomSource& random = system_random());

// Recovers the recording key from `localKey`'s bytes (any length). CutShort unless exactly 60 bytes;
// Authentication for another device key, another recording id or any changed byte.
std::expected<SecretKey, Error> unwrap_local_key(std::span<const std::uint8_t> wrapped,
                                                 const SecretKey& device_key, const Id& recording_id);

// Seals the recording key to a master public key with a fresh ephemeral key. UnusableMasterKey when the key
// agreement gives an all-zero secret (a small-order public key such as 32 zero bytes); NoRandomness when no
// ephemeral key could be drawn. The ephemeral key and the shared secret are wiped on every path.
std::expected<SealedKeyBytes, Error> seal_key(const SecretKey& recording_key, const Id& recording_id,
                                              const PublicKey& master_public_key,
                                              const RandomSource& random = system_random());

// The reverse of seal_key, for tests and tools: the program never holds a master private key.
// CutShort unless exactly 80 bytes; Authentication for another private key or recording id.
std::expected<SecretKey, Error> open_sealed_key(std::span<const std::uint8_t> sealed,
                                                const SecretKey& master_private_key, const Id& recording_id);

// The X25519 public key of a private key (clamped as RFC 7748 prescribes).
PublicKey x25519_public_key(const SecretKey& private_key);

}  // namespace quon_seal
