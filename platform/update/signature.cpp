// The minisign formats. Public key: "Ed", an 8-byte key id, the 32-byte Ed25519 key. Signature line: the
// algorithm ("Ed" signs the bytes, "ED" their BLAKE2b-512 hash), the key id and the 64-byte signature. The
// global signature covers the signature and the trusted comment's text.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "quon_base/base64.h"
#include "quon_platform/update_signature.h"

namespace quon_platform::updater {

namespace {

// The length of the whole key file in base64. 152 characters decode to at most 152 / 4 * 3 = 114
// bytes; the key line takes 56 of them (42 bytes in base64), which leaves 58 for the comment line
// and the line feeds.
constexpr std::size_t kPubkeyTextSize = 152;
constexpr std::size_t kKeyIdSize = 8;

struct PublicKey {
  std::array<std::uint8_t, kKeyIdSize> id{};
  std::array<std::uint8_t, 32> key{};
};

// What read_signature takes out of the four lines. prehashed picks the message that signature is
// checked against, the payload or its hash; global_signature is checked against signature followed
// by trusted_comment.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with its fill, as text; nothing for any other text.
std::optional<std::string> decode_base64(std::string_view text) {
  const auto bytes = quon_base::base64::decode(text, quon_base::base64::Fill::Required);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The lines of a small text file; a final line feed is optional, carriage returns are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // These are views into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b";
  // an empty line counts too, so "a\n\n" gives "a" and "".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text = text.substr(end + 1);
  }
  return lines;
}

// Base64 sits inside base64: the argument decodes to a two-line file, whose second line decodes to
// 2 + 8 + 32 = 42 bytes.
std::expected<PublicKey, std::string> read_public_key(std::string_view pubkey) {
  const std::string_view bad = "the update public key is not a minisign public key";
  if (pubkey.size() != kPubkeyTextSize) return std::unexpected(std::string(bad));
  const auto file = decode_base64(pubkey);
  if (!file) return std::unexpected(std::string(bad));
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string(bad));
  const auto key = decode_base64(lines[1]);
  if (!key || key->size() != 2 + kKeyIdSize + 32 || key->substr(0, 2) != "Ed") {
    return std::unexpected(std::string(bad));
  }
  PublicKey out;
  std::copy_n(key->begin() + 2, kKeyIdSize, out.id.begin());
  std::copy_n(key->begin() + 2 + kKeyIdSize, 32, out.key.begin());
  return out;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  const std::string bad = "the update signature is not a minisign signature";
  const auto file = decode_base64(text);
  if (!file) return std::unexpected(bad);
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrustedPrefix = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(bad);
  }
  const auto line = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // 2 + 8 + 64 = 74 bytes for the signature line. Both sizes must be settled before the copies
  // below, which read fixed counts.
  if (!line || line->size() != 2 + kKeyIdSize + 64 || !global || global->size() != 64) {
    return std::unexpected(bad);
  }
  Signature out;
  const std::string_view algorithm = std::string_view(*line).substr(0, 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected("the update signature uses an unknown algorithm");
  }
  std::copy_n(line->begin() + 2, kKeyIdSize, out.key_id.begin());
  std::copy_n(line->begin() + 2 + kKeyIdSize, 64, out.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it. The text is
  // copied because lines points into the local file.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// False covers a mismatch as well as a failure inside OpenSSL, so callers report both as a
// signature that does not match.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  const std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // Ed25519 brings its own hashing, so OpenSSL wants the digest type left null here, for a
  // prehashed signature too.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 takes the whole message in one call. Only 1 is a match: errors can be negative, which
  // a plain truth test would accept.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

// Compares whole words split at spaces and tabs, so a longer version does not pass for its
// beginning. With version "1.2", the comment "timestamp:5\tversion:1.2.0" gives the words
// "timestamp:5" and "version:1.2.0"; neither equals "version:1.2", and the result is false.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    comment = comment.substr(start);
    const std::size_t end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) return false;
    comment = comment.substr(end);
  }
  return false;
}

}  // namespace

// Succeeds only when every step passes, and the first failure decides the message. The version
// comes last because the comment naming it counts for nothing until the global signature has
// matched.
std::expected<void, std::string> verify(std::string_view pubkey, std::string_view signature,
                                        std::span<const std::uint8_t> payload, std::string_view version) {
  if (payload.size() > kMaxPayloadBytes) return std::unexpected("the update is larger than 512 MiB");
  auto key = read_public_key(pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  auto sig = read_signature(signature);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (sig->key_id != key->id) return std::unexpected("the update is signed with another key");

  // Declared outside the branch because message may point into it and is read after the branch
  // ends.
  std::optional<std::array<std::uint8_t, 64>> digest;
  std::span<const std::uint8_t> message = payload;
  if (sig->prehashed) {
    digest = blake2b512(payload);
    if (!digest) return std::unexpected("the update could not be hashed");
    message = *digest;
  }
  if (!ed25519_verify(*key, sig->signature, message)) {
    return std::unexpected("the update's signature does not match");
  }
  // Rebuilds the bytes the global signature covers: the 64 raw signature bytes, then the comment.
  // A 20-byte comment makes an 84-byte message.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(*key, sig->global_signature, global)) {
    return std::unexpected("the update's trusted comment does not match its signature");
  }
  if (!names_version(sig->trusted_comment, version)) {
    return std::unexpected("the update's signature is for another version than " + std::string(version));
  }
  return {};
}

}  // namespace quon_platform::updater
