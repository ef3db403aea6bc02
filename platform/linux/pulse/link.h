// A long-lived connection to the sound server that makes itself again whenever the server goes away: one
// threaded main loop (a thread of its own for the link's whole life) and a context that is replaced after
// each loss. A new context is tried 250 ms after the loss, then after twice as long each time up to 2 s,
// until the server answers; nothing else is retried on a timer. Once connected the link subscribes to the
// server's source and sink events.
//
// Listeners hear every connection (the first one and each return) and every source or sink that appears,
// on the link's thread with its lock held: they must not block, and must not listen or forget. The link is
// meant to be shared by whatever talks to the server for a long time: `Connection::Lock`-style locking
// through `lock`/`unlock` and `context()` (null while the server is away) give that access.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>

#include "quon_platform/audio.h"

namespace quon_platform::audio::pulse {

inline constexpr std::chrono::milliseconds kFirstReconnect{250};
inline constexpr std::chrono::milliseconds kLongestReconnect{2000};

class Link {
 public:
  enum class Event : std::uint8_t { Connected, SourceAdded, SinkAdded };
  using Listener = std::function<void(Event)>;

  // Starts the link's thread and its first connection attempt; returns without waiting for the server.
  static std::expected<std::unique_ptr<Link>, Error> start();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Adds a listener; answers its id. Not from a listener.
  std::uint64_t listen(Listener listener);
  // Removes a listener; once this has returned it is not called again. Not from a listener.
  void forget(std::uint64_t id);

  // The link's lock (the main loop's); every listener runs with it held.
  void lock() const { pa_threaded_mainloop_lock(loop_); }
  void unlock() const { pa_threaded_mainloop_unlock(loop_); }
  // With the lock held: the ready context, or null while the server is away.
  pa_context* context() const;
  // The main loop that runs the context's callbacks (for waiting on a query's answer).
  pa_threaded_mainloop* loop() const { return loop_; }

 private:
  Link() = default;

  // On the link's thread (or before it runs): makes a new context and starts connecting it.
  void connect();
  // On the link's thread: drops the lost context and connects again after `delay_`.
  void schedule_reconnect();
  void notify(Event event);
  // Logs the loss of the server (or that it was never reached) once until the next connection.
  void report_loss(const char* error);

  static void on_state(pa_context* context, void* userdata);
  static void on_subscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                              void* userdata);
  static void on_reconnect(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* reconnect_ = nullptr;
  std::chrono::milliseconds delay_ = kFirstReconnect;
  bool ever_connected_ = false;
  bool loss_reported_ = false;
  bool stopping_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace quon_platform::audio::pulse
