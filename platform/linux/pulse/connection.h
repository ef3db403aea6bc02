// One connection to the sound server: a threaded main loop (its own thread) with one context on it.
// Queries borrow the host's long-lived link (a short-lived connection of their own only until it is
// connected); every stream owns one, so its callbacks run on a thread of its own and stopping the stream
// joins that thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quon_platform/audio.h"

namespace quon_platform::audio::pulse {

// How long any single exchange with the server may take before it counts as failed.
inline constexpr std::chrono::milliseconds kServerTimeout{5000};

// The server's words for the context's last error.
Error backend_error(pa_context* context, const char* what);
// Maps the context's last error to the layer's kinds (missing or killed device: DeviceNotAvailable).
Error stream_error(pa_context* context);

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct SourceRecord {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  bool is_monitor = false;
  bool unplugged = false;  // every port reports not available
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
};

struct SinkRecord {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> product_name;
  std::string monitor_source;
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
};

// A sink-input or a source-output.
struct ClientStreamRecord {
  std::uint32_t device_index = 0;  // the sink or source it is connected to
  bool corked = false;
  std::uint32_t process_id = 0;  // application.process.id; 0 when absent or not a number
};

class Connection {
 public:
  // Connects (never starting a server) and waits until the context is ready.
  static std::expected<std::unique_ptr<Connection>, Error> open();
  // The ready context of a longer-lived owner (the host's link) for queries: holds a reference on the
  // context while it lives, so a context the owner drops after a loss stays valid (and failed) meanwhile.
  // The owner's main loop runs the callbacks; call with that loop's lock held.
  static std::unique_ptr<Connection> borrow(pa_threaded_mainloop* loop, pa_context* context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Holds the main loop's lock for a scope. Callbacks run with that lock held.
  class Lock {
   public:
    explicit Lock(const Connection& connection) : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `done` holds, the context fails, or `timeout` passes. Whoever changes
  // what `done` looks at must signal the main loop (see `signal`). Returns `done()`.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = kServerTimeout);
  // Wakes `wait_for`; for use in callbacks.
  static void signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

  // Queries; each takes the lock itself.
  std::expected<ServerInfo, Error> server_info();
  std::expected<std::vector<SourceRecord>, Error> sources();
  std::expected<std::optional<SourceRecord>, Error> source(const std::string& name);
  std::expected<std::vector<SinkRecord>, Error> sinks();
  std::expected<std::optional<SinkRecord>, Error> sink(const std::string& name);
  std::expected<std::vector<ClientStreamRecord>, Error> sink_inputs();
  std::expected<std::vector<ClientStreamRecord>, Error> source_outputs();

 private:
  Connection() = default;
  // One attempt; `code` receives the server library's error code on failure.
  static std::expected<std::unique_ptr<Connection>, Error> try_open(int& code);
  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool owned_ = true;  // false when borrowed: the loop and the context belong to someone else
  bool timed_out_ = false;
};

}  // namespace quon_platform::audio::pulse
