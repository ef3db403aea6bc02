// Who holds the microphone, on PulseAudio. A poll runs a plain main loop on the calling thread: connect,
// list the sources and the source-outputs, disconnect. Nothing is kept between polls, so two threads may
// poll at once, each on its own connection.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "quon_platform/pulse_mic_users.h"

namespace quon_platform::pulse {

namespace {

// How long one poll may wait for the server in all.
constexpr std::chrono::seconds kPollTimeout{5};

struct SourceOutput {
  std::uint32_t source = 0;
  bool corked = false;
  std::optional<std::uint32_t> process_id;  // absent for streams of the server's own modules
};

std::optional<std::uint32_t> parse_pid(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

// One connection on a main loop that this thread runs while it waits.
class Poll {
 public:
  Poll() : loop_(pa_mainloop_new()) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Quon microphone check");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Quon microphone check", properties);
    pa_proplist_free(properties);
    deadline_ = std::chrono::steady_clock::now() + kPollTimeout;
  }
  ~Poll() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_mainloop_free(loop_);
  }
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;

  std::expected<std::vector<std::string>, std::string> run() {
    if (context_ == nullptr) return std::unexpected(std::string("PulseAudio: no client context"));
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return failure("connection failed");
    if (!iterate_until([&] {
          const pa_context_state_t state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        })) {
      return listing_failed("connection failed");
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return failure("connection failed");

    std::set<std::uint32_t> monitors;
    if (!list(pa_context_get_source_info_list(context_, &Poll::on_source, &monitors_call(monitors)))) {
      return listing_failed("listing the sources failed");
    }
    std::vector<SourceOutput> outputs;
    if (!list(pa_context_get_source_output_info_list(context_, &Poll::on_source_output,
                                                     &outputs_call(outputs)))) {
      return listing_failed("listing the record streams failed");
    }

    const auto own = static_cast<std::uint32_t>(getpid());
    std::vector<std::uint32_t> pids;
    for (const SourceOutput& output : outputs) {
      if (output.corked || !output.process_id || monitors.contains(output.source)) continue;
      if (*output.process_id == 0 || *output.process_id == own) continue;
      pids.push_back(*output.process_id);
    }
    std::ranges::sort(pids);
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::vector<std::string> names;
    for (std::uint32_t pid : pids) {
      if (auto name = process_name(pid)) names.push_back(std::move(*name));
    }
    return names;
  }

 private:
  // What a listing callback fills in, and whether the listing ended well.
  template <typename T>
  struct Call {
    T* out = nullptr;
    bool done = false;
    bool failed = false;
  };

  Call<std::set<std::uint32_t>>& monitors_call(std::set<std::uint32_t>& monitors) {
    monitors_ = {&monitors};
    return monitors_;
  }
  Call<std::vector<SourceOutput>>& outputs_call(std::vector<SourceOutput>& outputs) {
    outputs_ = {&outputs};
    return outputs_;
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* call = static_cast<Call<std::set<std::uint32_t>>*>(data);
    if (eol != 0) {
      call->done = true;
      call->failed = eol < 0;
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) call->out->insert(info->index);
  }

  static void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* call = static_cast<Call<std::vector<SourceOutput>>*>(data);
    if (eol != 0) {
      call->done = true;
      call->failed = eol < 0;
      return;
    }
    call->out->push_back(
        SourceOutput{info->source, info->corked != 0,
                     parse_pid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID))});
  }

  // Runs the listing `operation` to its end; false when it could not start, failed or took too long.
  template <typename Operation>
  bool list(Operation* operation) {
    if (operation == nullptr) return false;
    const bool ended =
        iterate_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    const bool finished = ended && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (!ended) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished && !monitors_.failed && !outputs_.failed;
  }

  // Runs the main loop until `done` holds, the connection breaks or the poll's time is up.
  template <typename Done>
  bool iterate_until(Done done) {
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return done();
      const auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        timed_out_ = true;
        return false;
      }
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(micros, 1'000'000))) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        return done();
      }
    }
    return true;
  }

  std::unexpected<std::string> failure(std::string_view what) const {
    return std::unexpected("PulseAudio: " + std::string(what) + ": " +
                           pa_strerror(pa_context_errno(context_)));
  }
  std::unexpected<std::string> timed_out() const {
    return std::unexpected(std::string("PulseAudio: the server did not answer within 5 s"));
  }
  std::unexpected<std::string> listing_failed(std::string_view what) const {
    return timed_out_ ? timed_out() : failure(what);
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  Call<std::set<std::uint32_t>> monitors_;
  Call<std::vector<SourceOutput>> outputs_;
  bool timed_out_ = false;
};

class PulseMicrophoneUsers final : public MicrophoneUsers {
 public:
  std::expected<std::vector<std::string>, std::string> process_names() override {
    Poll poll;
    return poll.run();
  }
};

}  // namespace

std::optional<std::string> process_name(std::uint32_t pid) {
  std::error_code error;
  const std::filesystem::path target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

std::unique_ptr<MicrophoneUsers> make_microphone_users() {
  return std::make_unique<PulseMicrophoneUsers>();
}

}  // namespace quon_platform::pulse
