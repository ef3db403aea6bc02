// The recording module: the one running recording (`Recordings`), its start, stop and pause, the recorder's
// events to the pages, and the recordings root.
//
// `Recordings` has three parts, each behind its own lock: `active` (the running `Recorder`, behind an
// asynchronous mutex held across the waits of a start, a pause or a stop), the status (the `Started` of the
// running recording, behind an ordinary mutex, read without waiting) and the keep-awake holder. Lock order:
// `active`, then the keep-awake holder, then the status, each ordinary lock only for its update.
//
// Subsystems the recording calls into but that live elsewhere (the island, the tray, the meeting state, the
// prompt's card, the capture itself) are reached through the narrow interfaces below, handed over when
// `Recordings` is registered.
#pragma once

#include "quon_desktop_lib/awake.h"
#include "quon_desktop_lib/device.h"

#include <quon_audio/audio.h>
#include <quon_base/json.h>
#include <quon_base/runtime.h>
#include <quon_base/sync.h>
#include <quon_platform/keep_awake.h>
#include <quon_platform/registry.h>
#include <quon_platform/shell.h>
#include <quon_recorder/manifest.h>
#include <quon_recorder/recorder.h>
#include <quon_recorder/records.h>
#include <quon_recorder/salvage.h>
#include <quon_seal/keys.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace quon_desktop_lib::recording {

using quon_recorder::Origin;
using quon_recorder::Source;
using quon_recorder::Started;
using quon_recorder::Stopped;

// The length of every piece but a run's last.
inline constexpr std::uint32_t kPieceSeconds = 30;

// What the recording asks of the windows and the meeting state.
class Surroundings {
 public:
  virtual ~Surroundings() = default;
  // Clears the island's hide-pending flag and posts its showing to the main thread.
  virtual void show_island(quon_platform::Shell& shell) = 0;
  // Sends "island:hide" and starts the island's delayed hide.
  virtual void hide_island(quon_platform::Shell& shell) = 0;
  virtual void refresh_tray(quon_platform::Shell& shell) = 0;
  // Empties the meeting recording's application list and cancels a pending meeting-end check.
  virtual void clear_meeting(quon_platform::Shell& shell) = 0;
  // Shows the prompt's "silent" card for the microphone.
  virtual void show_silent_card(quon_platform::Shell& shell) = 0;
};

// How the recording opens its audio.
class CaptureOpener {
 public:
  virtual ~CaptureOpener() = default;
  // Starts the silent playback of a "mic_and_system" recording; dropping the answer ends it.
  virtual std::expected<quon_recorder::PlaybackKeeper, std::string> start_silent_playback() = 0;
  // The joint capture for "mic_and_system", the microphone alone for "mic". May block up to 5 s, so the start
  // calls it on the pool for blocking work.
  virtual std::expected<quon_audio::CaptureHandle, quon_audio::CaptureError> open(
      Source source, const quon_audio::CaptureConfig& config) = 0;
};

// What the recording runs on and reaches, handed over when `Recordings` is registered.
struct RecordingParts {
  quon_base::runtime::Executor executor;  // the shared run time: recorder tasks and stops of ended ones
  quon_base::runtime::Executor blocking;  // the run time's pool for blocking work: opening the capture
  std::shared_ptr<CaptureOpener> capture;
  std::shared_ptr<Surroundings> surroundings;
  std::shared_ptr<quon_platform::SleepInhibitor> inhibitor;
  std::shared_ptr<const quon_platform::Registry> registry;
  // The recording folder's name: the local start time as "%Y-%m-%d_%H-%M-%S".
  std::function<std::string()> folder_name;
};

// The start-up salvage running in the background: the names of the root's folders it has still to look at
// (taken before any recording could start), and whether it has finished.
struct SalvageProgress {
  // Salvages one folder: quon_recorder::salvage::salvage_folder unless a test puts another in its place
  // before the salvage starts.
  std::function<quon_recorder::salvage::Report(const std::filesystem::path&, const quon_seal::SecretKey&,
                                               bool)>
      salvage_folder = quon_recorder::salvage::salvage_folder;
  mutable std::mutex mutex;
  std::set<std::string> pending;  // guarded by mutex
  bool finished = true;           // guarded by mutex
  std::condition_variable settled;
};

// The local time now as "%Y-%m-%d_%H-%M-%S".
std::string local_time_folder_name();

struct Recordings {
  static constexpr std::string_view type_path = "quon_desktop_lib::recording::Recordings";

  explicit Recordings(RecordingParts parts);
  ~Recordings();  // releases keep-awake
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  // A copy of the running recording's status, or nothing.
  std::optional<Started> status() const;

  quon_base::sync::AsyncMutex active_lock;
  std::optional<quon_recorder::Recorder> active;  // guarded by active_lock
  // The piece writer thread of `active` (guarded by active_lock), joined once its recorder has stopped.
  std::thread writer;

  mutable std::mutex status_mutex;
  std::optional<Started> status_record;  // guarded by status_mutex; written with keep-awake following it

  std::mutex awake_mutex;
  awake::Holder awake;  // guarded by awake_mutex

  std::shared_ptr<SalvageProgress> salvage = std::make_shared<SalvageProgress>();

  RecordingParts parts;
};

// The optional `into` of `start_recording`: continue an existing recording in a new folder.
struct Into {
  std::string recording_id;
  std::uint16_t run = 0;
  std::string key;  // base64 of 32 bytes
  std::uint64_t from_ms = 0;
  std::string title;
};
inline auto json_fields(std::type_identity<Into>) {
  namespace json = quon_base::json;
  return json::record("Into", json::field("recordingId", &Into::recording_id), json::field("run", &Into::run),
                      json::field("key", &Into::key), json::field("fromMs", &Into::from_ms),
                      json::field("title", &Into::title));
}

// Starts a recording; the `Started` record, or the error text ("Already recording.", "mic_blocked", ...).
asio::awaitable<std::expected<Started, std::string>> start(quon_platform::Shell& shell, Source source,
                                                           std::optional<std::string> device,
                                                           std::optional<Into> into, Origin origin);

// Stops the running recording (with `dir`: only when it records into that folder); the `Stopped` record,
// or "Not recording." / "That recording already stopped.". Returns once the recording is finished on disk.
asio::awaitable<std::expected<Stopped, std::string>> stop(quon_platform::Shell& shell,
                                                          std::optional<std::filesystem::path> dir);

// Sets the pause switch and the status's `paused`, emits "recorder:paused" and refreshes the tray; the new
// `Started`, or "Not recording.".
asio::awaitable<std::expected<Started, std::string>> pause(quon_platform::Shell& shell, bool paused);

enum class KeepKey {
  Kept,          // the running recording's piece writer saved it into its record
  NotRecording,  // no running recording writes into that folder (any more): edit the file directly
};

// Hands a sealed key to the piece writer of the recording running in `dir` (any path naming that folder), so
// that its later saves keep it. Otherwise answers NotRecording once no writer will save that folder's record
// again: a writer that has stopped taking messages is waited for first. Waits for the `active` lock, so a
// start or a stop in progress finishes first. The error is the save's text.
asio::awaitable<std::expected<KeepKey, std::string>> keep_sealed_key(quon_platform::Shell& shell,
                                                                     std::filesystem::path dir,
                                                                     quon_recorder::SealedKey key);

// Crash salvage at start-up, before the upload road lists anything: every recording folder whose manifest
// has no `finishedAtMs` (no writer owns one at start-up) gets its unlisted pieces salvaged
// (quon_recorder::salvage). Logs INFO "recording_piece_salvaged" per listed piece, WARN
// "recording_piece_not_salvaged" for a piece left as it is and WARN "recording_not_salvaged" for a folder
// whose manifest, key or save failed. Links in the root are not followed.
void salvage_unfinished(quon_platform::Shell& shell);

// The same salvage without holding the caller up: the root's folder names are taken now, so a recording
// started later (always in a new folder) is never among them, and their manifests are read and their open
// pieces salvaged on the blocking pool. Until a folder has been looked at, the upload road leaves it out
// (`salvage_pending`). Called once at start-up, before any window exists.
void start_salvage(quon_platform::Shell& shell);

// The names (directly inside the root) of the folders the start-up salvage has still to look at, as now.
std::set<std::string> salvage_pending(const quon_platform::Shell& shell);

// Waits until the start-up salvage has finished, at most `limit`; whether it has.
bool wait_for_salvage(const quon_platform::Shell& shell, std::chrono::milliseconds limit);

// The recordings root: the application data folder joined with "recordings" (not created here).
std::expected<std::filesystem::path, std::string> recordings_root(const quon_platform::Shell& shell);

// The canonical folder of a recording named by the pages: only a folder directly inside the root passes
// ("Not a recording folder."); canonicalisation failures give the system's text.
std::expected<std::filesystem::path, std::string> recording_folder(const quon_platform::Shell& shell,
                                                                   std::string_view dir);

// The recording's event callback: the shell, the folder, the silence check's state.
struct SinkState {
  quon_platform::Shell* shell = nullptr;
  std::filesystem::path dir;
  quon_base::runtime::Executor executor;
  std::shared_ptr<Surroundings> surroundings;
  std::mutex mutex;
  bool mic_heard = false;
  bool system_heard = false;
  bool check_done = false;
  // The channels whose failure is logged and not yet over: a capture that waits for its device reports
  // the failure on every attempt, the log says it once and again when the channel works.
  std::set<quon_recorder::Channel> failing;
};

quon_recorder::EventSink make_event_sink(std::shared_ptr<SinkState> state);

// Turns one recorder event into page events (and the silence check, and the stop of an ended recorder).
void forward_event(SinkState& sink, quon_recorder::Event event);

// Sends the event's tagged JSON as "recorder:status".
std::expected<void, std::string> emit_status(quon_platform::Shell& shell, const quon_recorder::Event& event);

// Stops the recording in `dir` on the run time; the result is discarded.
void spawn_watch_end(quon_platform::Shell& shell, quon_base::runtime::Executor executor,
                     std::filesystem::path dir);

}  // namespace quon_desktop_lib::recording
