// Thin wrappers over OpenSSL's EVP interfaces: AES-256-GCM, X25519 and HKDF-SHA-256. Internal to the
// sealing component; every caller wipes its own secret buffers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

namespace quon_seal::crypto {

inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// An AES-256-GCM context keyed once; each call sets a new nonce. The key schedule is wiped when the
// context is freed.
class Gcm {
 public:
  enum class Direction { Encrypt, Decrypt };
  Gcm(Direction direction, std::span<const std::uint8_t, 32> key);

  // Encrypts `data` in place and writes the tag. False when the cipher refuses.
  bool encrypt(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated,
               std::span<std::uint8_t> data, std::span<std::uint8_t, kTagBytes> tag);
  // Encrypts `plain` into `out` (of the same length, not overlapping it) and writes the tag.
  bool encrypt(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated,
               std::span<const std::uint8_t> plain, std::uint8_t* out,
               std::span<std::uint8_t, kTagBytes> tag);

  // One message encrypted in parts as its plaintext arrives: `begin` with its nonce and associated data,
  // `encrypt_part` for each part (into `out` of the same length, or in place), `end` for the tag.
  bool begin(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated);
  bool encrypt_part(std::span<const std::uint8_t> plain, std::uint8_t* out);
  bool end(std::span<std::uint8_t, kTagBytes> tag);

  // Decrypts `data` in place; false when the tag does not match (the caller must then wipe `data`).
  bool decrypt(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated,
               std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagBytes> tag);

 private:
  Direction direction_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context_;
};

// RFC 7748 clamping of an X25519 private key.
void clamp(std::span<std::uint8_t, 32> private_key);

// X25519 of `private_key` with the base point.
std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> private_key);

// X25519 of `private_key` with `peer`; false when the agreement fails, which OpenSSL reports for an
// all-zero result (a small-order peer).
bool x25519(std::span<const std::uint8_t, 32> private_key, std::span<const std::uint8_t, 32> peer,
            std::span<std::uint8_t, 32> shared);

// HKDF-SHA-256 extract and expand into 32 bytes.
bool hkdf_sha256(std::span<const std::uint8_t> input, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t, 32> out);

}  // namespace quon_seal::crypto
