/*
 * Checks the embedded web assets against the files in the test data folder, and the way requests
 * for them are answered. The table tests compare decoded bytes, stored streams and script hashes
 * with the source files, using the brotli, openssl and base64 command-line tools as independent
 * references. The serving tests send URLs through `serve` with shared settings and check status,
 * body and headers. The last tests pin the steps below that: percent decoding, key building and
 * the choice of content type.
 */
#include "quon_desktop_lib/assets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "quon_desktop_lib/config.h"
#include "quon_desktop_lib/csp.h"
#include "quon_test/temp_folder.h"

namespace quon_desktop_lib::assets {
namespace {

namespace fs = std::filesystem;
const std::string kOrigin = "quon-app://localhost";
const fs::path kDist = fs::path(QUON_TEST_DATA_DIR) / "dist";

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a content
// mismatch.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Returns what the command writes to standard output, or nothing if the pipe cannot be opened. The
// exit status is not looked at, so a missing tool shows up as output that differs from the
// expected text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Waits for the command to end and frees the pipe.
  pclose(pipe);
  return out;
}

// Settings as `serve` takes them, with a real policy step: it looks up the hashes for the page's
// key and lets `csp::apply` return the page together with its header text.
ServeSettings settings() {
  ServeSettings settings;
  settings.origin = kOrigin;
  const std::string policy = csp::to_text(config::content_security_policy());
  const EmbeddedAssetTable table = embedded_table();
  // Captured by copy, since the closure is called after this function has returned.
  settings.policy = [policy, table](std::string page, std::string_view key) {
    const std::vector<HashSource> hashes = table.page_hashes(key);
    auto result = csp::apply(std::move(page), hashes, policy, csp::Exemption{false, {"style-src"}});
    return std::pair(std::move(result.page), std::move(result.header));
  };
  return settings;
}

// Works in both directions: each entry must decode to its file's bytes, and the set of keys must
// equal the set of files, so a file left out of the table fails as well as an entry without a
// file.
TEST(EmbeddedAssetTable, EveryFileDecodesToItsBytes) {
  const EmbeddedAssetTable table = embedded_table();
  std::set<std::string> keys;
  for (const AssetEntry& entry : table.entries()) {
    keys.emplace(entry.path);
    const auto decoded = table.get(entry.path);
    ASSERT_TRUE(decoded) << entry.path;
    // The leading slash is cut off because joining a path with an absolute one would drop `kDist`.
    EXPECT_EQ(text(*decoded), read(kDist / std::string(entry.path).substr(1))) << entry.path;
  }
  std::set<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(kDist)) {
    // Directories are skipped, and generic_string gives forward slashes, so the names have the
    // same form as the keys.
    if (item.is_regular_file()) files.insert("/" + fs::relative(item.path(), kDist).generic_string());
  }
  EXPECT_EQ(keys, files);
}

TEST(EmbeddedAssetTable, StoredStreamsAreBrotliThatTheCommandLineToolReads) {
  const EmbeddedAssetTable table = embedded_table();
  const quon_test::TempFolder scratch("assets");
  for (const AssetEntry& entry : table.entries()) {
    const fs::path stored = scratch / "stream.br";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before brotli reads it.
    std::ofstream(stored, std::ios::binary)
        .write(reinterpret_cast<const char*>(entry.bytes.data()),
               static_cast<std::streamsize>(entry.bytes.size()));
    EXPECT_EQ(run("brotli -d -c " + stored.string()), read(kDist / std::string(entry.path).substr(1)))
        << entry.path;
  }
}

// Only the expected list is sorted here; the table's hashes are compared in their stored order, so
// the test fails if the table is not sorted.
TEST(EmbeddedAssetTable, GlobalHashesAreTheSortedScriptDigests) {
  std::vector<std::string> expected;
  for (const char* script : {"assets/main-AbCd1234.js", "assets/shared-Zz9Yy8Xx.js"}) {
    const std::string digest =
        run("openssl dgst -sha256 -binary " + (kDist / script).string() + " | base64 -w0");
    expected.push_back("'sha256-" + digest + "'");
  }
  std::sort(expected.begin(), expected.end());
  const EmbeddedAssetTable table = embedded_table();
  std::vector<std::string> actual;
  for (const HashSource& hash : table.global_hashes) {
    EXPECT_EQ(hash.kind, HashKind::Script);
    // 8 characters for the opening quote and `sha256-`, 44 for the base64 of a 32-byte digest, 1
    // for the closing quote: 53.
    EXPECT_EQ(hash.text.size(), 53u);
    actual.emplace_back(hash.text);
  }
  EXPECT_EQ(actual, expected);
}

// A page without inline scripts, a script file and an unknown key all get just the global hashes;
// the page with one inline script gets one more, placed last.
TEST(EmbeddedAssetTable, PageHashesAddAPagesOwnInlineScripts) {
  const EmbeddedAssetTable table = embedded_table();
  const std::size_t global = table.global_hashes.size();
  EXPECT_EQ(table.page_hashes("/index.html").size(), global);
  EXPECT_EQ(table.page_hashes("/assets/main-AbCd1234.js").size(), global);
  EXPECT_EQ(table.page_hashes("/no-such-key").size(), global);
  const auto inline_page = table.page_hashes("/inline.html");
  ASSERT_EQ(inline_page.size(), global + 1);
  // `printf %s` adds no newline, so the digest covers exactly the text between the script tags.
  const std::string digest =
      run("printf %s 'window.answer = 42;' | openssl dgst -sha256 -binary | base64 -w0");
  EXPECT_EQ(inline_page.back().text, "'sha256-" + digest + "'");
}

// The table matches keys exactly; adding the slash is the job of `lookup_key`, tested below.
TEST(EmbeddedAssetTable, KeysBeginWithASlashAndAreCaseSensitive) {
  const EmbeddedAssetTable table = embedded_table();
  EXPECT_TRUE(table.get("/index.html"));
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/INDEX.html"));
  EXPECT_FALSE(table.get(""));
}

TEST(DecodeStream, DamagedOrCutStreamsGiveNothing) {
  const EmbeddedAssetTable table = embedded_table();
  const AssetEntry* entry = table.paths.find("/index.html");
  ASSERT_NE(entry, nullptr);
  // Losing 3 bytes leaves a valid beginning, so the decoder must notice that the stream never ends
  // properly.
  std::vector<unsigned char> cut(entry->bytes.begin(), entry->bytes.end() - 3);
  EXPECT_FALSE(decode_stream(cut));
  std::vector<unsigned char> garbage(64, 0xff);
  EXPECT_FALSE(decode_stream(garbage));
}

struct ServeCase {
  std::string url;
  std::string served;  // the file whose bytes come back
  std::string type;
  // Whether the answer must carry a Content-Security-Policy header.
  bool page;
};

// GoogleTest finds this by its name and prints the URL for a failing case.
void PrintTo(const ServeCase& c, std::ostream* out) {
  *out << c.url;
}

class Serving : public testing::TestWithParam<ServeCase> {};

TEST_P(Serving, ServesTheRightFileWithItsType) {
  const ServeCase& c = GetParam();
  const Response response = serve(embedded_table(), settings(), c.url);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(text(response.body), read(kDist / c.served));
  // ASSERT rather than EXPECT, as the next line dereferences the pointer.
  ASSERT_NE(response.header("Content-Type"), nullptr);
  EXPECT_EQ(*response.header("Content-Type"), c.type);
  ASSERT_NE(response.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*response.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(response.header("Content-Security-Policy") != nullptr, c.page);
}

// Unknown paths fall back to index.html with status 200, while `/island` finds island.html. `%5C`
// decodes to a backslash, which separates segments like a slash. `%2E%2E` decodes to `..`, which
// is not resolved, so that request ends at index.html and not at prompt.html. For `/logo.svg` the
// body is index.html but the type follows the requested name, and the policy header is still
// expected.
INSTANTIATE_TEST_SUITE_P(
    Paths, Serving,
    testing::Values(
        ServeCase{kOrigin + "/", "index.html", "text/html", true},
        ServeCase{kOrigin, "index.html", "text/html", true},
        ServeCase{kOrigin + "/index.html", "index.html", "text/html", true},
        ServeCase{kOrigin + "/assets/main-AbCd1234.js?v=1#top", "assets/main-AbCd1234.js", "text/javascript",
                  false},
        ServeCase{kOrigin + "/island", "island.html", "text/html", true},
        ServeCase{kOrigin + "/recordings/42", "index.html", "text/html", true},
        ServeCase{kOrigin + "/assets/unknown-00000000.js", "index.html", "text/html", true},
        ServeCase{kOrigin + "/prompt%2Ehtml", "prompt.html", "text/html", true},
        ServeCase{kOrigin + "/assets%5Cmain-AbCd1234.js", "assets/main-AbCd1234.js", "text/javascript",
                  false},
        ServeCase{kOrigin + "/assets/%2E%2E/prompt.html", "index.html", "text/html", true},
        ServeCase{kOrigin + "/PROMPT.HTML", "index.html", "text/html", true},
        ServeCase{kOrigin + "/assets/", "index.html", "text/html", true},
        ServeCase{kOrigin + "/./assets//main-EfGh5678.css", "assets/main-EfGh5678.css", "text/css", false},
        ServeCase{kOrigin + "/assets/main-EfGh5678.css", "assets/main-EfGh5678.css", "text/css", false},
        ServeCase{kOrigin + "/assets/geist-latin-wght-normal-Q1w2E3r4.woff2",
                  "assets/geist-latin-wght-normal-Q1w2E3r4.woff2", "application/font-woff", false},
        ServeCase{kOrigin + "/logo.svg", "index.html", "image/svg+xml", true},
        ServeCase{"https://elsewhere.example/prompt.html", "index.html", "text/html", true}));

TEST(Serving, FallbackLookupsAreLoggedAndNamedAfterTheRequest) {
  // The not-found answer needs a table without "/index.html".
  EmbeddedAssetTable table = embedded_table();
  // Empties the lookup in this local copy, so even the index.html fallback finds nothing and
  // `serve` must answer 500. The body names the decoded path without its leading slash.
  table.paths.slots = {};
  const Response response = serve(table, settings(), kOrigin + "/missing%20file.txt");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(text(response.body), "asset not found: missing file.txt");
  ASSERT_NE(response.header("Content-Type"), nullptr);
  EXPECT_EQ(*response.header("Content-Type"), "text/plain");
  EXPECT_NE(response.header("Access-Control-Allow-Origin"), nullptr);
}

TEST(Serving, ExtraHeadersComeFirst) {
  ServeSettings with_headers = settings();
  with_headers.extra_headers = {{"X-Extra", "1"}};
  const Response response = serve(embedded_table(), with_headers, kOrigin + "/assets/main-EfGh5678.css");
  ASSERT_FALSE(response.headers.empty());
  EXPECT_EQ(response.headers.front().first, "X-Extra");
}

// `%zz` has no hex digits and `%4` lacks its second one, so both stay as written. `%C3%A9` is
// valid UTF-8 and is kept; a lone `%FF` is not, and becomes the replacement character U+FFFD.
TEST(PercentDecode, DecodesValidEscapesOnly) {
  EXPECT_EQ(percent_decode("/a%2Eb"), "/a.b");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode("/%C3%A9"), "/\xC3\xA9");
  EXPECT_EQ(percent_decode("/%FF"), "/\xEF\xBF\xBD");
}

// Empty and `.` segments vanish, so `a//b/./c/` gives `/a/b/c`, but `..` stays as an ordinary
// segment.
TEST(LookupKey, SegmentsAreJoinedWithoutResolvingParents) {
  EXPECT_EQ(lookup_key(""), "/");
  EXPECT_EQ(lookup_key("a//b/./c/"), "/a/b/c");
  EXPECT_EQ(lookup_key("a\\b"), "/a/b");
  EXPECT_EQ(lookup_key("assets/../prompt.html"), "/assets/../prompt.html");
}

// HTML bytes win over a `.js` name and PNG bytes over `.txt`, yet an `.svg` name wins over HTML
// bytes. Bytes without a signature go by the ending, which is case-sensitive: `a.JS` counts as
// unknown and gets text/html, as does a name with no ending.
TEST(ContentType, SignatureDecidesBeforeTheName) {
  const std::string html = "<!DOCTYPE html><html></html>";
  const std::vector<std::uint8_t> page(html.begin(), html.end());
  EXPECT_EQ(content_type(page, "x.js"), "text/html");
  EXPECT_EQ(content_type(page, "x.svg"), "image/svg+xml");
  const std::vector<std::uint8_t> plain = {'h', 'i'};
  EXPECT_EQ(content_type(plain, "a.json"), "application/json");
  EXPECT_EQ(content_type(plain, "a.JS"), "text/html");
  EXPECT_EQ(content_type(plain, "noending"), "text/html");
  EXPECT_EQ(content_type(plain, "x.ico"), "image/vnd.microsoft.icon");
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  EXPECT_EQ(content_type(png, "a.txt"), "image/png");
}

}  // namespace
}  // namespace quon_desktop_lib::assets
