#include "quon_desktop_lib/recording.h"

#include "quon_desktop_lib/permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <quon_base/base64.h>
#include <quon_base/files.h>
#include <quon_base/log.h>
#include <quon_base/system.h>
#include <quon_base/text.h>
#include <quon_base/thread.h>
#include <quon_recorder/error_codes.h>
#include <quon_recorder/piece_writer.h>
#include <quon_recorder/salvage.h>
#include <quon_seal/ids.h>
#include <quon_seal/keys.h>

namespace quon_desktop_lib::recording {

namespace {

constexpr std::string_view kTarget = "quon_desktop_lib::recording";
constexpr std::uint32_t kSampleRate = 48'000;
constexpr std::size_t kChunkFrames = 4'800;
// Suffixes tried when a folder of the same second already exists.
constexpr int kMaxFolderSuffix = 1'000;

// Creates a new recording folder directly inside `root`: `name`, or on a clash "name-2", "name-3", ...
// An existing folder is never reused, so an earlier recording is never overwritten.
std::expected<std::filesystem::path, std::string> create_recording_folder(const std::filesystem::path& root,
                                                                          const std::string& name) {
  if (auto created = quon_base::files::create_folders(root, 0700); !created)
    return std::unexpected(created.error().text());
  for (int n = 1; n <= kMaxFolderSuffix; ++n) {
    std::filesystem::path folder = root / (n == 1 ? name : fmt::format("{}-{}", name, n));
    // A recording is private to the user, like the key that opens it.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return std::unexpected(quon_base::os_error_text(errno));
  }
  return std::unexpected(quon_base::os_error_text(EEXIST));
}

// Whether both paths name one folder, compared canonically (absolute, links resolved).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  const std::filesystem::path canonical_a = std::filesystem::canonical(a, error);
  if (error) return false;
  const std::filesystem::path canonical_b = std::filesystem::canonical(b, error);
  return !error && canonical_a == canonical_b;
}

void emit_logged(quon_platform::Shell& shell, std::string_view event, const quon_platform::Json& payload) {
  auto sent = shell.emit(event, payload);
  if (!sent) quon_base::log::warn(kTarget, "recorder_event_not_sent", {{"error", sent.error()}});
}

// Waits, on the blocking pool, for the piece writer of the recording that just stopped. Its recorder is
// gone, so no sending end of the writer's channel is left and the thread is ending.
asio::awaitable<void> join_writer(Recordings& recordings) {
  if (!recordings.writer.joinable()) co_return;
  auto join = [thread = std::move(recordings.writer)]() mutable { thread.join(); };
  co_await quon_base::runtime::spawn_blocking(recordings.parts.blocking, std::move(join));
}

// Salvages one folder no writer owns and logs what became of its pieces; answers the pieces listed.
std::vector<quon_recorder::ManifestPiece> salvage_logged(const SalvageProgress& salvage,
                                                         const std::filesystem::path& dir,
                                                         const quon_seal::SecretKey& device_key,
                                                         bool unfinished_only) {
  quon_recorder::salvage::Report report = salvage.salvage_folder(dir, device_key, unfinished_only);
  for (const quon_recorder::ManifestPiece& piece : report.listed) {
    quon_base::log::info(
        kTarget, "recording_piece_salvaged",
        {{"dir", dir.string()}, {"file", piece.file}, {"duration_ms", std::to_string(piece.duration_ms)}});
  }
  for (const quon_recorder::salvage::LeftAlone& left : report.left) {
    quon_base::log::warn(kTarget, "recording_piece_not_salvaged",
                         {{"dir", dir.string()}, {"file", left.file}, {"reason", left.reason}});
  }
  if (report.error)
    quon_base::log::warn(kTarget, "recording_not_salvaged",
                         {{"dir", dir.string()}, {"error", *report.error}});
  return std::move(report.listed);
}

// A run whose writer failed (a full disk) stopped inside a piece: salvaged as a crash would be, now that
// the writer is gone, and added to the stop's pieces.
void salvage_failed_run(quon_platform::Shell& shell, Stopped& stopped) {
  if (!stopped.error || !stopped.error->starts_with(quon_recorder::error_codes::kWritingPieceFailed)) return;
  auto identity = device::identity(shell);
  if (!identity) {
    quon_base::log::warn(kTarget, "recording_not_salvaged",
                         {{"dir", stopped.dir}, {"error", identity.error()}});
    return;
  }
  const quon_seal::SecretKey device_key((*identity)->key);
  for (quon_recorder::ManifestPiece& piece :
       salvage_logged(*shell.state<Recordings>().salvage, stopped.dir, device_key, false)) {
    stopped.pieces.push_back(quon_recorder::Piece{
        .index = std::uint32_t{piece.seq} + 1,
        .seq = piece.seq,
        .path = (std::filesystem::path(stopped.dir) / piece.file).string(),
        .start_ms = piece.start_ms,
        .duration_ms = piece.duration_ms,
        .bytes = piece.bytes,
    });
    stopped.duration_ms += piece.duration_ms;
    emit_logged(shell, "recorder:piece", quon_base::json::to_json(stopped.pieces.back()));
  }
}

}  // namespace

namespace {

// The names of the folders directly inside the root (links left out), or none when there is no root yet.
std::vector<std::string> folder_names(const std::filesystem::path& root) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return names;  // no recordings yet
  for (const std::filesystem::directory_entry& entry : entries) {
    std::error_code kind_error;
    if (entry.is_symlink(kind_error) || !entry.is_directory(kind_error)) continue;
    names.push_back(entry.path().filename().string());
  }
  return names;
}

void looked_at(SalvageProgress& progress, const std::string& name) {
  std::lock_guard lock(progress.mutex);
  progress.pending.erase(name);
}

// Salvages the unfinished ones among `names`. First every finished (or unreadable) folder is let go, which
// costs a manifest read each; then the unfinished ones are salvaged one by one.
void salvage_named(quon_platform::Shell& shell, const std::filesystem::path& root,
                   const std::vector<std::string>& names, SalvageProgress& progress) {
  std::vector<std::string> unfinished;
  for (const std::string& name : names) {
    auto manifest = quon_recorder::Manifest::load(root / name);
    if (manifest && !manifest->finished_at_ms && manifest->local_key) {
      unfinished.push_back(name);
    } else {
      looked_at(progress, name);
    }
  }
  std::optional<quon_seal::SecretKey> device_key;
  for (const std::string& name : unfinished) {
    if (!device_key) {
      auto identity = device::identity(shell);
      if (!identity) {
        quon_base::log::warn(kTarget, "recording_not_salvaged",
                             {{"dir", (root / name).string()}, {"error", identity.error()}});
        break;
      }
      device_key.emplace((*identity)->key);
    }
    (void)salvage_logged(progress, root / name, *device_key, true);
    looked_at(progress, name);
  }
  std::lock_guard lock(progress.mutex);
  progress.pending.clear();
  progress.finished = true;
  progress.settled.notify_all();
}

}  // namespace

void salvage_unfinished(quon_platform::Shell& shell) {
  auto root = recordings_root(shell);
  if (!root) return;
  Recordings* recordings = shell.try_state<Recordings>();
  SalvageProgress own;
  SalvageProgress& progress = recordings != nullptr ? *recordings->salvage : own;
  {
    std::lock_guard lock(progress.mutex);
    progress.finished = false;
  }
  salvage_named(shell, *root, folder_names(*root), progress);
}

void start_salvage(quon_platform::Shell& shell) {
  auto root = recordings_root(shell);
  if (!root) return;
  Recordings* recordings = shell.try_state<Recordings>();
  if (recordings == nullptr) {
    // No recording can start and there is no pool to run on: salvaged here and now.
    salvage_unfinished(shell);
    return;
  }
  std::vector<std::string> names = folder_names(*root);
  if (names.empty()) return;
  std::shared_ptr<SalvageProgress> progress = recordings->salvage;
  {
    std::lock_guard lock(progress->mutex);
    progress->pending.insert(names.begin(), names.end());
    progress->finished = false;
  }
  quon_base::runtime::post_blocking(
      recordings->parts.blocking, [&shell, root = *root, names = std::move(names), progress]() {
        try {
          salvage_named(shell, root, names, *progress);
        } catch (const std::exception& failure) {
          quon_base::log::warn(kTarget, "recording_not_salvaged",
                               {{"dir", root.string()}, {"error", failure.what()}});
          std::lock_guard lock(progress->mutex);
          progress->pending.clear();
          progress->finished = true;
          progress->settled.notify_all();
        }
      });
}

std::set<std::string> salvage_pending(const quon_platform::Shell& shell) {
  const Recordings* recordings = shell.try_state<Recordings>();
  if (recordings == nullptr) return {};
  const SalvageProgress& progress = *recordings->salvage;
  std::lock_guard lock(progress.mutex);
  return progress.pending;
}

bool wait_for_salvage(const quon_platform::Shell& shell, std::chrono::milliseconds limit) {
  const Recordings* recordings = shell.try_state<Recordings>();
  if (recordings == nullptr) return true;
  SalvageProgress& progress = *recordings->salvage;
  std::unique_lock lock(progress.mutex);
  return progress.settled.wait_for(lock, limit, [&] { return progress.finished; });
}

std::string local_time_folder_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text, length);
}

Recordings::Recordings(RecordingParts parts_in) : parts(std::move(parts_in)) {
  if (!parts.folder_name) parts.folder_name = local_time_folder_name;
}

Recordings::~Recordings() {
  {
    std::lock_guard guard(awake_mutex);
    awake::release(awake);
  }
  // A recording that was never stopped still feeds its writer, which cannot be waited for here.
  if (writer.joinable()) {
    quon_base::log::warn(kTarget, "piece_writer_left_running",
                         {{"reason", "the recording was never stopped"}});
    writer.detach();
  }
}

std::optional<Started> Recordings::status() const {
  std::lock_guard guard(status_mutex);
  return status_record;
}

namespace {

// Publishes the running recording's status (none: no recording runs): keep-awake follows it under its own
// lock, then the status is stored under the status lock, one lock at a time.
void set_status(Recordings& recordings, std::optional<Started> status) {
  {
    std::lock_guard guard(recordings.awake_mutex);
    awake::set_live(recordings.awake, status.has_value(), recordings.parts.inhibitor);
  }
  std::lock_guard guard(recordings.status_mutex);
  recordings.status_record = std::move(status);
}

}  // namespace

std::expected<std::filesystem::path, std::string> recordings_root(const quon_platform::Shell& shell) {
  auto data = shell.data_folder();
  if (!data) return std::unexpected(data.error());
  return *data / "recordings";
}

std::expected<std::filesystem::path, std::string> recording_folder(const quon_platform::Shell& shell,
                                                                   std::string_view dir) {
  auto root = recordings_root(shell);
  if (!root) return std::unexpected(root.error());
  std::error_code error;
  const std::filesystem::path canonical_root = std::filesystem::canonical(*root, error);
  if (error) return std::unexpected(quon_base::os_error_text(error.value()));
  std::filesystem::path folder = std::filesystem::canonical(std::filesystem::path(dir), error);
  if (error) return std::unexpected(quon_base::os_error_text(error.value()));
  if (folder.has_parent_path() && folder.parent_path() == canonical_root && folder != canonical_root)
    return folder;
  return std::unexpected(std::string("Not a recording folder."));
}

// ---- Events ----

quon_recorder::EventSink make_event_sink(std::shared_ptr<SinkState> state) {
  return [state = std::move(state)](quon_recorder::Event event) { forward_event(*state, std::move(event)); };
}

std::expected<void, std::string> emit_status(quon_platform::Shell& shell, const quon_recorder::Event& event) {
  return shell.emit("recorder:status", quon_base::json::to_json(event));
}

namespace {

// A channel's failure is logged when it starts and when the channel works again, however often the
// capture retries in between.
void log_channel_state(SinkState& sink, const quon_recorder::Event& event) {
  if (const auto* failed = std::get_if<quon_recorder::ChannelFailed>(&event)) {
    bool first = false;
    {
      std::lock_guard guard(sink.mutex);
      first = sink.failing.insert(failed->channel).second;
    }
    if (first) {
      quon_base::log::warn(
          kTarget, "recording_channel_failed",
          {{"channel", std::string(quon_recorder::debug_text(failed->channel))}, {"error", failed->error}});
    }
  } else if (const auto* ready = std::get_if<quon_recorder::ChannelReady>(&event)) {
    bool was_failing = false;
    {
      std::lock_guard guard(sink.mutex);
      was_failing = sink.failing.erase(ready->channel) > 0;
    }
    if (was_failing) {
      quon_base::log::info(kTarget, "recording_channel_back",
                           {{"channel", std::string(quon_recorder::debug_text(ready->channel))}});
    }
  }
}

}  // namespace

void forward_event(SinkState& sink, quon_recorder::Event event) {
  quon_platform::Shell& shell = *sink.shell;
  if (auto* level = std::get_if<quon_recorder::Level>(&event)) {
    std::vector<quon_recorder::Channel> silent;
    {
      std::lock_guard guard(sink.mutex);
      if (level->mic > 0) sink.mic_heard = true;
      if (level->system && *level->system > 0) sink.system_heard = true;
      if (level->elapsed_ms >= 10'000 && !sink.check_done) {
        sink.check_done = true;
        if (!sink.mic_heard) silent.push_back(quon_recorder::Channel::Mic);
        if (level->system && !sink.system_heard) silent.push_back(quon_recorder::Channel::System);
      }
    }
    for (quon_recorder::Channel side : silent) {
      quon_base::log::warn(kTarget, "recording_side_silent",
                           {{"channel", std::string(quon_recorder::debug_text(side))}});
      // Its own warning above already tells of the silence: a refused event passes with a debug line.
      if (auto sent = shell.emit("recorder:silent",
                                 quon_platform::Json(std::string(quon_recorder::to_json_text(side))));
          !sent) {
        quon_base::log::debug(kTarget, "recorder_event_not_sent", {{"error", sent.error()}});
      }
      if (side == quon_recorder::Channel::Mic && sink.surroundings)
        sink.surroundings->show_silent_card(shell);
    }
    quon_platform::Json payload = quon_platform::Json::object();
    payload["elapsedMs"] = level->elapsed_ms;
    payload["mic"] = quon_base::json::to_json(level->mic);
    payload["system"] = quon_base::json::to_json(level->system);
    emit_logged(shell, "recorder:level", payload);
  } else if (auto* piece = std::get_if<quon_recorder::Piece>(&event)) {
    emit_logged(shell, "recorder:piece", quon_base::json::to_json(*piece));
  } else if (auto* audio = std::get_if<quon_recorder::PreviewAudio>(&event)) {
    emit_logged(shell, "recorder:audio", quon_platform::Json(audio->pcm));
  } else {
    if (std::holds_alternative<quon_recorder::Ended>(event)) spawn_watch_end(shell, sink.executor, sink.dir);
    log_channel_state(sink, event);
    auto sent = emit_status(shell, event);
    if (!sent) quon_base::log::warn(kTarget, "recorder_event_not_sent", {{"error", sent.error()}});
  }
}

void spawn_watch_end(quon_platform::Shell& shell, quon_base::runtime::Executor executor,
                     std::filesystem::path dir) {
  quon_base::runtime::spawn(
      executor,
      [](quon_platform::Shell& task_shell, std::filesystem::path ended) -> asio::awaitable<void> {
        // A stop that came first leaves nothing to do here.
        auto stopped = co_await stop(task_shell, std::move(ended));
        if (!stopped)
          quon_base::log::debug(kTarget, "ended_recording_not_stopped", {{"error", stopped.error()}});
      }(shell, std::move(dir)),
      "recording-watch-end");
}

// ---- Start ----

namespace {

// A recording whose task ended by itself and whose stop has not run yet is finished quietly. The recording
// is over whether or not the new start succeeds, so its status, keep-awake and meeting go as a stop's
// would; only the stop's events are left out.
asio::awaitable<void> finish_ended_quietly(quon_platform::Shell& shell, Recordings& recordings) {
  {
    quon_recorder::Recorder old = std::move(*recordings.active);
    recordings.active.reset();
    const Stopped ended = co_await old.stop();
    // A quiet finish: no event, and no word of its failure but one debug line for whoever looks.
    if (ended.error) quon_base::log::debug(kTarget, "ended_recording_failed", {{"error", *ended.error}});
  }
  co_await join_writer(recordings);
  set_status(recordings, std::nullopt);
  if (recordings.parts.surroundings) recordings.parts.surroundings->clear_meeting(shell);
}

// The recording's keys: those of the recording it continues (`into`), or a new id and key; the recording
// key is wrapped with the device's own key for the manifest.
std::expected<quon_recorder::SealParams, std::string> recording_keys(const device::DeviceIdentity& identity,
                                                                     const std::optional<Into>& into) {
  quon_recorder::SealParams seal;
  if (into) {
    auto id = quon_seal::parse_id(into->recording_id);
    if (!id) return std::unexpected("The recording's id is not a UUID.");
    auto key = quon_base::base64::decode(into->key);
    if (!key || key->size() != quon_seal::kKeyBytes) {
      return std::unexpected("The recording's key must be 32 bytes, base64.");
    }
    seal.recording_id = *id;
    seal.recording_key = quon_seal::SecretKey(std::span<const std::uint8_t, 32>(key->data(), 32));
    std::fill(key->begin(), key->end(), std::uint8_t{0});
    seal.run = into->run;
  } else {
    seal.recording_id = quon_seal::new_recording_id();
    auto key = quon_seal::new_recording_key();
    if (!key) return std::unexpected(quon_seal::to_string(key.error()));
    seal.recording_key = *key;
    seal.run = 0;
  }
  seal.device_id = identity.id;
  const quon_seal::SecretKey device_key(identity.key);
  auto wrapped = quon_seal::wrap_local_key(seal.recording_key, device_key, seal.recording_id);
  if (!wrapped) return std::unexpected(quon_seal::to_string(wrapped.error()));
  seal.wrapped_key = *wrapped;
  return seal;
}

// The failure of a step that may leave a folder behind, as the start answers it.
std::unexpected<std::string> start_failed(quon_platform::Shell& shell, std::string message) {
  // E_ACCESSDENIED is how a Windows capture layer reports a refused microphone. PulseAudio's errors never
  // carry it, but this code is platform-free and sits above either layer, so the mapping stays.
  if (quon_base::lower_ascii(message).find("0x80070005") != std::string::npos) {
    permissions::open_microphone_settings(shell);
    return std::unexpected(std::string(quon_recorder::error_codes::kMicBlocked));
  }
  return std::unexpected(std::move(message));
}

// Creates the recording's folder and saves its first manifest there; answers the folder.
std::expected<std::filesystem::path, std::string> create_folder_with_manifest(
    const std::filesystem::path& root, const std::string& folder_name, Source source,
    const quon_recorder::SealParams& seal) {
  auto folder = create_recording_folder(root, folder_name);
  if (!folder) return std::unexpected(folder.error());
  quon_recorder::Manifest manifest = quon_recorder::Manifest::create(source, &seal, quon_recorder::now_ms());
  if (auto saved = manifest.save(*folder); !saved) return std::unexpected(saved.error().text);
  return *folder;
}

// The silent playback that keeps the system's output flowing while it is recorded; none for a microphone
// recording, and none (logged) when it does not start.
quon_recorder::PlaybackKeeper start_silent_playback(const RecordingParts& parts, Source source) {
  if (source != Source::MicAndSystem) return {};
  auto started = parts.capture->start_silent_playback();
  if (!started) {
    quon_base::log::warn(kTarget, "silent_playback_not_started", {{"error", started.error()}});
    return {};
  }
  return std::move(*started);
}

// Opens the capture on the blocking pool: the microphone may take seconds to open, and that wait stays off
// the threads that serve other tasks. (The job answers through an optional because the blocking pool's
// result must be default-constructible.)
asio::awaitable<std::expected<quon_audio::CaptureHandle, quon_audio::CaptureError>> open_capture(
    const RecordingParts& parts, Source source, const std::optional<std::string>& device) {
  quon_audio::CaptureConfig capture_config;
  capture_config.device = device;
  capture_config.chunk_frames = kChunkFrames;
  capture_config.sample_rate = kSampleRate;
  capture_config.echo_cancellation = false;
  auto open = [opener = parts.capture, source, capture_config]() {
    return std::optional(opener->open(source, capture_config));
  };
  std::optional<std::expected<quon_audio::CaptureHandle, quon_audio::CaptureError>> capture =
      co_await quon_base::runtime::spawn_blocking(parts.blocking, std::move(open));
  co_return std::move(*capture);
}

// The ends of the piece writer's channels the recorder task keeps.
struct WriterEnds {
  quon_base::channel::Sender<quon_recorder::WriterMessage> messages;
  quon_base::channel::OneshotReceiver<quon_recorder::WriterOutcome> outcome;
};

// Starts the piece writer's thread (kept in `recordings.writer`) for the recording in `dir`.
std::expected<WriterEnds, std::string> start_piece_writer(Recordings& recordings,
                                                          const quon_recorder::SealParams& seal,
                                                          const std::filesystem::path& dir, Source source,
                                                          std::uint16_t channels,
                                                          quon_recorder::EventSink sink) {
  auto [writer_tx, writer_rx] = quon_base::channel::unbounded<quon_recorder::WriterMessage>();
  auto [outcome_tx, outcome_rx] = quon_base::channel::oneshot<quon_recorder::WriterOutcome>();
  quon_recorder::PieceWriter writer{seal,
                                    dir,
                                    quon_recorder::Manifest::create(source, &seal, quon_recorder::now_ms()),
                                    kSampleRate,
                                    channels,
                                    std::uint64_t{kPieceSeconds} * kSampleRate,
                                    std::move(sink),
                                    std::move(writer_rx),
                                    std::move(outcome_tx)};
  auto thread = quon_base::thread::spawn("quon-piece-writer", [writer = std::move(writer)]() mutable {
    quon_recorder::piece_writer(std::move(writer));
  });
  if (!thread) return std::unexpected(thread.error());
  recordings.writer = std::move(*thread);
  return WriterEnds{std::move(writer_tx), std::move(outcome_rx)};
}

// The status record of the recording that just started.
Started started_record(const quon_recorder::SealParams& seal, const std::optional<Into>& into,
                       const std::filesystem::path& dir, Source source, std::uint16_t channels,
                       Origin origin) {
  Started started;
  started.recording_id = quon_seal::format_id(seal.recording_id);
  started.run = seal.run;
  started.continued = into.has_value();
  started.from_ms = into ? into->from_ms : 0;
  if (into) started.title = into->title;
  started.dir = dir.string();
  started.source = source;
  started.sample_rate = kSampleRate;
  started.channels = channels;
  started.piece_seconds = kPieceSeconds;
  started.started_at_ms = quon_recorder::now_ms();
  started.origin = std::move(origin);
  started.paused = false;
  return started;
}

// Tells of the start: the log, the page's event, the island and the tray.
void announce_started(quon_platform::Shell& shell, const RecordingParts& parts, const Started& started) {
  quon_base::log::info(kTarget, "recording_started",
                       {{"dir", started.dir}, {"origin", quon_recorder::debug_text(started.origin)}});
  emit_logged(shell, "recorder:started", quon_base::json::to_json(started));
  if (parts.surroundings) {
    parts.surroundings->show_island(shell);
    parts.surroundings->refresh_tray(shell);
  }
}

}  // namespace

asio::awaitable<std::expected<Started, std::string>> start(quon_platform::Shell& shell, Source source,
                                                           std::optional<std::string> device,
                                                           std::optional<Into> into, Origin origin) {
  Recordings& recordings = shell.state<Recordings>();
  const RecordingParts& parts = recordings.parts;
  auto guard = co_await recordings.active_lock.lock();

  if (recordings.active && !recordings.active->finished()) co_return std::unexpected("Already recording.");
  if (parts.registry && permissions::microphone_denied(*parts.registry)) {
    permissions::open_microphone_settings(shell);
    co_return std::unexpected(std::string(quon_recorder::error_codes::kMicBlocked));
  }
  if (recordings.active) co_await finish_ended_quietly(shell, recordings);

  auto root = recordings_root(shell);
  if (!root) co_return std::unexpected(root.error());
  const std::string folder_name = parts.folder_name();

  quon_recorder::RecorderConfig config;
  if (device && !device->empty()) config.device = device;
  config.sample_rate = kSampleRate;
  config.piece_seconds = kPieceSeconds;
  config.source = source;

  auto identity = device::identity(shell);
  if (!identity) co_return std::unexpected(identity.error());
  auto seal = recording_keys(**identity, into);
  if (!seal) co_return std::unexpected(seal.error());
  config.seal = *seal;
  config.preview = true;
  const std::uint16_t channels = source == Source::Mic ? 1 : 2;

  if (config.sample_rate != 48'000) co_return start_failed(shell, "pieces are Opus: capture at 48 kHz");
  if (config.piece_seconds == 0) co_return start_failed(shell, "pieces must be at least a second long");

  auto folder = create_folder_with_manifest(*root, folder_name, source, *seal);
  if (!folder) co_return start_failed(shell, folder.error());
  config.dir = *folder;

  quon_recorder::PlaybackKeeper playback = start_silent_playback(parts, source);
  auto capture = co_await open_capture(parts, source, config.device);
  if (!capture) co_return start_failed(shell, capture.error().fmt());

  auto sink_state = std::make_shared<SinkState>();
  sink_state->shell = &shell;
  sink_state->dir = config.dir;
  sink_state->executor = parts.executor;
  sink_state->surroundings = parts.surroundings;
  quon_recorder::EventSink sink = make_event_sink(sink_state);

  auto writer = start_piece_writer(recordings, *seal, config.dir, source, channels, sink);
  if (!writer) co_return start_failed(shell, writer.error());

  quon_recorder::PauseSwitch paused = std::make_shared<std::atomic<bool>>(false);
  auto keys = std::make_shared<quon_recorder::KeySlot>();
  keys->sender = writer->messages;
  recordings.active = quon_recorder::spawn_recorder_task(
      parts.executor,
      quon_recorder::RecorderInputs{config, std::move(*capture), std::move(writer->messages),
                                    std::move(writer->outcome), quon_base::sync::CancellationToken(), paused,
                                    sink, std::move(playback), std::move(keys)});

  Started started = started_record(*seal, into, config.dir, source, channels, std::move(origin));
  set_status(recordings, started);
  guard.unlock();

  announce_started(shell, parts, started);
  co_return started;
}

// ---- Stop ----

asio::awaitable<std::expected<Stopped, std::string>> stop(quon_platform::Shell& shell,
                                                          std::optional<std::filesystem::path> dir) {
  Recordings& recordings = shell.state<Recordings>();
  auto guard = co_await recordings.active_lock.lock();
  if (dir && (!recordings.active || recordings.active->dir != *dir)) {
    co_return std::unexpected("That recording already stopped.");
  }
  if (!recordings.active) co_return std::unexpected("Not recording.");
  Stopped stopped;
  {
    quon_recorder::Recorder recorder = std::move(*recordings.active);
    recordings.active.reset();
    stopped = co_await recorder.stop();
  }
  co_await join_writer(recordings);
  if (stopped.error) {
    auto salvage = [&shell, &stopped]() {
      salvage_failed_run(shell, stopped);
      return true;
    };
    (void)co_await quon_base::runtime::spawn_blocking(recordings.parts.blocking, std::move(salvage));
  }
  set_status(recordings, std::nullopt);
  if (recordings.parts.surroundings) recordings.parts.surroundings->clear_meeting(shell);
  guard.unlock();

  quon_base::log::info(kTarget, "recording_stopped",
                       {{"duration_ms", std::to_string(stopped.duration_ms)},
                        {"pieces", std::to_string(stopped.pieces.size())}});
  emit_logged(shell, "recorder:stopped", quon_base::json::to_json(stopped));
  if (recordings.parts.surroundings) {
    recordings.parts.surroundings->hide_island(shell);
    recordings.parts.surroundings->refresh_tray(shell);
  }
  co_return stopped;
}

// ---- Pause ----

asio::awaitable<std::expected<Started, std::string>> pause(quon_platform::Shell& shell, bool paused) {
  Recordings& recordings = shell.state<Recordings>();
  auto guard = co_await recordings.active_lock.lock();
  if (!recordings.active || recordings.active->finished()) co_return std::unexpected("Not recording.");
  recordings.active->paused->store(paused);
  Started started;
  {
    std::lock_guard status_guard(recordings.status_mutex);
    if (!recordings.status_record) co_return std::unexpected("Not recording.");
    recordings.status_record->paused = paused;
    started = *recordings.status_record;
  }
  guard.unlock();
  emit_logged(shell, "recorder:paused", quon_platform::Json(paused));
  if (recordings.parts.surroundings) recordings.parts.surroundings->refresh_tray(shell);
  co_return started;
}

// ---- Sealed key of the running recording ----

asio::awaitable<std::expected<KeepKey, std::string>> keep_sealed_key(quon_platform::Shell& shell,
                                                                     std::filesystem::path dir,
                                                                     quon_recorder::SealedKey key) {
  Recordings& recordings = shell.state<Recordings>();
  auto guard = co_await recordings.active_lock.lock();
  // Under the lock no start can be creating that folder: an existing folder is never recorded into again.
  if (!recordings.active || !same_folder(recordings.active->dir, dir)) co_return KeepKey::NotRecording;
  quon_recorder::Recorder& recorder = *recordings.active;
  auto sender = recorder.keys ? recorder.keys->get() : std::nullopt;
  if (sender) {
    auto [reply_tx, reply_rx] = quon_base::channel::oneshot<std::optional<std::string>>();
    const bool sent =
        sender->try_send(quon_recorder::KeepSealedKey{std::move(key), std::move(reply_tx)}).has_value();
    sender.reset();  // the writer's channel closes with the task's own end alone
    if (sent) {
      auto reply = co_await reply_rx.receive();
      if (reply) {
        if (*reply) co_return std::unexpected(**reply);
        co_return KeepKey::Kept;
      }
    }
  }
  // The writer has stopped taking messages: it is closing its last piece and saving its record for the
  // last time. The task finishes only after that.
  co_await recorder.task.join();
  co_return KeepKey::NotRecording;
}

}  // namespace quon_desktop_lib::recording
