/*
 * Decides which microphone users are worth reporting, and when. An application that starts
 * recording must pass an admission filter and then hold the microphone for a threshold time before
 * Detected is dispatched; a release cancels its timer and passes Gone on. Event handling and the
 * timer coroutines share the pending timers and the detection records, guarded by the tracker's
 * mutex. The filter and the timer helpers do not lock, so their caller must hold that mutex, while
 * dispatching happens after it is released.
 */
#include "quon_detect/tracker.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>

#include "quon_base/log.h"

namespace quon_detect::tracker {

namespace {

namespace log = quon_base::log;

// The program's own applications.
constexpr std::array<std::string_view, 6> kOwn{"com.quistel.stable",   "com.quistel.nightly",
                                               "com.velmarta.dev",     "com.velmarta.stable",
                                               "com.velmarta.nightly", "com.velmarta.staging"};
// Dictation and voice recording.
constexpr std::array<std::string_view, 7> kDictation{
    "com.electron.wispr-flow",   "com.seewillow.WillowMac", "com.superduper.superwhisper",
    "com.goodsnooze.macwhisper", "com.descript.beachcube",  "com.apple.VoiceMemos",
    "com.electron.aqua-voice"};
// Developer tools.
constexpr std::array<std::string_view, 4> kDeveloper{"dev.warp.Warp-Stable", "com.exafunction.windsurf",
                                                     "com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92"};
// Screen recorders.
constexpr std::array<std::string_view, 16> kScreenRecorders{"so.cap.desktop",
                                                            "so.cap.desktop.dev",
                                                            "com.timpler.screenstudio",
                                                            "com.loom.desktop",
                                                            "com.obsproject.obs-studio",
                                                            "pl.maketheweb.cleanshotx",
                                                            "com.getcleanshot.app-setapp",
                                                            "com.wulkano.kap",
                                                            "com.wulkano.kap.helper",
                                                            "net.telestream.screenflow10",
                                                            "com.techsmith.camtasia",
                                                            "com.techsmith.camtasia2024",
                                                            "com.TechSmith.Snagit",
                                                            "com.TechSmith.Snagit2024",
                                                            "com.apple.QuickTimePlayerX",
                                                            "com.apple.screenshot.launcher"};
// AI assistants.
constexpr std::array<std::string_view, 3> kAssistants{"com.openai.chat", "com.openai.codex",
                                                      "com.anthropic.claudefordesktop"};
// Compared only with the part of an id after its last slash, and only for category 4. They are not
// part of what category_entries returns.
constexpr std::array<std::string_view, 2> kAssistantFiles{"claude", "codex"};
// Other.
constexpr std::array<std::string_view, 3> kOther{"com.raycast.macos", "com.apple.garageband10",
                                                 "com.apple.Sound-Settings.extension"};

bool contains(std::span<const std::string_view> list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

// Registers the timer before its coroutine is spawned. The caller still holds the mutex, so even a
// coroutine that wakes at once cannot look for its entry too early.
void spawn_timer(const Context& context, const InstalledApp& app) {
  TrackerConfig& config = context.tracker->config;
  quon_base::sync::CancellationToken token;
  // Identifies this registration, so that a timer that wakes late can tell whether the entry under
  // its id is still its own.
  const std::uint64_t number = config.next_timer++;
  auto [entry, inserted] = config.pending.try_emplace(app.id, PendingTimer{token, number});
  // An event that lists one id twice gets here, since the filter admits both before either is
  // pending. The later timer replaces the earlier one.
  if (!inserted) {
    entry->second.token.cancel();
    entry->second = PendingTimer{token, number};
  }
  const auto threshold = std::chrono::seconds(config.threshold_secs);
  quon_base::runtime::spawn(context.executor, watch_app(context, app, token, number, threshold),
                            "mic-active-timer");
}

}  // namespace

// An unknown category gives an empty list and so excludes nothing. The spans refer to constant
// tables and stay valid for the whole run.
std::span<const std::string_view> category_entries(Category category) {
  switch (category) {
    case 0:
      return kOwn;
    case 1:
      return kDictation;
    case 2:
      return kDeveloper;
    case 3:
      return kScreenRecorders;
    case 4:
      return kAssistants;
    case 5:
      return kOther;
    default:
      return {};
  }
}

TrackerConfig::~TrackerConfig() {
  for (auto& [id, timer] : pending) timer.token.cancel();
}

// Ids are compared exactly, including case. In category 4 "bin/claude" is also excluded through
// its last part "claude", whereas plain "claude" has no slash and is not.
bool excluded_by_category(std::span<const Category> categories, std::string_view id) {
  const std::size_t slash = id.rfind('/');
  for (Category category : categories) {
    if (contains(category_entries(category), id)) return true;
    if (category == 4 && slash != std::string_view::npos && contains(kAssistantFiles, id.substr(slash + 1))) {
      return true;
    }
  }
  return false;
}

// The first matching rule decides: an ignored id is refused even if it is also in always_ask, and
// always_ask lifts only the category rule, not the pending or hold-back ones.
std::vector<InstalledApp> filter_candidates(TrackerConfig& config, std::span<const InstalledApp> apps,
                                            quon_base::clock::Instant now) {
  std::vector<InstalledApp> admitted;
  for (const InstalledApp& app : apps) {
    if (config.ignored.contains(app.id)) continue;
    if (!config.always_ask.contains(app.id) && excluded_by_category(config.categories, app.id)) continue;
    if (config.pending.contains(app.id)) continue;
    if (auto last = config.last_detected.find(app.id); last != config.last_detected.end()) {
      // A record later than `now` must be caught here: its negative difference would turn into a
      // huge unsigned number below and pass as long expired.
      if (last->second > now) continue;
      // Fractions are cut off, so 599.999 seconds count as 599.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count();
      if (static_cast<std::uint64_t>(elapsed) < kHoldBackSecs) continue;
      // The record goes at admission, not at detection. If the application releases the microphone
      // before the threshold, its next start is not held back.
      config.last_detected.erase(last);
    }
    admitted.push_back(app);
  }
  return admitted;
}

// `id` is logged after the erase, so it must not refer to the key inside the map.
void cancel_timer(std::map<std::string, PendingTimer>& pending, const std::string& id) {
  auto entry = pending.find(id);
  if (entry == pending.end()) return;
  // Copied because the erase destroys the entry. Copies share one cancellation state, so the
  // waiting coroutine is still reached.
  const quon_base::sync::CancellationToken token = entry->second.token;
  pending.erase(entry);
  token.cancel();
  log::info(kTarget, "cancelled_mic_active_timer", {{"app_id", id}});
}

// Takes its arguments by value because the coroutine outlives the call that spawned it.
asio::awaitable<void> watch_app(Context context, InstalledApp app, quon_base::sync::CancellationToken token,
                                std::uint64_t number, quon_base::clock::Duration threshold) {
  using namespace asio::experimental::awaitable_operators;
  const std::string id = app.id;
  // Index 0 means the threshold passed, index 1 that the token was cancelled. The mutex is taken
  // only after this wait, never held across it.
  auto woken = co_await (context.clock->sleep_for(threshold) || token.cancelled());
  if (woken.index() == 1) co_return;
  Tracker& tracker = *context.tracker;
  std::unique_lock lock(tracker.mutex);
  auto entry = tracker.config.pending.find(id);
  // A newer registration or a cancellation replaced this timer.
  if (entry == tracker.config.pending.end() || entry->second.number != number) co_return;
  tracker.config.pending.erase(entry);
  // Recorded before the switch is looked at, so an application whose wait completes while
  // detection is off is held back as well.
  tracker.config.last_detected.insert_or_assign(id, context.clock->now());
  if (context.detect_enabled->load()) {
    const std::uint64_t threshold_secs = tracker.config.threshold_secs;
    // Released before dispatching, so the receiver can take the mutex and does not block other
    // timers.
    lock.unlock();
    log::info(kTarget, "mic_detected", {{"app_id", id}, {"threshold_secs", std::to_string(threshold_secs)}});
    context.dispatch(Detected{{std::move(app)}});
  } else {
    log::info(kTarget, "skip_mic_detected: detect_disabled", {{"app_id", id}});
  }
}

void handle_mic_event(const Context& context, mic::windows::MicEvent event) {
  if (auto* started = std::get_if<mic::windows::MicStarted>(&event)) {
    // Only starts depend on the switch. Stops and sleep changes are passed on while detection is
    // off.
    if (!context.detect_enabled->load()) return;
    // Held across filtering and spawning, so no timer can change the pending map between the
    // decision and the registration.
    std::lock_guard lock(context.tracker->mutex);
    const std::vector<InstalledApp> admitted =
        filter_candidates(context.tracker->config, started->apps, context.clock->now());
    for (const InstalledApp& app : admitted) spawn_timer(context, app);
    return;
  }
  if (auto* stopped = std::get_if<mic::windows::MicStopped>(&event)) {
    {
      std::lock_guard lock(context.tracker->mutex);
      for (const InstalledApp& app : stopped->apps) cancel_timer(context.tracker->config.pending, app.id);
    }
    // Passes on the whole list, including applications that were never detected or that the filter
    // had refused.
    context.dispatch(Gone{std::move(stopped->apps)});
    return;
  }
  context.dispatch(std::get<mic::windows::SleepStateChanged>(event));
}

}  // namespace quon_detect::tracker
