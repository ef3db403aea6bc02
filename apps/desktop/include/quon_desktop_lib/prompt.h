// The prompt: the one card the small prompt window shows (offer to record a meeting, follow the recording,
// report how it ended), the sequence number that orders card changes, and the "prompt:update" event that
// carries a card to the prompt page.
//
// `Prompt` keeps the card behind an ordinary lock, held only for a copy or a store, and raises `seq` while
// it holds the lock, so concurrent changes take their numbers in the order they stored their cards. The
// window itself is reached through `PromptWindow`; every window operation runs on the main thread.
#pragma once

#include <quon_base/clock.h>
#include <quon_platform/shell.h>
#include <quon_recorder/records.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_desktop_lib::prompt {

using quon_recorder::Channel;
using quon_recorder::InstalledApp;

inline constexpr std::string_view kTarget = "quon_desktop_lib::prompt";
inline constexpr std::string_view kLabel = "prompt";

struct Card {
  // In this order; JSON names "ask", "starting", "recording", "failed", "silent", "ended", "saved".
  enum class Kind { Ask, Starting, Recording, Failed, Silent, Ended, Saved };

  Kind kind = Kind::Ask;
  std::vector<InstalledApp> apps;  // Ask, Starting, Recording, Ended
  std::string error;               // Failed
  Channel channel = Channel::Mic;  // Silent
  std::uint64_t duration_ms = 0;   // Saved
  std::string dir;                 // Saved

  static Card ask(std::vector<InstalledApp> apps) { return with_apps(Kind::Ask, std::move(apps)); }
  static Card starting(std::vector<InstalledApp> apps) { return with_apps(Kind::Starting, std::move(apps)); }
  static Card recording(std::vector<InstalledApp> apps) {
    return with_apps(Kind::Recording, std::move(apps));
  }
  static Card ended(std::vector<InstalledApp> apps) { return with_apps(Kind::Ended, std::move(apps)); }
  static Card failed(std::string error) {
    Card card;
    card.kind = Kind::Failed;
    card.error = std::move(error);
    return card;
  }
  static Card silent(Channel channel) {
    Card card;
    card.kind = Kind::Silent;
    card.channel = channel;
    return card;
  }
  static Card saved(std::uint64_t duration_ms, std::string dir) {
    Card card;
    card.kind = Kind::Saved;
    card.duration_ms = duration_ms;
    card.dir = std::move(dir);
    return card;
  }
  static Card with_apps(Kind kind, std::vector<InstalledApp> apps) {
    Card card;
    card.kind = kind;
    card.apps = std::move(apps);
    return card;
  }

  bool operator==(const Card&) const = default;
};

// {"kind":"saved","durationMs":1200,"dir":"/r"}: `kind`, then the kind's own fields only.
quon_platform::Json card_json(const Card& card);
// Saved { duration_ms: 1200, dir: "/r" } / Ask { apps: [InstalledApp { id: "zoom", name: "Zoom" }] }
std::string log_text(const Card& card);

// What "prompt:update" carries and `prompt_state` answers.
struct Update {
  std::uint64_t seq = 0;
  std::optional<Card> card;
};
// {"seq":3,"card":null}
quon_platform::Json update_json(const Update& update);

// The prompt window (created on first use, hidden instead of closed).
class PromptWindow {
 public:
  virtual ~PromptWindow() = default;
  // From any thread: posts to the main thread the window's creation when missing, the update, its
  // placement and its showing.
  virtual void present(quon_platform::Shell& shell, const Update& update) = 0;
  // From any thread: whether the window labelled "prompt" exists.
  virtual bool exists(quon_platform::Shell& shell) = 0;
  // On the main thread: hides it; the window and its page stay alive.
  virtual void hide(quon_platform::Shell& shell) = 0;
};

// For headless programs and tests: the card only travels as "prompt:update" to the label "prompt".
class EventOnlyWindow final : public PromptWindow {
 public:
  void present(quon_platform::Shell& shell, const Update& update) override;
  bool exists(quon_platform::Shell&) override { return false; }
  void hide(quon_platform::Shell&) override {}
};

struct Prompt {
  static constexpr std::string_view type_path = "quon_desktop_lib::prompt::Prompt";

  Prompt(std::shared_ptr<PromptWindow> prompt_window, std::shared_ptr<quon_base::clock::Clock> prompt_clock)
      : window(std::move(prompt_window)), clock(std::move(prompt_clock)) {}

  std::mutex mutex;
  std::optional<Card> card;  // guarded by mutex
  std::atomic<std::uint64_t> seq{0};

  std::shared_ptr<PromptWindow> window;
  std::shared_ptr<quon_base::clock::Clock> clock;  // the delayed hide's
};

// Stores a copy of `card` (or none) and raises `seq` under the lock; the card and its new number.
Update set_card(quon_platform::Shell& shell, std::optional<Card> card);
// Under one hold of the lock: `change` sees the current card and answers the card to store (a card or
// none), or nothing to leave it. The update of a change, or nothing.
std::optional<Update> change_card(
    quon_platform::Shell& shell,
    const std::function<std::optional<std::optional<Card>>(const std::optional<Card>&)>& change);
// A copy of the current card, taken under the lock.
std::optional<Card> current_card(quon_platform::Shell& shell);
// `seq` (loaded first, without the lock), then the card: the answer of `prompt_state`.
Update state(quon_platform::Shell& shell);
// Logs "prompt_show", stores the card and presents the window with it.
void show(quon_platform::Shell& shell, Card card);
// Hands the update to the window, which shows it.
void present(quon_platform::Shell& shell, const Update& update);
// What `show` (a card) or `clear` (none) does after storing: for an update made by `change_card`.
void announce(quon_platform::Shell& shell, const Update& update);
// No card; when the window exists, sends it the null card and hides it 600 ms later if still empty.
void clear(quon_platform::Shell& shell);
// After 600 ms on the prompt's clock, `hide_if_empty`; not tracked, never cancelled.
void hide_later(quon_platform::Shell& shell);
// With no card, posts the window's hide to the main thread.
void hide_if_empty(quon_platform::Shell& shell);
// "prompt:update" to the label "prompt" only; the shell's error.
std::expected<void, std::string> emit_update(quon_platform::Shell& shell, const Update& update);

}  // namespace quon_desktop_lib::prompt
