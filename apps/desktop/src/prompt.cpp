/*
 * Keeps the one card the prompt shows and passes its changes on to the prompt's page and window. A
 * change replaces the card in the shared Prompt state and takes the next sequence number under one
 * lock; the resulting Update is then presented or announced outside it. An update with a card goes
 * to the window object. One without a card is sent as an event, and the window is hidden after a
 * delay if there is still no card by then.
 */
#include "quon_desktop_lib/prompt.h"

#include <fmt/format.h>

#include "quon_base/log.h"
#include "quon_base/runtime.h"
#include "quon_base/text.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_detect/mic/windows.h"

namespace quon_desktop_lib::prompt {

namespace {

namespace json = quon_base::json;
using quon_platform::Json;

constexpr std::chrono::milliseconds kHideDelay{600};

std::string_view kind_name(Card::Kind kind) {
  switch (kind) {
    case Card::Kind::Ask:
      return "ask";
    case Card::Kind::Starting:
      return "starting";
    case Card::Kind::Recording:
      return "recording";
    case Card::Kind::Failed:
      return "failed";
    case Card::Kind::Silent:
      return "silent";
    case Card::Kind::Ended:
      return "ended";
    case Card::Kind::Saved:
      return "saved";
  }
  return "ask";
}

std::string_view log_name(Card::Kind kind) {
  switch (kind) {
    case Card::Kind::Ask:
      return "Ask";
    case Card::Kind::Starting:
      return "Starting";
    case Card::Kind::Recording:
      return "Recording";
    case Card::Kind::Failed:
      return "Failed";
    case Card::Kind::Silent:
      return "Silent";
    case Card::Kind::Ended:
      return "Ended";
    case Card::Kind::Saved:
      return "Saved";
  }
  return "Ask";
}

// Selects the payload for both card_json and log_text. A kind that is neither listed here nor
// Failed or Silent falls to their last branch and is written with a duration and folder, as Saved
// is.
bool has_apps(Card::Kind kind) {
  return kind == Card::Kind::Ask || kind == Card::Kind::Starting || kind == Card::Kind::Recording ||
         kind == Card::Kind::Ended;
}

// The clock is held by the coroutine itself, but the shell is only referenced and must outlive the
// delay.
asio::awaitable<void> hide_after_delay(quon_platform::Shell& shell,
                                       std::shared_ptr<quon_base::clock::Clock> clock) {
  co_await clock->sleep_for(kHideDelay);
  hide_if_empty(shell);
}

}  // namespace

Json card_json(const Card& card) {
  Json out = Json::object();
  out["kind"] = kind_name(card.kind);
  if (has_apps(card.kind)) {
    out["apps"] = json::to_json(card.apps);
  } else if (card.kind == Card::Kind::Failed) {
    out["error"] = card.error;
  } else if (card.kind == Card::Kind::Silent) {
    out["channel"] = quon_recorder::to_json_text(card.channel);
  } else {
    out["durationMs"] = card.duration_ms;
    out["dir"] = card.dir;
  }
  return out;
}

// Doubled braces print as single ones, so a Saved card of 1500 ms reads "Saved { duration_ms:
// 1500, dir: ... }".
std::string log_text(const Card& card) {
  std::string fields;
  if (has_apps(card.kind)) {
    fields = "apps: " + quon_detect::mic::windows::debug_text(card.apps);
  } else if (card.kind == Card::Kind::Failed) {
    fields = "error: " + quon_base::debug_quoted(card.error);
  } else if (card.kind == Card::Kind::Silent) {
    fields = "channel: " + std::string(quon_recorder::debug_text(card.channel));
  } else {
    fields = fmt::format("duration_ms: {}, dir: {}", card.duration_ms, quon_base::debug_quoted(card.dir));
  }
  return fmt::format("{} {{ {} }}", log_name(card.kind), fields);
}

Json update_json(const Update& update) {
  Json out = Json::object();
  out["seq"] = update.seq;
  // An empty prompt is sent as an explicit null, so the "card" field is present in either case.
  out["card"] = update.card ? card_json(*update.card) : Json(nullptr);
  return out;
}

void EventOnlyWindow::present(quon_platform::Shell& shell, const Update& update) {
  log_unsent(kTarget, "prompt:update", emit_update(shell, update));
}

Update set_card(quon_platform::Shell& shell, std::optional<Card> card) {
  Prompt& prompt = shell.state<Prompt>();
  std::lock_guard lock(prompt.mutex);
  prompt.card = card;
  // fetch_add returns the old number, so a counter at 4 yields 5. Counting under the lock keeps
  // the numbers in the order in which the cards were stored.
  const std::uint64_t seq = prompt.seq.fetch_add(1) + 1;
  return Update{seq, std::move(card)};
}

// The two optionals mean different things: an empty outer one leaves the card and the number
// alone, and an empty inner one removes the card. The callback runs with the mutex held, so it
// must work from the card it is given and not call back into functions here that take the lock.
// The caller has to pass the returned update on; nothing is sent from here.
std::optional<Update> change_card(
    quon_platform::Shell& shell,
    const std::function<std::optional<std::optional<Card>>(const std::optional<Card>&)>& change) {
  Prompt& prompt = shell.state<Prompt>();
  std::lock_guard lock(prompt.mutex);
  std::optional<std::optional<Card>> next = change(prompt.card);
  if (!next) return std::nullopt;
  prompt.card = *next;
  const std::uint64_t seq = prompt.seq.fetch_add(1) + 1;
  return Update{seq, std::move(*next)};
}

std::optional<Card> current_card(quon_platform::Shell& shell) {
  Prompt& prompt = shell.state<Prompt>();
  std::lock_guard lock(prompt.mutex);
  return prompt.card;
}

Update state(quon_platform::Shell& shell) {
  // The number is read before the card. If a change lands in between, the newer card carries the
  // older number, and the update that follows still counts as newer. Read the other way round, an
  // old card could carry the new number.
  const std::uint64_t seq = shell.state<Prompt>().seq.load();
  return Update{seq, current_card(shell)};
}

void show(quon_platform::Shell& shell, Card card) {
  // Logged first, because the next line moves the card away.
  quon_base::log::info(kTarget, "prompt_show", {{"card", log_text(card)}});
  present(shell, set_card(shell, std::move(card)));
}

void present(quon_platform::Shell& shell, const Update& update) {
  shell.state<Prompt>().window->present(shell, update);
}

void announce(quon_platform::Shell& shell, const Update& update) {
  if (update.card) {
    quon_base::log::info(kTarget, "prompt_show", {{"card", log_text(*update.card)}});
    present(shell, update);
    return;
  }
  // Without a window there is nothing to empty or hide, and clearing the prompt must not create
  // one.
  if (!shell.state<Prompt>().window->exists(shell)) return;
  log_unsent(kTarget, "prompt:update", emit_update(shell, update));
  hide_later(shell);
}

void clear(quon_platform::Shell& shell) {
  announce(shell, set_card(shell, std::nullopt));
}

void hide_later(quon_platform::Shell& shell) {
  auto& services = shell.state<app_services::AppServices>();
  quon_base::runtime::spawn(services.tasks, hide_after_delay(shell, shell.state<Prompt>().clock),
                            "prompt-hide");
}

void hide_if_empty(quon_platform::Shell& shell) {
  // A card set during the delay keeps the window open.
  if (current_card(shell)) return;
  // The posted task shares ownership of the window object, which therefore lives until the task
  // has run.
  std::shared_ptr<PromptWindow> window = shell.state<Prompt>().window;
  shell.post_to_main([&shell, window] { window->hide(shell); });
}

std::expected<void, std::string> emit_update(quon_platform::Shell& shell, const Update& update) {
  return shell.emit_to(kLabel, "prompt:update", update_json(update));
}

}  // namespace quon_desktop_lib::prompt
