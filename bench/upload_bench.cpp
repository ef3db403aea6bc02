// Wall time of one `upload_waiting` and one `upload_kept` listing with its JSON text (the lists answer the
// text itself, joined from each folder's entry as last written), over 10, 100, 1,000
// and 5,000 recording folders whose manifests list 120 pieces each (12 piece files in each folder), and
// over 40 folders of ten-hour recordings (3.9 MB manifests). "Repeated" is a call after one with nothing
// changed since: each folder costs a look at its stamps. "First" is a call with no memory of the folders
// (each one read whole), as every call cost before the lists remembered them; "OneChanged" a repeated
// call after one folder's upload state was replaced. Both lists run on the blocking pool; these figures
// are their cost, not a stall of the windows.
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
namespace upload = quon_desktop_lib::upload;

constexpr int kPiecesPerRecording = 120;
// Files in each folder for the kept list's sizes: fewer than the pieces, as the sets are large.
constexpr int kPieceFiles = 12;
// A ten-hour recording's manifest padded to 3.9 MB: about 24,000 pieces of 160 bytes each.
constexpr int kLongPieces = 24'000;

std::string state_text(bool settled, int recording) {
  return std::string(settled ? R"({"outcome":"uploaded",)" : "{") + R"("sent":["1/0","1/1"],"atMs":)" +
         std::to_string(1'767'261'600'000 + recording) + "}";
}

// A data folder whose recordings root holds the recordings, all settled or all waiting.
class Recordings {
 public:
  Recordings(int count, bool settled, int pieces = kPiecesPerRecording) : settled_(settled) {
    std::string pattern = (fs::temp_directory_path() / "quon-upload-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    root_ = folder_ / "recordings";
    for (int i = 0; i < count; ++i) {
      const fs::path folder = root_ / ("2026-01-01_10-00-" + std::to_string(i));
      fs::create_directories(folder);
      auto manifest = quon_recorder::Manifest::create(quon_recorder::Source::MicAndSystem, nullptr,
                                                      1'767'261'600'000 + static_cast<std::uint64_t>(i % 97));
      manifest.recording_id = "0190a000-0000-7000-8000-" + std::to_string(100'000'000'000 + i);
      manifest.device_id = "0190a000-0000-7000-8000-0000000000dd";
      for (int seq = 0; seq < pieces; ++seq) {
        const std::string file = "piece-1-" + std::to_string(seq) + ".qpc";
        if (seq < kPieceFiles) std::ofstream(folder / file, std::ios::binary) << std::string(64, 'p');
        manifest.pieces.push_back(quon_recorder::ManifestPiece{static_cast<std::uint16_t>(seq), file,
                                                               static_cast<std::uint64_t>(seq) * 30'000,
                                                               30'000, 225'000});
      }
      // Not forced to disk: the sets are large, and the listings read them from the page cache either way.
      std::ofstream(folder / "recording.json", std::ios::binary) << quon_base::json::write_pretty(manifest);
      std::ofstream(folder / "upload.json", std::ios::binary) << state_text(settled, i);
    }
  }
  ~Recordings() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& folder() const { return folder_; }
  const fs::path& root() const { return root_; }

  // Replaces the first folder's upload state by a move, as `upload_mark` does.
  void change_one(int round) const {
    const fs::path folder = root_ / "2026-01-01_10-00-0";
    std::ofstream(folder / "upload.json.partial", std::ios::binary) << state_text(settled_, round);
    fs::rename(folder / "upload.json.partial", folder / "upload.json");
  }

 private:
  bool settled_;
  fs::path folder_;
  fs::path root_;
};

enum class Call { First, Repeated, OneChanged };

// The listings answer their JSON text, as the pages get it.
std::string waiting_text(const Recordings& data, upload::ListingMemory& memory) {
  auto waiting = upload::list_waiting(data.root(), std::nullopt, memory);
  if (!waiting) std::abort();
  return std::move(*waiting);
}

std::string kept_text(const quon_platform::FakeShell& shell, upload::ListingMemory& memory) {
  auto kept = upload::list_kept(shell, memory);
  if (!kept) std::abort();
  return std::move(*kept);
}

// The number of entries in a listing's text.
std::size_t entries(const std::string& text) {
  auto parsed = quon_base::json::parse_as<quon_platform::Json>(text);
  return parsed && parsed->is_array() ? parsed->size() : 0;
}

template <typename List>
void run(benchmark::State& state, const Recordings& data, Call call, std::size_t expected, List list) {
  upload::ListingMemory memory;
  // Checked once, outside the timing: a listing with every folder, and the same answer when repeated.
  const std::string first = list(memory);
  if (entries(first) != expected || list(memory) != first) std::abort();
  int round = 0;
  for (auto _ : state) {
    if (call == Call::First) {
      state.PauseTiming();
      memory.waiting.clear();
      memory.kept.clear();
      state.ResumeTiming();
    } else if (call == Call::OneChanged) {
      state.PauseTiming();
      data.change_one(++round);
      state.ResumeTiming();
    }
    const std::string text = list(memory);
    benchmark::DoNotOptimize(text.data());
    if (text.size() < 2) std::abort();
  }
}

void BM_UploadWaiting(benchmark::State& state, Call call, int pieces) {
  const int count = static_cast<int>(state.range(0));
  const Recordings data(count, false, pieces);
  run(state, data, call, static_cast<std::size_t>(count),
      [&](upload::ListingMemory& memory) { return waiting_text(data, memory); });
}

void BM_UploadKept(benchmark::State& state, Call call, int pieces) {
  const int count = static_cast<int>(state.range(0));
  const Recordings data(count, true, pieces);
  const quon_platform::FakeShell shell(data.folder());
  run(state, data, call, static_cast<std::size_t>(count),
      [&](upload::ListingMemory& memory) { return kept_text(shell, memory); });
}

void folder_counts(benchmark::internal::Benchmark* bench) {
  bench->Arg(10)->Arg(100)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void long_recordings(benchmark::internal::Benchmark* bench) {
  bench->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_UploadWaiting, First, Call::First, kPiecesPerRecording)->Apply(folder_counts);
BENCHMARK_CAPTURE(BM_UploadWaiting, Repeated, Call::Repeated, kPiecesPerRecording)->Apply(folder_counts);
BENCHMARK_CAPTURE(BM_UploadWaiting, OneChanged, Call::OneChanged, kPiecesPerRecording)->Apply(folder_counts);
BENCHMARK_CAPTURE(BM_UploadKept, First, Call::First, kPiecesPerRecording)->Apply(folder_counts);
BENCHMARK_CAPTURE(BM_UploadKept, Repeated, Call::Repeated, kPiecesPerRecording)->Apply(folder_counts);
BENCHMARK_CAPTURE(BM_UploadKept, OneChanged, Call::OneChanged, kPiecesPerRecording)->Apply(folder_counts);
BENCHMARK_CAPTURE(BM_UploadWaiting, LongFirst, Call::First, kLongPieces)->Apply(long_recordings);
BENCHMARK_CAPTURE(BM_UploadWaiting, LongRepeated, Call::Repeated, kLongPieces)->Apply(long_recordings);
BENCHMARK_CAPTURE(BM_UploadKept, LongFirst, Call::First, kLongPieces)->Apply(long_recordings);
BENCHMARK_CAPTURE(BM_UploadKept, LongRepeated, Call::Repeated, kLongPieces)->Apply(long_recordings);

}  // namespace
