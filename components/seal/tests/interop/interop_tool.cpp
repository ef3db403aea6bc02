// The C++ side of the interop check run by interop.mjs:
//   quon_seal_interop seal <dir>   seals pieces and keys with random material into <dir>
//   quon_seal_interop open <dir>   opens what the Node script sealed into <dir>; exit 1 on any mismatch
// Both sides exchange keys.json plus <name>.zvr and <name>.plain per piece.
#include <quon_base/base64.h>
#include <quon_seal/ids.h>
#include <quon_seal/keys.h>
#include <quon_seal/piece.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Writes two lowercase digits per byte, high half first, so 0x5a becomes "5a". from_hex reads the
// same order back.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

Bytes from_hex(const std::string& text) {
  Bytes bytes;
  // Two digits make one byte. The test on i + 1 keeps substr from taking half a pair, so "abc"
  // gives the single byte ab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string to_base64(std::span<const std::uint8_t> bytes) {
  // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
  // closing zero byte, hence the extra one. A 60-byte key needs 4 * 20 + 1 = 81.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the closing zero byte, so this cuts it off the text.
  text.resize(static_cast<std::size_t>(length));
  return text;
}

quon_seal::SecretKey key_from_hex(const std::string& text) {
  const Bytes bytes = from_hex(text);
  // A span of fixed extent 32 requires exactly that many bytes behind the pointer, so the length
  // has to be checked before it is built.
  if (bytes.size() != 32) throw std::runtime_error("a key is not 32 bytes");
  return quon_seal::SecretKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream buffer iterator takes the bytes raw; formatted reading would skip bytes that look
  // like white space.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Turns an error into an exception that names the failed step, which main prints before it exits
// with 1. On success the value is moved out, so T need not be copyable.
template <typename T>
T must(std::expected<T, quon_seal::Error> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + quon_seal::to_string(result.error()));
  return std::move(*result);
}

// Steps without a result need their own overload, because there is no value to move out. Being no
// template, it is preferred over the one above for these calls.
void must(std::expected<void, quon_seal::Error> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + quon_seal::to_string(result.error()));
}

// Draws fresh keys and ids, seals one piece per size, then wraps the recording key in both ways
// and writes keys.json last. Plaintexts are stored beside the pieces so that the other side can
// compare bytes.
int seal(const fs::path& dir) {
  fs::create_directories(dir);
  const auto recording_key = must(quon_seal::new_recording_key(), "recording key");
  const auto device_key = must(quon_seal::new_recording_key(), "device key");
  // Any 32 random bytes can serve as an X25519 private key, since the scalar is clamped when it is
  // used. That is why the same key source does for all three.
  const auto master_private = must(quon_seal::new_recording_key(), "master key");
  const quon_seal::Id recording_id = quon_seal::new_recording_id();
  const quon_seal::Id device_id = quon_seal::new_recording_id();

  // The sizes sit on the edges of the 65,536-byte chunk: nothing at all, a part of one, exactly
  // one, one byte more, and two full chunks with five bytes left over.
  const std::pair<const char*, std::size_t> sizes[] = {{"empty", 0},
                                                       {"small", 1000},
                                                       {"one_chunk", 65536},
                                                       {"two_chunks", 65537},
                                                       {"three_chunks", 2 * 65536 + 5}};
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [name, size] : sizes) {
    Bytes plaintext(size);
    if (!quon_seal::system_random()(plaintext)) throw std::runtime_error("no randomness");
    write_file(dir / (std::string(name) + ".plain"), plaintext);
    // Run 3 and seq 9 are also the numbers that open demands of every header, so the two places
    // have to change together.
    auto sealer = must(quon_seal::ChunkSealer::create(dir / (std::string(name) + ".zvr"), recording_key,
                                                      {recording_id, device_id, 3, 9}),
                       "create");
    // Uneven writes cross chunk boundaries at odd places.
    for (std::size_t at = 0; at < plaintext.size(); at += 7001) {
      // The last write takes only what is left: 65,536 bytes go out as nine writes of 7,001 and
      // one of 2,527. The empty piece never enters the loop and is finished without any write.
      must(sealer.write(std::span(plaintext).subspan(at, std::min<std::size_t>(7001, plaintext.size() - at))),
           "write");
    }
    // Closing takes two steps: the sealer's finish ends the piece and hands over its file, and the
    // file's own finish has to succeed too.
    auto file = must(sealer.finish(), "finish");
    must(file.finish(), "close");
    names.push_back(name);
  }
  // The recording key travels in two forms, one wrapped under the device key and one sealed to the
  // master public key. Both are tied to recording_id, so the opener must pass the same id.
  const auto local_key = must(quon_seal::wrap_local_key(recording_key, device_key, recording_id), "wrap");
  const auto sealed =
      must(quon_seal::seal_key(recording_key, recording_id, quon_seal::x25519_public_key(master_private)),
           "seal key");
  // Private keys are written out as well, because the other side needs them to unwrap, unseal and
  // decrypt. They are drawn anew on each run and serve this check alone.
  const nlohmann::json keys = {
      {"recordingKey", to_hex(recording_key.bytes)},
      {"deviceKey", to_hex(device_key.bytes)},
      {"masterPrivateKey", to_hex(master_private.bytes)},
      {"recordingId", quon_seal::format_id(recording_id)},
      {"deviceId", quon_seal::format_id(device_id)},
      {"localKey", to_base64(local_key)},
      {"sealedKey", to_base64(sealed)},
      {"pieces", names},
  };
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the function returns.
  std::ofstream(dir / "keys.json") << keys.dump();
  return 0;
}

// Opens the other side's output with the keys it lists. Every mismatch throws, and a malformed
// keys.json or a missing entry throws from the JSON library, so returning 0 means that all
// comparisons held.
int open(const fs::path& dir) {
  const auto keys = nlohmann::json::parse(std::ifstream(dir / "keys.json"));
  const auto recording_key = key_from_hex(keys.at("recordingKey"));
  const auto recording_id = quon_seal::parse_id(keys.at("recordingId").get<std::string>());
  const auto device_id = quon_seal::parse_id(keys.at("deviceId").get<std::string>());
  // Both ids are dereferenced further down, which is only allowed once they are known to hold a
  // value.
  if (!recording_id || !device_id) throw std::runtime_error("ids do not parse");

  const auto local_key = quon_base::base64::decode(keys.at("localKey").get<std::string>());
  const auto sealed = quon_base::base64::decode(keys.at("sealedKey").get<std::string>());
  if (!local_key || !sealed) throw std::runtime_error("keys are not base64");
  // Both stored forms must lead back to the plain recordingKey from the file. Merely opening
  // without an error would not show that the two sides mean the same key.
  if (must(quon_seal::unwrap_local_key(*local_key, key_from_hex(keys.at("deviceKey")), *recording_id),
           "unwrap") != recording_key)
    throw std::runtime_error("the unwrapped key differs");
  if (must(quon_seal::open_sealed_key(*sealed, key_from_hex(keys.at("masterPrivateKey")), *recording_id),
           "open sealed key") != recording_key)
    throw std::runtime_error("the opened sealed key differs");

  for (const auto& name : keys.at("pieces")) {
    const std::string base = name.get<std::string>();
    // The piece's name serves as the step text, so a failure says which size broke.
    const auto opened =
        must(quon_seal::open_piece(read_file(dir / (base + ".zvr")), recording_key), base.c_str());
    if (opened.plaintext != read_file(dir / (base + ".plain")))
      throw std::runtime_error(base + ": plaintext differs");
    // The header is compared too, since equal plaintext alone would not show that both sides place
    // the ids, run and seq alike.
    if (opened.header.recording_id != *recording_id || opened.header.device_id != *device_id ||
        opened.header.run != 3 || opened.header.seq != 9)
      throw std::runtime_error(base + ": header differs");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 stands for a wrong call, either a wrong number of arguments or, at the end of
  // main, an unknown mode. Code 1 is kept for a check that failed.
  if (argc != 3) {
    std::fprintf(stderr, "usage: quon_seal_interop seal|open <dir>\n");
    return 2;
  }
  try {
    const std::string mode = argv[1];
    if (mode == "seal") return seal(argv[2]);
    if (mode == "open") return open(argv[2]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quon_seal_interop: %s\n", failure.what());
    return 1;
  }
  return 2;
}
