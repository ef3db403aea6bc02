// Stand-ins for what the recording calls into: a capture whose messages the test sends, and the windows
// and meeting state, which only record what was asked of them.
#pragma once

#include "quon_desktop_lib/recording.h"

#include <quon_platform/fake/shell.h>
#include <quon_platform/fake/system.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace recording_fakes {

using quon_audio::CaptureMessage;

class FakeCapture : public quon_desktop_lib::recording::CaptureOpener {
 public:
  std::expected<quon_recorder::PlaybackKeeper, std::string> start_silent_playback() override {
    std::lock_guard guard(mutex_);
    auto keeper = std::make_shared<int>(0);
    playback_ = keeper;
    return keeper;
  }

  std::expected<quon_audio::CaptureHandle, quon_audio::CaptureError> open(
      quon_recorder::Source source, const quon_audio::CaptureConfig& config) override {
    std::unique_lock guard(mutex_);
    opening_ = true;
    gate_changed_.notify_all();
    gate_changed_.wait(guard, [this] { return !held_; });
    opening_ = false;
    configs_.push_back(config);
    sources_.push_back(source);
    if (failure_) return std::unexpected(*failure_);
    auto [tx, rx] = quon_base::channel::bounded<CaptureMessage>(32);
    sender_ = std::move(tx);
    return quon_audio::CaptureHandle{
        quon_audio::CaptureMessages(std::move(rx), quon_base::sync::CancellationToken(), {}), {}, {}};
  }

  // From now on `open` waits until `release_open`, as a microphone that takes seconds to open.
  void hold_open() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  void release_open() {
    std::lock_guard guard(mutex_);
    held_ = false;
    gate_changed_.notify_all();
  }
  // Waits until an `open` has begun and waits at the gate.
  void wait_until_opening() {
    std::unique_lock guard(mutex_);
    gate_changed_.wait(guard, [this] { return opening_; });
  }

  void fail_with(quon_audio::CaptureError error) {
    std::lock_guard guard(mutex_);
    failure_ = std::move(error);
  }

  // Sends one message, waiting while the capture channel is full (as a capture that keeps up would).
  bool send(CaptureMessage message) {
    auto sender = current();
    for (;;) {
      auto sent = sender.try_send(message);
      if (sent) return true;
      if (sent.error() == quon_base::channel::SendError::Closed) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // The capture stream ends.
  void end() {
    std::lock_guard guard(mutex_);
    sender_ = {};
  }

  bool playback_running() const {
    std::lock_guard guard(mutex_);
    return !playback_.expired();
  }
  std::vector<quon_audio::CaptureConfig> configs() const {
    std::lock_guard guard(mutex_);
    return configs_;
  }

 private:
  quon_base::channel::Sender<CaptureMessage> current() {
    std::lock_guard guard(mutex_);
    return sender_;
  }

  mutable std::mutex mutex_;
  std::condition_variable gate_changed_;
  bool held_ = false;
  bool opening_ = false;
  std::optional<quon_audio::CaptureError> failure_;
  quon_base::channel::Sender<CaptureMessage> sender_;
  std::weak_ptr<void> playback_;
  std::vector<quon_audio::CaptureConfig> configs_;
  std::vector<quon_recorder::Source> sources_;
};

class FakeSurroundings : public quon_desktop_lib::recording::Surroundings {
 public:
  explicit FakeSurroundings(quon_platform::FakeShell& shell) : shell_(shell) {}

  // Each call is noted in the shell's own event list, so tests see its place among the page events.
  void show_island(quon_platform::Shell&) override { note("island_show"); }
  void hide_island(quon_platform::Shell&) override { note("island_hide"); }
  void refresh_tray(quon_platform::Shell&) override { note("tray_refresh"); }
  void clear_meeting(quon_platform::Shell&) override { note("meeting_clear"); }
  void show_silent_card(quon_platform::Shell&) override { note("prompt_silent"); }

 private:
  void note(std::string_view what) { (void)shell_.emit_to("fake", "fake:" + std::string(what), nullptr); }
  quon_platform::FakeShell& shell_;
};

// One capture chunk of both sides: tones, or silence.
inline CaptureMessage chunk(std::size_t frames, std::uint64_t offset, float mic_amplitude,
                            float system_amplitude) {
  auto mic = std::make_shared<std::vector<float>>(frames);
  auto system = std::make_shared<std::vector<float>>(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(offset + i) / 48'000.0f;
    (*mic)[i] = mic_amplitude * std::sin(2.0f * 3.14159265f * 440.0f * t);
    (*system)[i] = system_amplitude * std::sin(2.0f * 3.14159265f * 660.0f * t);
  }
  return quon_audio::Chunk{false, std::move(mic), std::move(system), 0};
}

}  // namespace recording_fakes
