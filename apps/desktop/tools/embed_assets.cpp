// Build-time generator of the embedded asset table.
//
//   embed_assets <dist folder> <output .cpp> [function name, default embedded_table]
//
// Every file below the dist folder becomes one Brotli stream (quality 11, 22-bit window) keyed by "/" and
// its path inside the folder. Every script gets a "'sha256-...'" hash source in the global list (sorted by
// byte order); every page gets an entry in the page hash map holding the hashes of its inline scripts.
// Both maps are laid out as perfect hash tables so that a lookup costs one hash and one comparison.
// A missing dist folder is an error here: the build passes a placeholder folder when the UI is not built.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <quon_desktop_lib/assets.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return out.str();
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha256 failed");
  }
  unsigned char text[64] = {};
  int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(written)) + "'";
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Contents of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> scripts;
  const std::string folded = lower(page);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    const std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos && tag.find(" src ") == std::string::npos) {
      std::string body = page.substr(tag_end + 1, close - tag_end - 1);
      if (!body.empty()) scripts.push_back(std::move(body));
    }
    at = close;
  }
  return scripts;
}

struct Layout {
  std::uint64_t seed = 0;
  std::vector<int> slots;
};

// Finds a seed under which every key lands in its own slot of a table twice the size of the key set.
Layout perfect_layout(const std::vector<std::string>& keys) {
  std::size_t size = 1;
  while (size < keys.size() * 2) size *= 2;
  for (std::uint64_t seed = 0;; ++seed) {
    Layout layout{seed, std::vector<int>(size, -1)};
    bool clash = false;
    for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
      int& slot = layout.slots[quon_desktop_lib::assets::key_hash(seed, keys[i]) & (size - 1)];
      clash = slot != -1;
      slot = static_cast<int>(i);
    }
    if (!clash) return layout;
  }
}

std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out += "\"\n\"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      column += 1;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
      column += 4;
    }
  }
  return out + "\"";
}

std::string slots_text(const Layout& layout) {
  std::string out;
  for (std::size_t i = 0; i < layout.slots.size(); ++i) {
    out += (i % 16 == 0 ? "\n    " : " ") + std::to_string(layout.slots[i]) + ",";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: embed_assets <dist folder> <output .cpp> [function name]\n";
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    if (!fs::is_directory(dist)) throw std::runtime_error("not a folder: " + dist.string());
    std::vector<File> files;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
      if (!item.is_regular_file()) continue;
      files.push_back({"/" + fs::relative(item.path(), dist).generic_string(), read_file(item.path())});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    std::vector<std::string> global;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const File& file : files) {
      if (ends_with(file.key, ".js")) global.push_back(hash_source(file.bytes));
      if (ends_with(file.key, ".html")) {
        std::vector<std::string> own;
        for (const std::string& script : inline_scripts(file.bytes)) own.push_back(hash_source(script));
        pages.emplace_back(file.key, std::move(own));
      }
    }
    std::sort(global.begin(), global.end());

    std::ostringstream out;
    out << "// Generated by embed_assets from " << dist.generic_string() << ". Do not edit.\n"
        << "#include \"quon_desktop_lib/assets.h\"\n\n"
        << "namespace quon_desktop_lib::assets {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string stream = compress(files[i].bytes);
      out << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes decoded\n"
          << "const unsigned char stream_" << i << "[" << stream.size() + 1 << "] =\n"
          << literal(stream) << ";\n"
          << "constexpr std::size_t stream_" << i << "_size = " << stream.size() << ";\n\n";
    }
    out << "const AssetEntry asset_entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "    {" << literal(files[i].key) << ", {stream_" << i << ", stream_" << i << "_size}},\n";
    }
    if (files.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n";

    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const File& file : files) keys.push_back(file.key);
    const Layout asset_layout = perfect_layout(keys);
    out << "const std::int32_t asset_slots[] = {" << slots_text(asset_layout) << "\n};\n\n";

    out << "const HashSource global_hashes[] = {\n";
    for (const std::string& text : global) out << "    {HashKind::Script, " << literal(text) << "},\n";
    if (global.empty()) out << "    {HashKind::Script, \"\"},\n";
    out << "};\n\n";

    for (std::size_t i = 0; i < pages.size(); ++i) {
      out << "const HashSource page_" << i << "_hashes[] = {\n";
      for (const std::string& text : pages[i].second)
        out << "    {HashKind::Script, " << literal(text) << "},\n";
      out << "    {HashKind::Script, \"\"},\n};\n";
    }
    out << "\nconst PageHashes page_entries[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out << "    {" << literal(pages[i].first) << ", {page_" << i << "_hashes, " << pages[i].second.size()
          << "}},\n";
    }
    if (pages.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n";
    std::vector<std::string> page_keys;
    page_keys.reserve(pages.size());
    for (const auto& page : pages) page_keys.push_back(page.first);
    const Layout page_layout = perfect_layout(page_keys);
    out << "const std::int32_t page_slots[] = {" << slots_text(page_layout) << "\n};\n\n";

    out << "}  // namespace\n\n"
        << "EmbeddedAssetTable " << (argc == 4 ? argv[3] : "embedded_table") << "() {\n"
        << "  return EmbeddedAssetTable{\n"
        << "      FixedMap<AssetEntry>{" << asset_layout.seed << "u, asset_slots, {asset_entries, "
        << files.size() << "}},\n"
        << "      {global_hashes, " << global.size() << "},\n"
        << "      FixedMap<PageHashes>{" << page_layout.seed << "u, page_slots, {page_entries, "
        << pages.size() << "}},\n"
        << "  };\n}\n\n"
        << "}  // namespace quon_desktop_lib::assets\n";

    const fs::path target = argv[2];
    const fs::path partial = target.string() + ".partial";
    {
      std::ofstream file(partial, std::ios::binary | std::ios::trunc);
      file << out.str();
      if (!file.good()) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, target);
  } catch (const std::exception& error) {
    std::cerr << "embed_assets: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
