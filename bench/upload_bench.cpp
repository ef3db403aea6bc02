// Wall time of one `upload_waiting` and one `upload_kept` answer over 1,000 recording folders whose
// manifests list 120 pieces each (the walk, the manifest and state reads, the sort and the JSON text).
// `upload_waiting` runs on the main thread, so its figure is how long the windows stall per call;
// `upload_kept` runs on the blocking pool.
#include <quon_base/json.h>
#include <quon_desktop_lib/upload.h>
#include <quon_platform/fake/shell.h>
#include <quon_recorder/manifest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

constexpr int kRecordings = 1'000;
constexpr int kPiecesPerRecording = 120;

// A data folder whose recordings root holds the recordings, all settled or all waiting.
class Recordings {
 public:
  explicit Recordings(bool settled) {
    std::string pattern = (fs::temp_directory_path() / "quon-upload-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    root_ = folder_ / "recordings";
    for (int i = 0; i < kRecordings; ++i) {
      const fs::path folder = root_ / ("2026-01-01_10-00-" + std::to_string(i));
      fs::create_directories(folder);
      auto manifest = quon_recorder::Manifest::create(quon_recorder::Source::MicAndSystem, nullptr,
                                                      1'767'261'600'000 + static_cast<std::uint64_t>(i % 97));
      manifest.recording_id = "0190a000-0000-7000-8000-" + std::to_string(100'000'000'000 + i);
      manifest.device_id = "0190a000-0000-7000-8000-0000000000dd";
      for (int seq = 0; seq < kPiecesPerRecording; ++seq) {
        const std::string file = "piece-1-" + std::to_string(seq) + ".qpc";
        std::ofstream(folder / file, std::ios::binary) << std::string(64, 'p');
        manifest.pieces.push_back(quon_recorder::ManifestPiece{static_cast<std::uint16_t>(seq), file,
                                                               static_cast<std::uint64_t>(seq) * 30'000,
                                                               30'000, 225'000});
      }
      if (!manifest.save(folder)) std::abort();
      std::ofstream(folder / "upload.json", std::ios::binary)
          << (settled ? R"({"outcome":"uploaded","sent":["1/0","1/1"],"atMs":1767261600000})"
                      : R"({"sent":["1/0","1/1"],"atMs":1767261600000})");
    }
  }
  ~Recordings() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& folder() const { return folder_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path folder_;
  fs::path root_;
};

void BM_UploadWaiting(benchmark::State& state) {
  const Recordings data(false);
  for (auto _ : state) {
    auto waiting = quon_desktop_lib::upload::list_waiting(data.root(), std::nullopt);
    if (!waiting || waiting->size() != kRecordings) std::abort();
    benchmark::DoNotOptimize(quon_base::json::write_compact(quon_base::json::to_json(*waiting)));
  }
}
BENCHMARK(BM_UploadWaiting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadKept(benchmark::State& state) {
  const Recordings data(true);
  const quon_platform::FakeShell shell(data.folder());
  for (auto _ : state) {
    auto kept = quon_desktop_lib::upload::list_kept(shell);
    if (!kept || kept->size() != kRecordings) std::abort();
    benchmark::DoNotOptimize(quon_base::json::write_compact(quon_base::json::to_json(*kept)));
  }
}
BENCHMARK(BM_UploadKept)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
