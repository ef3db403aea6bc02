/*
 * Wraps OpenSSL's EVP calls for authenticated encryption, key agreement and key derivation. A Gcm
 * is keyed in its constructor, after which a message supplies only its nonce; the one-shot encrypt
 * runs through the same begin, encrypt_part, end sequence that callers can drive themselves. A
 * message under way lives in the object's single cipher context, so two messages must not be
 * interleaved on one Gcm. Refusals mostly come back as false, while a failure in keying or in
 * computing a public key aborts the process.
 */
#include "crypto.h"

#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

namespace quon_seal::crypto {

namespace {

// Stateless deleters such as this one let unique_ptr release OpenSSL objects on every return path,
// early ones included.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// EVP refuses null data pointers even for zero lengths in some paths; an empty span may carry one.
const unsigned char* data_or_empty(std::span<const std::uint8_t> bytes) {
  // hkdf_sha256 passes the span's own size beside this pointer, so for an empty span the length
  // stays 0 and the byte only supplies a non-null address.
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

// Fetched once: naming the cipher at every keying makes OpenSSL look it up among its providers again, which
// costs as much as keying itself.
const EVP_CIPHER* aes_256_gcm() {
  // A function-local static is initialised once even when several threads arrive together. The
  // cipher is never freed, so it outlives every Gcm; a failed fetch is kept as null too, and the
  // constructor then aborts.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

Gcm::Gcm(Direction direction, std::span<const std::uint8_t, 32> key)
    : direction_(direction), context_(EVP_CIPHER_CTX_new()) {
  // Allocation or keying of a fixed cipher failing means the crypto library itself is broken.
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (!context_ || !cipher) std::abort();
  // The nonce is left null here. begin and decrypt later pass a null cipher and key instead, which
  // makes OpenSSL keep this key schedule and change only the nonce.
  const int ok = direction == Direction::Encrypt
                     ? EVP_EncryptInit_ex(context_.get(), cipher, nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(context_.get(), cipher, nullptr, key.data(), nullptr);
  if (ok != 1) std::abort();
}

bool Gcm::encrypt(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated,
                  std::span<std::uint8_t> data, std::span<std::uint8_t, kTagBytes> tag) {
  // Input and output start at the same address, which EVP allows; a partial overlap it would
  // refuse.
  return encrypt(nonce, associated, std::span<const std::uint8_t>(data), data.data(), tag);
}

bool Gcm::encrypt(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated,
                  std::span<const std::uint8_t> plain, std::uint8_t* out,
                  std::span<std::uint8_t, kTagBytes> tag) {
  // A refused step keeps the later ones from running, but `out` may already have been written to
  // when this returns false.
  return begin(nonce, associated) && encrypt_part(plain, out) && end(tag);
}

bool Gcm::begin(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated) {
  // Checked before the context is touched, so a call in the wrong direction leaves it as it was.
  if (direction_ != Direction::Encrypt) return false;
  EVP_CIPHER_CTX* context = context_.get();
  int length = 0;
  // Setting the nonce also starts a new message. One key and nonce must never serve two different
  // messages, because GCM then loses both secrecy and authenticity.
  if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer marks the input as associated data: it goes into the tag and produces no
  // output. Skipping the call for empty data gives the same tag.
  return associated.empty() || EVP_EncryptUpdate(context, nullptr, &length, associated.data(),
                                                 static_cast<int>(associated.size())) == 1;
}

bool Gcm::encrypt_part(std::span<const std::uint8_t> plain, std::uint8_t* out) {
  if (direction_ != Direction::Encrypt) return false;
  int length = 0;
  // GCM works as a stream, so each part yields as many bytes as it takes and the split does not
  // matter: parts of 100 and 50 bytes give the same ciphertext and tag as one part of 150.
  return plain.empty() ||
         EVP_EncryptUpdate(context_.get(), out, &length, plain.data(), static_cast<int>(plain.size())) == 1;
}

bool Gcm::end(std::span<std::uint8_t, kTagBytes> tag) {
  if (direction_ != Direction::Encrypt) return false;
  EVP_CIPHER_CTX* context = context_.get();
  int length = 0;
  unsigned char final_block[16];
  // GCM holds back no partial block, so nothing lands in `final_block`, but this step completes
  // the tag and has to come before the tag is read.
  if (EVP_EncryptFinal_ex(context, final_block, &length) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
}

// The plaintext is written before the tag has been checked, so nothing in `data` may be used until
// this returns true.
bool Gcm::decrypt(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> associated,
                  std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagBytes> tag) {
  if (direction_ != Direction::Decrypt) return false;
  EVP_CIPHER_CTX* context = context_.get();
  int length = 0;
  if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!associated.empty() && EVP_DecryptUpdate(context, nullptr, &length, associated.data(),
                                               static_cast<int>(associated.size())) != 1)
    return false;
  if (!data.empty() &&
      EVP_DecryptUpdate(context, data.data(), &length, data.data(), static_cast<int>(data.size())) != 1)
    return false;
  // The control call takes a non-const pointer, hence the copy. The tag must be set before the
  // final step, which compares against it.
  std::array<std::uint8_t, kTagBytes> expected_tag;
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagBytes, expected_tag.data()) != 1) return false;
  unsigned char final_block[16];
  // The tag comparison inside the final step runs in constant time.
  return EVP_DecryptFinal_ex(context, final_block, &length) == 1;
}

void clamp(std::span<std::uint8_t, 32> private_key) {
  // Clears the low three bits, so the scalar is a multiple of 8, then clears the top bit and sets
  // the one below it. A first byte of 0xff becomes 0xf8, and a last byte of 0x00 becomes 0x40.
  // Clamping twice changes nothing.
  private_key[0] &= 248;
  private_key[31] &= 127;
  private_key[31] |= 64;
}

std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> private_key) {
  // OpenSSL computes the public half while importing a raw private key, so reading it back below
  // gives the base point product.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::array<std::uint8_t, 32> public_key{};
  // Goes in as the room available and comes back as the bytes written, which is why it is compared
  // with 32 afterwards.
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != 32)
    std::abort();
  return public_key;
}

bool x25519(std::span<const std::uint8_t, 32> private_key, std::span<const std::uint8_t, 32> peer,
            std::span<std::uint8_t, 32> shared) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), other.get()) != 1)
    return false;
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != shared.size()) {
    // Leave no refusal on this thread's error queue for an unrelated later call to find.
    ERR_clear_error();
    return false;
  }
  return true;
}

bool hkdf_sha256(std::span<const std::uint8_t> input, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t, 32> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return false;
  // The parameter constructor wants a writable char pointer, so this is an array and not a
  // literal. The size of 0 passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // The entries hold pointers and not copies, so the three inputs must stay alive until the
  // derivation has run. No mode is set, which leaves HKDF at its default of extract followed by
  // expand.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(data_or_empty(input)),
                                        input.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(data_or_empty(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(data_or_empty(info)),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1;
}

}  // namespace quon_seal::crypto
