// The `prompt` window: a small card at the bottom right of the work area of the monitor under the pointer.
// It is created in code on the first presentation, then sent every card update, measured, placed and shown;
// the page asks for its height with `prompt_fit`. The card itself and when it is shown or hidden belong to
// the meeting module, which hands each update over as a plain record.
#pragma once

#include <atomic>
#include <cstdint>

#include "quon_base/json.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/window_system.h"

namespace quon_desktop_lib::prompt {

// One card update, as "prompt:update" carries it: {"seq": number, "card": the card or null}.
struct WindowUpdate {
  std::uint64_t seq = 0;
  quon_base::json::Json card;  // the card's JSON, or null
};

inline constexpr double kWidth = 384;     // the card is placed as this wide whatever its real width
inline constexpr double kMargin = 8;      // from the right and bottom edges of the work area
inline constexpr double kHeight = 168;    // when the window cannot be measured
inline constexpr double kMinHeight = 60;  // heights accepted from the page
inline constexpr double kMaxHeight = 480;

// From any thread: posts `place_and_show` to the main thread.
void present(quon_platform::Shell& shell, WindowUpdate update);

// Main thread: creates the window when needed, sends the update, measures, places and shows it.
void place_and_show(WindowSystem& system, const WindowUpdate& update);

// Main thread: moves the window (height in logical pixels) to the bottom right of the monitor under the
// pointer, or of the primary monitor; with neither the window stays where it is.
void place(WindowSystem& system, double height);

// Main thread, the body of `prompt_fit`: resizes to 384 × the clamped height and places again.
void fit(WindowSystem& system, double height);

// Main thread: hides the window, if there is one.
void hide_window(WindowSystem& system);

// The program's prompt window: each card goes to the real window through `present`, and the hide to
// `hide_window`. A shell without a window system (a headless program) only gets "prompt:update".
class ShellPromptWindow final : public PromptWindow {
 public:
  void present(quon_platform::Shell& shell, const Update& update) override;
  // Window look-ups belong to the main thread; this answers from what the main thread saw last.
  bool exists(quon_platform::Shell& shell) override;
  void hide(quon_platform::Shell& shell) override;

 private:
  std::atomic<bool> made_{false};
};

}  // namespace quon_desktop_lib::prompt
