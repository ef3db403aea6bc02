/*
 * Creates recording keys and protects them in two ways. wrap_local_key encrypts a recording key
 * under a symmetric device key, while seal_key encrypts it to an X25519 public key by way of a
 * one-time key pair, so that opening it takes the matching private key. Both bind the recording
 * id, so a key opened under another id fails authentication. Randomness comes from the
 * RandomSource passed in, and working secrets sit in Wiped buffers.
 */
#include "quon_seal/keys.h"

#include "crypto.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <quon_base/system.h>

namespace quon_seal {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wipes a buffer when the scope ends, on every path.
template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> bytes{};
  Wiped() = default;
  // Deleted so that a secret cannot be duplicated by an accidental copy.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // A plain memset just before destruction could be optimised away; OPENSSL_cleanse is not.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::array<std::uint8_t, 33> local_key_associated_data(const Id& recording_id) {
  // Holds the label and then the 16-byte id, so the label has room for at most 17 bytes; a longer
  // one would push the id past the end.
  std::array<std::uint8_t, 33> associated{};
  std::ranges::copy(bytes_of(kLocalKeyLabel), associated.begin());
  std::ranges::copy(recording_id, associated.begin() + kLocalKeyLabel.size());
  return associated;
}

// The key that seals a recording key: HKDF of the shared secret, salted with the recording id.
bool sealing_key(std::span<const std::uint8_t, 32> shared, const Id& recording_id,
                 std::span<std::uint8_t, 32> out) {
  return crypto::hkdf_sha256(shared, recording_id, bytes_of(kKeySealingLabel), out);
}

// A constant nonce relies on seal_key using a new ephemeral key for each call, so that each
// derived key encrypts one message. The span takes 12 bytes without looking at the constant's
// size, so the constant must not be shorter.
std::span<const std::uint8_t, crypto::kNonceBytes> sealing_nonce() {
  return std::span<const std::uint8_t, crypto::kNonceBytes>(bytes_of(kKeySealingNonce).data(),
                                                            crypto::kNonceBytes);
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kKeyBytes> from) {
  std::ranges::copy(from, bytes.begin());
}

SecretKey::~SecretKey() {
  // Each object clears its own bytes, so copies and moved-from instances are wiped as they are
  // destroyed.
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

RandomSource system_random() {
  return [](std::span<std::uint8_t> out) { return quon_base::fill_random(out); };
}

std::expected<SecretKey, Error> new_recording_key(const RandomSource& random) {
  SecretKey key;
  if (!random(key.bytes)) return std::unexpected(Error::of(Error::Kind::NoRandomness));
  return key;
}

std::expected<WrappedKey, Error> wrap_local_key(const SecretKey& recording_key, const SecretKey& device_key,
                                                const Id& recording_id, const RandomSource& random) {
  // Laid out as nonce (12 bytes), encrypted key (32) and tag (16), the order in which
  // unwrap_local_key cuts them.
  WrappedKey wrapped{};
  const auto nonce = std::span(wrapped).first<crypto::kNonceBytes>();
  // One device key can wrap many recording keys, so every wrap needs a new nonce.
  if (!random(nonce)) return std::unexpected(Error::of(Error::Kind::NoRandomness));
  const auto ciphertext = std::span(wrapped).subspan<crypto::kNonceBytes, kKeyBytes>();
  const auto tag = std::span(wrapped).last<crypto::kTagBytes>();
  // The plain key is put where the ciphertext belongs and encrypted there, which avoids a second
  // plaintext buffer.
  std::ranges::copy(recording_key.bytes, ciphertext.begin());
  crypto::Gcm gcm(crypto::Gcm::Direction::Encrypt, device_key.bytes);
  if (!gcm.encrypt(nonce, local_key_associated_data(recording_id), ciphertext, tag)) {
    // The buffer may still hold the plain key.
    OPENSSL_cleanse(wrapped.data(), wrapped.size());
    std::abort();
  }
  return wrapped;
}

std::expected<SecretKey, Error> unwrap_local_key(std::span<const std::uint8_t> wrapped,
                                                 const SecretKey& device_key, const Id& recording_id) {
  // The fixed-size cuts below rely on this exact length. Input that is too long is reported as
  // CutShort as well.
  if (wrapped.size() != kWrappedKeyBytes) return std::unexpected(Error::of(Error::Kind::CutShort));
  const auto nonce = wrapped.first<crypto::kNonceBytes>();
  // The input is read-only, so decryption runs in a copy. If the tag does not match, the
  // unverified bytes are wiped with it on return.
  Wiped<kKeyBytes + crypto::kTagBytes> working;
  std::ranges::copy(wrapped.subspan(crypto::kNonceBytes), working.bytes.begin());
  const auto data = std::span(working.bytes).first<kKeyBytes>();
  const auto tag = std::span(working.bytes).last<crypto::kTagBytes>();
  crypto::Gcm gcm(crypto::Gcm::Direction::Decrypt, device_key.bytes);
  if (!gcm.decrypt(std::span<const std::uint8_t, crypto::kNonceBytes>(nonce),
                   local_key_associated_data(recording_id), data, tag))
    return std::unexpected(Error::of(Error::Kind::Authentication));
  return SecretKey(std::span<const std::uint8_t, kKeyBytes>(data));
}

std::expected<SealedKeyBytes, Error> seal_key(const SecretKey& recording_key, const Id& recording_id,
                                              const PublicKey& master_public_key,
                                              const RandomSource& random) {
  Wiped<32> ephemeral;
  if (!random(ephemeral.bytes)) return std::unexpected(Error::of(Error::Kind::NoRandomness));
  // The same clamped scalar feeds both the agreement and the public key stored below; they must
  // match for open_sealed_key to reach the same secret.
  crypto::clamp(ephemeral.bytes);

  Wiped<32> shared;
  // An all-zero secret would not depend on the ephemeral key, so anyone could derive the sealing
  // key from it. The explicit test holds whatever the library reports.
  if (!crypto::x25519(ephemeral.bytes, master_public_key, shared.bytes) ||
      std::ranges::all_of(shared.bytes, [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(Error::of(Error::Kind::UnusableMasterKey));

  Wiped<32> key;
  if (!sealing_key(shared.bytes, recording_id, key.bytes)) std::abort();

  SealedKeyBytes sealed{};
  // The opener needs this half: its private key with the ephemeral public key gives the same
  // secret as the ephemeral private key with the master public key.
  std::ranges::copy(crypto::x25519_base(ephemeral.bytes), sealed.begin());
  const auto ciphertext = std::span(sealed).subspan<32, kKeyBytes>();
  std::ranges::copy(recording_key.bytes, ciphertext.begin());
  crypto::Gcm gcm(crypto::Gcm::Direction::Encrypt, key.bytes);
  // No associated data is needed for the recording id, since sealing_key already mixes it in as
  // the salt.
  if (!gcm.encrypt(sealing_nonce(), {}, ciphertext, std::span(sealed).last<crypto::kTagBytes>())) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    std::abort();
  }
  return sealed;
}

std::expected<SecretKey, Error> open_sealed_key(std::span<const std::uint8_t> sealed,
                                                const SecretKey& master_private_key, const Id& recording_id) {
  if (sealed.size() != kSealedKeyBytes) return std::unexpected(Error::of(Error::Kind::CutShort));
  Wiped<32> shared;
  // Here the peer key comes from the sealed bytes, so a failed agreement is reported as failed
  // authentication and not as an unusable master key.
  if (!crypto::x25519(master_private_key.bytes, sealed.first<32>(), shared.bytes))
    return std::unexpected(Error::of(Error::Kind::Authentication));
  Wiped<32> key;
  if (!sealing_key(shared.bytes, recording_id, key.bytes)) std::abort();
  Wiped<kKeyBytes> opened;
  std::ranges::copy(sealed.subspan(32, kKeyBytes), opened.bytes.begin());
  crypto::Gcm gcm(crypto::Gcm::Direction::Decrypt, key.bytes);
  if (!gcm.decrypt(sealing_nonce(), {}, opened.bytes, sealed.last<crypto::kTagBytes>()))
    return std::unexpected(Error::of(Error::Kind::Authentication));
  return SecretKey(opened.bytes);
}

PublicKey x25519_public_key(const SecretKey& private_key) {
  // clamp changes its argument, so it works on a wiped copy and the caller's key stays as it is.
  Wiped<32> clamped;
  std::ranges::copy(private_key.bytes, clamped.bytes.begin());
  crypto::clamp(clamped.bytes);
  return crypto::x25519_base(clamped.bytes);
}

}  // namespace quon_seal
