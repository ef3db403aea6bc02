// Helpers shared by the sealing tests: hex, fixed random sources, scratch folders, the shared vectors.
#pragma once

#include <quon_seal/keys.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

namespace seal_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline quon_seal::SecretKey key_of(const Bytes& bytes) {
  return quon_seal::SecretKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

inline quon_seal::SecretKey filled_key(std::uint8_t value) {
  quon_seal::SecretKey key;
  key.bytes.fill(value);
  return key;
}

// Hands out the given bytes; fails when asked for a different amount, which a test would notice.
inline quon_seal::RandomSource fixed_random(Bytes bytes) {
  return [bytes](std::span<std::uint8_t> out) {
    if (out.size() != bytes.size()) return false;
    std::ranges::copy(bytes, out.begin());
    return true;
  };
}

inline quon_seal::RandomSource failing_random() {
  return [](std::span<std::uint8_t>) { return false; };
}

inline nlohmann::json shared_vectors() {
  return nlohmann::json::parse(std::ifstream(std::string(QUON_TEST_DATA_DIR) + "/vectors.json"));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace seal_test
