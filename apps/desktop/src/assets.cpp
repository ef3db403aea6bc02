/*
 * Answers requests for the application's own pages and files from tables embedded in the program.
 * serve cuts the URL down to a name, turns it into a table key, tries up to three fallback keys
 * and takes the first entry that decodes from Brotli. HTML pages then pass through the policy
 * callback, if there is one, which may change the text and gives the security header, while other
 * bytes go out as they are. The content type comes from the first bytes of the body where these
 * are telling, and otherwise from the ending of the requested name.
 */
#include "quon_desktop_lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "quon_base/log.h"
#include "quon_base/text.h"

namespace quon_desktop_lib::assets {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTarget = "quon_desktop_lib::assets";
constexpr std::size_t kWindow = 4096;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view prefix, std::size_t offset = 0) {
  if (body.size() < offset + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Text formats known by their start (after leading white space), compared ignoring ASCII case.
bool starts_with_markup(std::span<const std::uint8_t> body, std::string_view tag) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  // One byte more than the tag is needed, for the check of the character after it. i is at most
  // the body's size, so the subtraction can't wrap.
  if (body.size() - i < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    if (std::tolower(body[i + k]) != static_cast<unsigned char>(tag[k])) return false;
  }
  // The tag must end here, so "<p>" and "<p class" count as "<p" but "<pre>" does not.
  const std::uint8_t after = body[i + tag.size()];
  return after == ' ' || after == '>' || after == '\t' || after == '\n' || after == '\r';
}

struct Signature {
  // Made from sv literals, which count the zero bytes inside them; as a plain C string "\0asm"
  // would be empty and match every body.
  std::string_view prefix;
  // Where the prefix starts in the body: 8 for WEBP and WAVE, whose RIFF header puts a four-byte
  // tag and a four-byte size before them.
  std::size_t offset;
  std::string_view type;
};

// Binary formats by their magic bytes: programs, e-books, images, video, audio, fonts, documents, archives.
constexpr std::array kSignatures = {
    Signature{"\x7f"
              "ELF"sv,
              0, "application/x-executable"},
    Signature{"MZ"sv, 0, "application/vnd.microsoft.portable-executable"},
    Signature{"\0asm"sv, 0, "application/wasm"},
    Signature{"ITSF"sv, 0, "application/vnd.ms-htmlhelp"},
    Signature{"\x89PNG\r\n\x1a\n"sv, 0, "image/png"},
    Signature{"\xff\xd8\xff"sv, 0, "image/jpeg"},
    Signature{"GIF87a"sv, 0, "image/gif"},
    Signature{"GIF89a"sv, 0, "image/gif"},
    Signature{"WEBP"sv, 8, "image/webp"},
    Signature{"BM"sv, 0, "image/bmp"},
    Signature{"\0\0\1\0"sv, 0, "image/vnd.microsoft.icon"},
    Signature{"ftypavif"sv, 4, "image/avif"},
    Signature{"ftypisom"sv, 4, "video/mp4"},
    Signature{"ftypmp4"sv, 4, "video/mp4"},
    Signature{"\x1a\x45\xdf\xa3"sv, 0, "video/webm"},
    Signature{"OggS"sv, 0, "audio/ogg"},
    Signature{"ID3"sv, 0, "audio/mpeg"},
    Signature{"fLaC"sv, 0, "audio/x-flac"},
    Signature{"WAVE"sv, 8, "audio/x-wav"},
    Signature{"wOFF"sv, 0, "application/font-woff"},
    Signature{"wOF2"sv, 0, "application/font-woff"},
    Signature{"\0\1\0\0\0"sv, 0, "application/font-sfnt"},
    Signature{"OTTO"sv, 0, "application/font-sfnt"},
    Signature{"%PDF"sv, 0, "application/pdf"},
    Signature{"{\\rtf"sv, 0, "application/rtf"},
    Signature{"PK\x03\x04"sv, 0, "application/zip"},
    Signature{"\x1f\x8b"sv, 0, "application/gzip"},
    Signature{"7z\xbc\xaf\x27\x1c"sv, 0, "application/x-7z-compressed"},
    Signature{"Rar!\x1a\x07"sv, 0, "application/vnd.rar"},
    Signature{"#!"sv, 0, "text/x-shellscript"},
};

constexpr std::array kHtmlTags = {
    "<!doctype html", "<html",  "<head", "<body", "<script", "<iframe", "<title",
    "<style",         "<table", "<div",  "<p",    "<br",     "<!--"};

// The first match wins, so order matters if one prefix covers another. Binary signatures go before
// markup, and no match leaves the decision to the name.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> body) {
  for (const Signature& signature : kSignatures) {
    if (starts_with_bytes(body, signature.prefix, signature.offset)) return signature.type;
  }
  for (const char* tag : kHtmlTags) {
    if (starts_with_markup(body, tag)) return "text/html";
  }
  if (starts_with_markup(body, "<?xml")) return "text/xml";
  return std::nullopt;
}

void push(Response& response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// Gives the whole decoded data or nothing: a broken stream, one that ends early, an empty one and
// one with bytes left over after the end are refused.
std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kWindow> chunk;
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    const std::size_t take = std::min(kWindow, stream.size() - offset);
    std::size_t available_in = take;
    const std::uint8_t* next_in = stream.data() + offset;
    do {
      std::size_t available_out = chunk.size();
      std::uint8_t* next_out = chunk.data();
      result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out,
                                             nullptr);
      out.insert(out.end(), chunk.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only what the decoder took. If 10 bytes go in and the data ends after 8, available_in
    // is 2 and offset becomes 8, so the test below refuses the stream for its leftover bytes.
    offset += take - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return offset == stream.size() ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (offset >= stream.size()) return std::nullopt;  // the stream ends before the data does
  }
}

// An entry that fails to decode looks the same as one that isn't there, so serve goes on to its
// fallbacks for it.
std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  const AssetEntry* entry = paths.find(key);
  if (entry == nullptr) return std::nullopt;
  return decode_stream(entry->bytes);
}

// The hashes shared by all pages come first, and a key without a page entry still gets these.
std::vector<HashSource> EmbeddedAssetTable::page_hashes(std::string_view key) const {
  std::vector<HashSource> out(global_hashes.begin(), global_hashes.end());
  if (const PageHashes* page = pages.find(key))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string percent_decode(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Two hex digits must follow, or the percent sign is kept as it is: "%41" gives 4 * 16 + 1 =
    // 65, the letter A, while "%4" and "%zz" stay.
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  // One character may span several escapes, so invalid UTF-8 is dealt with only once all the bytes
  // are in place.
  return quon_base::utf8_lossy(bytes);
}

// Builds a key with a slash before each segment, so "a//./b\c" becomes "/a/b/c". Empty segments
// and single dots drop out, but ".." is kept as a segment. A name with nothing left gives "/".
std::string lookup_key(std::string_view name) {
  std::string key;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") key.append("/").append(segment);
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string content_type(std::span<const std::uint8_t> body, std::string_view name) {
  // An SVG that opens with an XML declaration would be sniffed as text/xml, so for this ending the
  // name decides.
  if (!ends_with(name, ".svg")) {
    if (const auto sniffed = sniff(body); sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  }
  // Only the text after the last dot counts, so "app.min.js" gives "js". A name without a dot is
  // compared whole.
  const std::size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& [ending, type] : kTypes) {
    if (extension == ending) return std::string(type);
  }
  return "text/html";
}

Response serve(const EmbeddedAssetTable& table, const ServeSettings& settings, std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view path;
  // A URL outside the origin, or equal to it, leaves path empty and so gets index.html.
  if (url.size() > settings.origin.size() && url.substr(0, settings.origin.size()) == settings.origin) {
    path = url.substr(settings.origin.size());
  }

  Response response;
  for (const auto& [name, value] : settings.extra_headers) push(response, name, value);
  push(response, "Access-Control-Allow-Origin", settings.origin);

  // For the origin plus "/notes/", path becomes "/notes" and name "notes", so the keys tried are
  // "/notes", "/notes.html", "/notes/index.html" and "/index.html". A lone "/" ends up empty and
  // means index.html.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode(path);
  std::string name = decoded.empty() ? "index.html" : decoded;
  if (!decoded.empty() && name.front() == '/') name.erase(0, 1);

  std::string found_key = lookup_key(name);
  std::optional<std::vector<std::uint8_t>> body = table.get(found_key);
  const std::array<std::pair<std::string, std::string>, 3> fallbacks = {{
      {lookup_key(name + ".html"), "Asset `" + name + "` not found; fallback to " + name + ".html"},
      {lookup_key(name + "/index.html"),
       "Asset `" + name + "` not found; fallback to " + name + "/index.html"},
      {"/index.html", "Asset `" + name + "` not found; fallback to index.html"},
  }};
  for (const auto& [key, note] : fallbacks) {
    if (body) break;
    quon_base::log::debug(kTarget, note);
    found_key = key;
    body = table.get(key);
  }
  if (!body) {
    quon_base::log::error(kTarget, "asset_not_found", {{"name", name}});
    // Reached only when "/index.html" gave no body either, so the answer is a server error and not
    // a 404.
    response.status = 500;
    push(response, "Content-Type", "text/plain");
    const std::string text = "asset not found: " + name;
    response.body.assign(text.begin(), text.end());
    return response;
  }

  // Tests the found key and not the name, so a page reached by a fallback gets the policy too.
  if (ends_with(found_key, ".html")) {
    std::string page =
        quon_base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (settings.policy) {
      auto [text, header] = settings.policy(std::move(page), found_key);
      page = std::move(text);
      // The policy may have changed the page, so the type is read from the new text. The name
      // asked for, not the found key, decides when the text tells nothing.
      push(response, "Content-Type",
           content_type({reinterpret_cast<const std::uint8_t*>(page.data()), page.size()}, name));
      push(response, "Content-Security-Policy", std::move(header));
    } else {
      push(response, "Content-Type",
           content_type({reinterpret_cast<const std::uint8_t*>(page.data()), page.size()}, name));
    }
    response.body.assign(page.begin(), page.end());
    return response;
  }
  push(response, "Content-Type", content_type(*body, name));
  response.body = std::move(*body);
  return response;
}

}  // namespace quon_desktop_lib::assets
