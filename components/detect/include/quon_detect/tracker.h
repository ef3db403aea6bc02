// The microphone activity tracker: between the detector and the meeting handler. An application that takes
// the microphone is admitted unless it is ignored, falls under a built-in category (and is not always
// asked), already has a timer, or completed a wait less than 600 s ago. An admitted application must keep
// the microphone for `threshold_secs` before the meeting handler hears of it (`Detected`); releases cancel
// the timers and pass on at once (`Gone`); a sleep-state change passes on unchanged.
//
// One `Tracker` (the configuration behind one ordinary lock) is shared by the detector callback, the timer
// tasks and the meeting state. The lock is never held across a wait. Timers run on the injected clock.
#pragma once

#include <quon_base/clock.h>
#include <quon_base/runtime.h>
#include <quon_base/sync.h>
#include <quon_recorder/records.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quon_detect/mic/windows.h"

namespace quon_detect::tracker {

using quon_recorder::InstalledApp;

inline constexpr std::string_view kTarget = "quon_detect::tracker";

// How long a completed wait holds an application back.
inline constexpr std::uint64_t kHoldBackSecs = 600;

// The built-in exclusion categories, tested in this order.
using Category = std::uint8_t;
inline constexpr std::array<Category, 6> kAllCategories{0, 1, 2, 3, 4, 5};

// The entries of one category (exact, case-sensitive ids).
std::span<const std::string_view> category_entries(Category category);

struct PendingTimer {
  quon_base::sync::CancellationToken token;
  std::uint64_t number = 0;
};

struct TrackerConfig {
  TrackerConfig() = default;
  TrackerConfig(const TrackerConfig&) = delete;
  TrackerConfig& operator=(const TrackerConfig&) = delete;
  // Cancels every timer still pending.
  ~TrackerConfig();

  std::vector<Category> categories{kAllCategories.begin(), kAllCategories.end()};
  std::set<std::string> ignored;
  std::set<std::string> always_ask;
  bool respect_focus = false;  // stored, never consulted
  std::map<std::string, PendingTimer> pending;
  std::uint64_t next_timer = 0;
  std::map<std::string, quon_base::clock::Instant> last_detected;
  std::uint64_t threshold_secs = 15;
};

// The shared configuration and its one lock.
struct Tracker {
  std::mutex mutex;
  TrackerConfig config;
};

// What the tracker hands to the meeting handler.
struct Detected {
  std::vector<InstalledApp> apps;  // exactly one
  bool operator==(const Detected&) const = default;
};
struct Gone {
  std::vector<InstalledApp> apps;
  bool operator==(const Gone&) const = default;
};
using SleepStateChanged = mic::windows::SleepStateChanged;
using MeetingEvent = std::variant<Detected, Gone, SleepStateChanged>;

// What the per-event work and the timer tasks need.
struct Context {
  quon_base::runtime::Executor executor;  // the timers' run time
  std::shared_ptr<quon_base::clock::Clock> clock;
  std::shared_ptr<std::atomic<bool>> detect_enabled;
  std::shared_ptr<Tracker> tracker;
  // Hands an event to the meeting handler; never waits.
  std::function<void(MeetingEvent)> dispatch;
};

// True when `id` falls under one of `categories`: equal to an entry, or (category 4 only) with a part
// after its last "/" equal to "claude" or "codex".
bool excluded_by_category(std::span<const Category> categories, std::string_view id);

// The admission test, with the configuration's lock held; copies of the admitted applications in order.
// Removes the `last_detected` record of an application it admits after the hold-back.
std::vector<InstalledApp> filter_candidates(TrackerConfig& config, std::span<const InstalledApp> apps,
                                            quon_base::clock::Instant now);

// Removes and cancels the timer of `id`, logging INFO "cancelled_mic_active_timer"; nothing when none.
void cancel_timer(std::map<std::string, PendingTimer>& pending, const std::string& id);

// One application's wait: `threshold` on the clock, or its token's cancellation.
asio::awaitable<void> watch_app(Context context, InstalledApp app, quon_base::sync::CancellationToken token,
                                std::uint64_t number, quon_base::clock::Duration threshold);

// The work of one detector event (never waits): starts timers for admitted applications, cancels the
// timers of released ones and dispatches `Gone`, passes a sleep-state change on.
void handle_mic_event(const Context& context, mic::windows::MicEvent event);

}  // namespace quon_detect::tracker
