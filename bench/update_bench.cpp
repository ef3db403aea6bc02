// One update pass over a 100 MiB payload: the manifest and the download from the local update server on
// 127.0.0.1, and the signature check (minisign's prehashed form). `peak_rss_mib` is the process's peak
// resident size beyond what it held before the first pass: about one payload (100 MiB) is the goal.
// `Verify` alone shows how the check compares with the transfer.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "quon_platform/linux_updater.h"
#include "quon_platform/update_signature.h"
#include "quon_platform/updater.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace updater = quon_platform::updater;
using updater::support::KeyPair;
using updater::support::Server;

constexpr std::size_t kPayloadBytes = 100 * 1024 * 1024;

// Linux gives ru_maxrss in KiB, so dividing by 1024 makes MiB. It is a high-water mark that does
// not fall when memory is freed, so a difference of two readings shows only growth above the
// earlier peak.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Builds in dependency order: the payload must be on disk before it is signed, and the server must
// run before the manifest, which holds its base URL.
struct Site {
  fs::path folder;
  KeyPair key;
  std::string signature;
  std::unique_ptr<Server> server;

  Site() {
    std::string pattern = (fs::temp_directory_path() / "quon-update-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    fs::create_directories(folder / "site" / "desktop" / "stable");
    key = KeyPair::make(folder, "release");
    {
      // The inner scope closes the stream, so signing reads a fully flushed file.
      std::ofstream out(folder / "site" / "payload", std::ios::binary);
      std::string block(1024 * 1024, '\0');
      for (std::size_t i = 0; i < kPayloadBytes / block.size(); ++i) {
        // j is a multiple of 4096, so the cast keeps only i: block 3 gets the byte 3 at offsets 0,
        // 4096, 8192 and so on.
        for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
        out << block;
      }
    }
    signature = key.sign(folder / "site" / "payload", "version:0.3.0");
    server = std::make_unique<Server>(folder / "site");
    std::ofstream(folder / "site" / "desktop" / "stable" / "linux-x86_64.json")
        << R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" << server->base()
        << R"(/payload","signature":")" << signature << R"("}}})";
  }
  ~Site() {
    // Stopped first, so that nothing is being served from the folder while it is removed.
    server.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

void Pass(benchmark::State& state) {
  Site site;
  const double before = peak_rss_mib();
  // The version here must stay below the manifest's 0.3.0, or the check finds no update and the
  // pass aborts.
  updater::Settings settings{site.key.pubkey,
                             "0.2.0",
                             {site.server->base() + "/desktop/stable/{{target}}-{{arch}}.json"},
                             std::chrono::seconds(30)};
  for (auto _ : state) {
    auto made = updater::make_linux_updater(settings, {});
    auto found = (*made)->check();
    if (!found || !*found) std::abort();
    auto bytes = (*made)->download(**found);
    if (!bytes || bytes->size() != kPayloadBytes) std::abort();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.counters["peak_rss_mib"] = peak_rss_mib() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}
// A fixed count spares the library's trial runs, each of which would build the site again.
BENCHMARK(Pass)->Unit(benchmark::kMillisecond)->Iterations(3);

void Verify(benchmark::State& state) {
  Site site;
  // Read before the loop, so the timing covers the check alone.
  std::ifstream in(site.folder / "site" / "payload", std::ios::binary);
  std::vector<std::uint8_t> payload(kPayloadBytes);
  in.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  for (auto _ : state) {
    if (!updater::verify(site.key.pubkey, site.signature, payload, "0.3.0")) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}
BENCHMARK(Verify)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
