#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <pulse/rtclock.h>

#include "pulse/connection.h"
#include "pulse/frames.h"
#include "pulse/link.h"
#include "quon_platform/pulse_audio.h"

namespace quon_platform::audio::pulse {

namespace {

// A record stream asks for fragments of 100 ms, the capture's chunk period, until its first fragment has
// come, so the start waits no longer than that; then for 200 ms. The fragment sets how often the server
// and the devices behind it wake for the stream: at 100 ms the server spent three times what two
// recorders at its default latency cost it, at 200 ms twice. A fragment brings two of the capture's
// 100 ms chunks, and the recorder still sends its level and preview events for every 100 ms of audio,
// ten a second, now two at a time. Asked for explicitly, since an idle null sink otherwise hands out
// seconds at a time.
constexpr pa_usec_t kStartFragmentUsec = 100'000;
constexpr pa_usec_t kSteadyFragmentUsec = 200'000;
// A finishing stop asks for fragments this short, so that the block holding its moment comes at once: a
// server that hands a record stream whole fragments only (PipeWire's pulse server does) otherwise keeps the
// last of the audio back for up to a fragment more. The stream ends soon after, so the short fragment costs
// nothing for long.
constexpr pa_usec_t kHurryFragmentUsec = 20'000;
// A start-up hole shorter than this is the server's ordinary pace, not filled.
constexpr std::chrono::milliseconds kSmallestStartHole{10};
// How long stopping a stream waits for the server to confirm it is gone.
constexpr std::chrono::milliseconds kCloseTimeout{1000};
// The silent playback asks for this much latency: an idle null sink renders two seconds ahead, and until a
// stream asks for less, a new recording of its monitor gets nothing for as long.
constexpr pa_usec_t kPlaybackLatencyUsec = 100'000;
// The longest start-up silence a record stream's first packet may stand for: the capture's own start-up
// deadline.
constexpr std::chrono::seconds kLongestStartHole{5};
// After a late start, frames handed on at most this often and this many at a time: 16,384 every 100 ms,
// a quarter of the capture's ring (its consumer looks every 100 ms) and under the five chunks that make the
// joint capture send one side alone; about three times real time, so a two-second hole and the backlog
// behind it are caught up within a second.
constexpr std::size_t kCatchUpFrames = 4'096;
constexpr std::chrono::milliseconds kCatchUpPace{25};

Error not_available(std::string what) {
  return Error{ErrorKind::DeviceNotAvailable, std::move(what)};
}

pa_buffer_attr record_buffer(const pa_sample_spec& sample_format, pa_usec_t fragment) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &sample_format));
  return attr;
}

// The server's timing, kept up to date and carried forward between its answers, tells when each block was
// captured.
constexpr auto kRecordFlags =
    static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                   PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);

// What every stream shares: its own connection (and so its own thread), the stream, the error callback
// and the orderly stop.
class StreamBase {
 public:
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;

 protected:
  StreamBase(std::unique_ptr<Connection> connection, StreamErrorCallback on_error)
      : connection_(std::move(connection)), on_error_(std::move(on_error)) {}
  ~StreamBase() { close(); }

  // With the lock held: makes the stream and hooks the state callback up.
  std::expected<void, Error> create(const char* name, const pa_sample_spec& sample_format,
                                    const pa_channel_map* map) {
    stream_ = pa_stream_new(connection_->context(), name, &sample_format, map);
    if (stream_ == nullptr) return std::unexpected(stream_error(connection_->context()));
    pa_stream_set_state_callback(stream_, on_state, this);
    return {};
  }

  // With the lock held: makes a record stream on `source` that hands its fragments to `on_read`, and waits
  // until it is ready.
  std::expected<void, Error> connect_record(const char* name, const pa_sample_spec& sample_format,
                                            const pa_channel_map* map, const std::string& source,
                                            pa_stream_request_cb_t on_read, void* userdata) {
    if (auto made = create(name, sample_format, map); !made) return made;
    record_frame_bytes_ = pa_frame_size(&sample_format);
    record_rate_ = sample_format.rate;
    pa_stream_set_read_callback(stream_, on_read, userdata);
    record_format_ = sample_format;
    const pa_buffer_attr attr = record_buffer(sample_format, kStartFragmentUsec);
    connected_at_ = std::chrono::steady_clock::now();
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, kRecordFlags) < 0) {
      return std::unexpected(stream_error(connection_->context()));
    }
    return wait_ready();
  }

  // With the lock held: waits until a connected stream is ready.
  std::expected<void, Error> wait_ready() {
    pa_stream* stream = stream_;
    const bool settled = connection_->wait_for([stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) {
      ready_ = true;
      return {};
    }
    if (!settled) return std::unexpected(Error{ErrorKind::BackendSpecific, "the server did not answer"});
    return std::unexpected(stream_error(connection_->context()));
  }

  std::expected<void, Error> uncork() {
    Connection::Lock lock(*connection_);
    struct Answer {
      pa_threaded_mainloop* loop;
      bool finished = false;
      bool success = false;
    } answer{connection_->loop()};
    pa_operation* operation = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* self = static_cast<Answer*>(userdata);
          self->finished = true;
          self->success = success != 0;
          Connection::signal(self->loop);
        },
        &answer);
    if (operation == nullptr) return std::unexpected(stream_error(connection_->context()));
    const bool done = connection_->wait_for([&] { return answer.finished; });
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (done && answer.success) return {};
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      return std::unexpected(not_available("stream ended"));
    if (!done) return std::unexpected(Error{ErrorKind::BackendSpecific, "the server did not answer"});
    return std::unexpected(
        Error{ErrorKind::BackendSpecific, pa_strerror(pa_context_errno(connection_->context()))});
  }

  // Stops the delivery, tells the server and waits (briefly) for its answer, then joins the thread. No
  // callback runs once this has returned.
  void close() {
    if (!connection_) return;
    {
      Connection::Lock lock(*connection_);
      closing_ = true;
      free_catch_up_timer();
      if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) == 0) {
          pa_stream* stream = stream_;
          connection_->wait_for([stream] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); },
                                kCloseTimeout);
        }
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();
  }

  // With the lock held, in the read callback: the first fragment has come, the steady ones are longer.
  void first_fragment_came() {
    if (steady_) return;
    steady_ = true;
    ask_fragments(kSteadyFragmentUsec);
  }

  // A short fragment: a source that waits for a whole steady fragment hands over what it has captured once
  // its latency drops. A finishing stop asks it, so that the block holding its moment comes.
  void hurry_fragments() {
    if (!connection_) return;
    Connection::Lock lock(*connection_);
    ask_fragments(kHurryFragmentUsec);
  }

  // With the lock held: asks for another fragment length; the server answers when it has set it.
  void ask_fragments(pa_usec_t fragment) {
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const pa_buffer_attr attr = record_buffer(record_format_, fragment);
    if (pa_operation* operation = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }

  // Record streams: hands on what the stream holds, on the loop thread with the lock held (each read, and
  // the catch-up timer). Each fragment goes to `give` (data, or null for as many frames of silence) with
  // the capture of its newest frame, read from the server's timing: a server may hand a block over well
  // after it was captured (PipeWire's pulse server sends whole fragments only), so its arrival does not
  // tell.
  //
  // The capture counts time in frames from its start, so a first frame captured late (the stream is linked
  // to its source a while after it connected; an idle null sink hands out nothing until its two-second
  // block ends) would place everything after it too early: the time from the connect to the first frame's
  // capture is handed on as silence first. The silence and the backlog behind it then go out at a pace the
  // capture's ring takes (its consumer looks every 100 ms), while the rest waits in the server's buffer.
  void pump() {
    if (stream_ == nullptr || closing_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!first_packet_seen_ && connected_at_ && record_rate_ != 0 && pa_stream_readable_size(stream_) > 0) {
      first_packet_seen_ = true;
      const std::size_t first_frames = pa_stream_readable_size(stream_) / record_frame_bytes_;
      // The newest frame of the first packet is taken as captured when it came: an idle null sink's monitor
      // hands out what the sink renders as it renders it, while the server's timing then reads the packet
      // as older by the block the sink rendered ahead.
      const auto first_captured = now - frames_duration(first_frames);
      const auto hole = std::clamp<std::chrono::steady_clock::duration>(first_captured - *connected_at_, {},
                                                                        kLongestStartHole);
      if (hole > kSmallestStartHole) {
        hole_left_ = static_cast<std::size_t>(std::chrono::duration<double>(hole).count() * record_rate_);
        hole_ends_at_ = first_captured;
        catching_up_ = true;
      }
    }
    if (!catching_up_) {
      drain_up_to(std::numeric_limits<std::size_t>::max(), now);
      return;
    }
    if (!pumped_at_ || now - *pumped_at_ >= kCatchUpPace) {
      pumped_at_ = now;
      std::size_t budget = kCatchUpFrames;
      const std::size_t zeros = std::min(hole_left_, budget);
      hole_left_ -= zeros;
      budget -= zeros;
      if (zeros > 0) give(nullptr, zeros, hole_ends_at_ - frames_duration(hole_left_));
      if (hole_left_ == 0) drain_up_to(budget, now);
      if (hole_left_ == 0 && pa_stream_readable_size(stream_) == 0) {
        catching_up_ = false;
        return;
      }
    }
    arm_catch_up();
  }

  // How long `frames` frames of a record stream last.
  std::chrono::steady_clock::duration frames_duration(std::size_t frames) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / static_cast<double>(record_rate_)));
  }

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  std::size_t record_frame_bytes_ = 1;
  std::uint32_t record_rate_ = 0;

 private:
  pa_sample_spec record_format_{};
  bool steady_ = false;  // the steady fragment was asked for
  // What a record stream does with `frames` frames of data (or silence, for null), the newest of them
  // captured at `captured`.
  virtual void give(const void* data, std::size_t frames, CapturedAt captured) {
    (void)data, (void)frames, (void)captured;
  }

  // When the oldest frame not yet read was captured: the stream's latency is its age. Nothing while the
  // server's timing is not known yet.
  std::optional<std::chrono::steady_clock::time_point> oldest_unread_captured(
      std::chrono::steady_clock::time_point now) const {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return std::nullopt;
    if (negative != 0) latency = 0;
    return now - std::chrono::microseconds(latency);
  }

  void drain_up_to(std::size_t budget, std::chrono::steady_clock::time_point now) {
    std::optional<std::chrono::steady_clock::time_point> oldest;
    if (budget > 0 && pa_stream_readable_size(stream_) > 0) oldest = oldest_unread_captured(now);
    while (budget > 0 && pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t frames = bytes / record_frame_bytes_;
      if (frames > 0) {
        // Without the server's timing, the block is taken as captured when it came.
        // Never after its arrival, whatever the server's timing says.
        const auto captured = oldest ? std::min(*oldest + frames_duration(frames), now) : now;
        if (oldest) oldest = captured;
        give(data, frames, captured);
      }
      pa_stream_drop(stream_);
      budget -= std::min(budget, frames);
    }
  }

  void arm_catch_up() {
    const pa_usec_t at = pa_rtclock_now() + std::chrono::microseconds(kCatchUpPace).count();
    if (catch_up_timer_ != nullptr) {
      pa_context_rttime_restart(connection_->context(), catch_up_timer_, at);
      return;
    }
    catch_up_timer_ = pa_context_rttime_new(
        connection_->context(), at,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          static_cast<StreamBase*>(userdata)->pump();
        },
        this);
  }

  void free_catch_up_timer() {
    if (catch_up_timer_ == nullptr) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
    api->time_free(catch_up_timer_);
    catch_up_timer_ = nullptr;
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<StreamBase*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && !self->closing_ && !self->error_reported_ && !PA_STREAM_IS_GOOD(state)) {
      self->error_reported_ = true;
      if (self->on_error_) {
        // A stream the server ended without a failure lost its device all the same.
        self->on_error_(state == PA_STREAM_TERMINATED ? not_available("stream ended")
                                                      : stream_error(self->connection_->context()));
      }
    }
    Connection::signal(self->connection_->loop());
  }

  StreamErrorCallback on_error_;
  bool ready_ = false;  // errors before ready are answers of the build, not callbacks
  std::optional<std::chrono::steady_clock::time_point> connected_at_;
  bool first_packet_seen_ = false;
  bool catching_up_ = false;
  std::size_t hole_left_ = 0;
  std::chrono::steady_clock::time_point hole_ends_at_;  // the first frame's capture
  std::optional<std::chrono::steady_clock::time_point> pumped_at_;
  pa_time_event* catch_up_timer_ = nullptr;
  bool closing_ = false;
  bool error_reported_ = false;
};

class PulseInputStream final : public InputStream, StreamBase {
 public:
  PulseInputStream(std::unique_ptr<Connection> connection, SampleFormat format, InputDataCallback on_data,
                   StreamErrorCallback on_error)
      : StreamBase(std::move(connection), std::move(on_error)),
        format_(format),
        on_data_(std::move(on_data)),
        zeros_(4096) {}
  ~PulseInputStream() override { StreamBase::close(); }
  void close() override { StreamBase::close(); }

  std::expected<void, Error> connect(const SourceRecord& source, const pa_sample_spec& sample_format) {
    Connection::Lock lock(*connection_);
    // The source's own channel map when the counts agree, so the server does not remix.
    const pa_channel_map* map =
        sample_format.channels == source.sample_spec.channels ? &source.channel_map : nullptr;
    return connect_record("Quon microphone", sample_format, map, source.name, on_read, this);
  }

  std::expected<void, Error> play() override { return uncork(); }

  void hurry() override { hurry_fragments(); }

 private:
  static void on_read(pa_stream*, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    self->first_fragment_came();
    self->pump();
  }

  void give(const void* data, std::size_t frames, CapturedAt captured) override {
    std::size_t bytes = frames * record_frame_bytes_;
    if (data != nullptr) {
      deliver(data, bytes, captured);
      return;
    }
    // Silence: as many zeros, in whole frames, so that time stays whole; each piece's newest frame counted
    // back from the last one's.
    const std::size_t piece = (zeros_.size() * sizeof(float) / record_frame_bytes_) * record_frame_bytes_;
    while (bytes > 0) {
      const std::size_t n = std::min(bytes, piece);
      bytes -= n;
      deliver(zeros_.data(), n, captured - frames_duration(bytes / record_frame_bytes_));
    }
  }

  void deliver(const void* data, std::size_t bytes, CapturedAt captured) {
    switch (format_) {
      case SampleFormat::I16:
        on_data_(InputBlock(std::span(static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t))),
                 captured);
        break;
      case SampleFormat::I32:
        on_data_(InputBlock(std::span(static_cast<const std::int32_t*>(data), bytes / sizeof(std::int32_t))),
                 captured);
        break;
      default:
        on_data_(InputBlock(std::span(static_cast<const float*>(data), bytes / sizeof(float))), captured);
        break;
    }
  }

  SampleFormat format_;
  InputDataCallback on_data_;
  std::vector<float> zeros_;
};

class PulseLoopbackStream final : public LoopbackStream, StreamBase {
 public:
  PulseLoopbackStream(std::unique_ptr<Connection> connection, LoopbackDataCallback on_data,
                      StreamErrorCallback on_error)
      : StreamBase(std::move(connection), std::move(on_error)),
        on_data_(std::move(on_data)),
        scratch_(8192),
        zeros_(8192) {}
  ~PulseLoopbackStream() override { close(); }

  std::expected<void, Error> connect(const SinkRecord& sink, std::uint32_t rate) {
    Connection::Lock lock(*connection_);
    // The sink's own channels and map: asking for mono would have the server mix the channels. Its own
    // sample format too where we read it, so the server converts nothing; the first channel becomes float
    // here, which costs a multiplication a sample.
    format_ = loopback_format(sink.sample_spec.format);
    const pa_sample_spec sample_format{pulse_format_of(format_), rate != 0 ? rate : sink.sample_spec.rate,
                                       sink.sample_spec.channels};
    if (!pa_sample_spec_valid(&sample_format)) {
      return std::unexpected(Error{ErrorKind::StreamConfigNotSupported, "channels or rate"});
    }
    sample_rate_ = sample_format.rate;
    channels_ = sample_format.channels;
    return connect_record("Quon system audio", sample_format, &sink.channel_map, sink.monitor_source, on_read,
                          this);
  }

  std::expected<void, Error> play() override { return uncork(); }
  void hurry() override { hurry_fragments(); }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::uint16_t channels() const override { return channels_; }

 private:
  static FrameFormat loopback_format(pa_sample_format_t format) {
    switch (format) {
      case PA_SAMPLE_S16NE:
        return FrameFormat::Int16;
      case PA_SAMPLE_S32NE:
        return FrameFormat::Int32;
      default:
        return FrameFormat::Float32;  // the server converts any other format to float
    }
  }
  static pa_sample_format_t pulse_format_of(FrameFormat format) {
    switch (format) {
      case FrameFormat::Int16:
        return PA_SAMPLE_S16NE;
      case FrameFormat::Int32:
        return PA_SAMPLE_S32NE;
      case FrameFormat::Float32:
      default:
        return PA_SAMPLE_FLOAT32NE;
    }
  }

  static void on_read(pa_stream*, std::size_t, void* userdata) {
    auto* self = static_cast<PulseLoopbackStream*>(userdata);
    self->first_fragment_came();
    self->pump();
  }

  void give(const void* data, std::size_t frames, CapturedAt captured) override {
    // Each piece's newest frame is counted back from the last one's.
    if (data == nullptr) {
      for (std::size_t left = frames; left > 0;) {
        const std::size_t n = std::min(left, zeros_.size());
        left -= n;
        on_data_(std::span<const float>(zeros_.data(), n), captured - frames_duration(left));
      }
      return;
    }
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = first_channel(data, channels_, done, frames, scratch_, format_);
      done += n;
      on_data_(std::span<const float>(scratch_.data(), n), captured - frames_duration(frames - done));
    }
  }

  LoopbackDataCallback on_data_;
  std::vector<float> scratch_;
  std::vector<float> zeros_;
  FrameFormat format_ = FrameFormat::Float32;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

class PulseSilentPlayback final : public SilentPlayback, StreamBase {
 public:
  PulseSilentPlayback(std::unique_ptr<Connection> connection, StreamErrorCallback on_error)
      : StreamBase(std::move(connection), std::move(on_error)) {}
  ~PulseSilentPlayback() override { close(); }

  std::expected<void, Error> connect(const SinkRecord& sink) {
    Connection::Lock lock(*connection_);
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, sink.sample_spec.rate, sink.sample_spec.channels};
    frame_bytes_ = pa_frame_size(&sample_format);
    zeros_.assign(65536 / frame_bytes_ * frame_bytes_, std::byte{0});
    if (auto made = create("Quon silence", sample_format, &sink.channel_map); !made) return made;
    pa_stream_set_write_callback(stream_, on_write, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUsec, &sample_format));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, sink.name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0) {
      return std::unexpected(stream_error(connection_->context()));
    }
    return wait_ready();
  }

 private:
  static void on_write(pa_stream* stream, std::size_t length, void* userdata) {
    auto* self = static_cast<PulseSilentPlayback*>(userdata);
    length -= length % self->frame_bytes_;
    while (length > 0) {
      const std::size_t n = std::min(length, self->zeros_.size());
      if (pa_stream_write(stream, self->zeros_.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      length -= n;
    }
  }

  std::size_t frame_bytes_ = 1;
  std::vector<std::byte> zeros_;
};

InputDevice input_device(const SourceRecord& source) {
  InputDevice device{.handle = source.name, .id = std::optional<std::string>(source.name), .name = ""};
  if (source.description) {
    device.name = *source.description;
  } else {
    device.name = std::unexpected(Error{ErrorKind::BackendSpecific, "the source has no description"});
  }
  return device;
}

OutputDevice output_device(const SinkRecord& sink) {
  OutputDevice device{.handle = sink.name, .id = sink.name, .description = OutputDescription{}};
  if (sink.description) {
    device.description = OutputDescription{.name = *sink.description, .interface_name = sink.product_name};
  } else {
    device.description = std::unexpected(Error{ErrorKind::BackendSpecific, "the sink has no description"});
  }
  return device;
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;  // the server has no signed 8-bit samples
  }
}

// The format a microphone is read in: its own where the capture takes it; any other the server converts to
// float.
SampleFormat input_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16NE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32NE:
      return SampleFormat::I32;
    default:
      return SampleFormat::F32;
  }
}

// A listener on the host's link for as long as it lives.
class PulseDeviceWatch final : public DeviceWatch {
 public:
  PulseDeviceWatch(std::shared_ptr<Link> link, DeviceChangeCallback on_change) : link_(std::move(link)) {
    id_ = link_->listen([on_change = std::move(on_change)](Link::Event event) {
      switch (event) {
        case Link::Event::Connected:
          on_change(DeviceChange::ServerBack);
          break;
        case Link::Event::SourceAdded:
          on_change(DeviceChange::InputAdded);
          break;
        case Link::Event::SinkAdded:
          on_change(DeviceChange::OutputAdded);
          break;
      }
    });
  }
  ~PulseDeviceWatch() override { link_->forget(id_); }

 private:
  std::shared_ptr<Link> link_;
  std::uint64_t id_ = 0;
};

class PulseHost final : public Host {
 public:
  std::expected<std::vector<InputDevice>, Error> input_devices() override {
    auto connection = query_connection();
    if (!connection) return std::unexpected(connection.error());
    auto sources = (*connection)->sources();
    if (!sources) return std::unexpected(sources.error());
    std::vector<InputDevice> devices;
    for (const SourceRecord& source : *sources) {
      if (!source.is_monitor && !source.unplugged) devices.push_back(input_device(source));
    }
    return devices;
  }

  std::optional<InputDevice> default_input_device() override {
    auto connection = query_connection();
    if (!connection) return std::nullopt;
    auto info = (*connection)->server_info();
    if (!info || info->default_source.empty()) return std::nullopt;
    auto source = (*connection)->source(info->default_source);
    if (!source || !*source) return std::nullopt;
    return input_device(**source);
  }

  std::expected<InputConfig, Error> default_input_config(const InputDevice& device) override {
    auto connection = query_connection();
    if (!connection) return std::unexpected(connection.error());
    auto source = (*connection)->source(device.handle);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::unexpected(not_available("no such source"));
    if ((*source)->is_monitor) return std::unexpected(Error{ErrorKind::StreamTypeNotSupported, "a monitor"});
    // The source's own sample format where the capture takes it, so the server converts nothing.
    return InputConfig{input_format((*source)->sample_spec.format), (*source)->sample_spec.channels,
                       (*source)->sample_spec.rate};
  }

  std::expected<std::unique_ptr<InputStream>, Error> build_input_stream(
      const InputDevice& device, std::uint16_t channels, std::uint32_t sample_rate, SampleFormat format,
      InputDataCallback on_data, StreamErrorCallback on_error) override {
    const auto pulse = pulse_format(format);
    if (!pulse) return std::unexpected(Error{ErrorKind::StreamConfigNotSupported, "sample format"});
    const pa_sample_spec sample_format{*pulse, sample_rate, static_cast<std::uint8_t>(channels)};
    if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format)) {
      return std::unexpected(Error{ErrorKind::StreamConfigNotSupported, "channels or rate"});
    }
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto source = (*connection)->source(device.handle);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::unexpected(not_available("no such source"));
    if ((*source)->is_monitor) return std::unexpected(Error{ErrorKind::StreamTypeNotSupported, "a monitor"});
    auto stream = std::make_unique<PulseInputStream>(std::move(*connection), format, std::move(on_data),
                                                     std::move(on_error));
    if (auto connected = stream->connect(**source, sample_format); !connected)
      return std::unexpected(connected.error());
    return stream;
  }

  std::expected<std::vector<OutputDevice>, Error> output_devices() override {
    auto connection = query_connection();
    if (!connection) return std::unexpected(connection.error());
    auto sinks = (*connection)->sinks();
    if (!sinks) return std::unexpected(sinks.error());
    std::vector<OutputDevice> devices;
    for (const SinkRecord& sink : *sinks) devices.push_back(output_device(sink));
    return devices;
  }

  std::optional<OutputDevice> default_output_device() override {
    auto connection = query_connection();
    if (!connection) return std::nullopt;
    auto sink = default_sink(**connection);
    if (!sink) return std::nullopt;
    return output_device(*sink);
  }

  bool has_other_process_session(const OutputDevice& device) override {
    auto connection = query_connection();
    if (!connection) return false;
    auto sink = (*connection)->sink(device.handle);
    if (!sink || !*sink) return false;
    auto inputs = (*connection)->sink_inputs();
    if (!inputs) return false;
    const auto own = static_cast<std::uint32_t>(getpid());
    return std::ranges::any_of(*inputs, [&](const ClientStreamRecord& input) {
      return input.device_index == (*sink)->index && !input.corked && input.process_id != 0 &&
             input.process_id != own;
    });
  }

  std::expected<std::unique_ptr<LoopbackStream>, Error> build_loopback_stream(
      const OutputDevice& device, std::uint32_t sample_rate, LoopbackDataCallback on_data,
      StreamErrorCallback on_error) override {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    auto sink = (*connection)->sink(device.handle);
    if (!sink) return std::unexpected(sink.error());
    if (!*sink || (*sink)->monitor_source.empty()) return std::unexpected(not_available("no such sink"));
    auto stream = std::make_unique<PulseLoopbackStream>(std::move(*connection), std::move(on_data),
                                                        std::move(on_error));
    if (auto connected = stream->connect(**sink, sample_rate); !connected)
      return std::unexpected(connected.error());
    return stream;
  }

  std::expected<std::unique_ptr<SilentPlayback>, Error> open_silent_playback(
      const OutputDevice* device, StreamErrorCallback on_error) override {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    std::optional<SinkRecord> sink;
    if (device != nullptr) {
      auto found = (*connection)->sink(device->handle);
      if (!found) return std::unexpected(found.error());
      sink = std::move(*found);
    } else {
      sink = default_sink(**connection);
    }
    if (!sink) return std::unexpected(not_available("no such sink"));
    auto playback = std::make_unique<PulseSilentPlayback>(std::move(*connection), std::move(on_error));
    if (auto connected = playback->connect(*sink); !connected) return std::unexpected(connected.error());
    return playback;
  }

  std::expected<std::vector<std::uint32_t>, Error> microphone_process_ids() override {
    auto connection = query_connection();
    if (!connection) return std::unexpected(connection.error());
    auto sources = (*connection)->sources();
    if (!sources) return std::unexpected(sources.error());
    auto outputs = (*connection)->source_outputs();
    if (!outputs) return std::unexpected(outputs.error());
    std::vector<std::uint32_t> ids;
    for (const ClientStreamRecord& output : *outputs) {
      const bool on_monitor = std::ranges::any_of(*sources, [&](const SourceRecord& source) {
        return source.index == output.device_index && source.is_monitor;
      });
      if (!output.corked && !on_monitor && output.process_id != 0) ids.push_back(output.process_id);
    }
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  std::expected<std::unique_ptr<DeviceWatch>, Error> watch_devices(DeviceChangeCallback on_change) override {
    auto link = shared_link();
    if (!link) return std::unexpected(link.error());
    return std::make_unique<PulseDeviceWatch>(std::move(*link), std::move(on_change));
  }

 private:
  // The host's link, started with the first watch or query.
  std::expected<std::shared_ptr<Link>, Error> shared_link() {
    std::lock_guard guard(link_mutex_);
    if (!link_) {
      auto started = Link::start();
      if (!started) return std::unexpected(started.error());
      link_ = std::move(*started);
    }
    return link_;
  }

  // The connection a query runs on: the link's, once it is connected, instead of a connection and a main
  // loop thread per query. Until then (and while the server is away) a short-lived one of its own, which
  // also reports the server's absence as before.
  std::expected<std::unique_ptr<Connection>, Error> query_connection() {
    if (auto link = shared_link(); link) {
      (*link)->lock();
      pa_context* context = (*link)->context();
      std::unique_ptr<Connection> borrowed;
      if (context != nullptr) borrowed = Connection::borrow((*link)->loop(), context);
      (*link)->unlock();
      if (borrowed) return borrowed;
    }
    return Connection::open();
  }

  static std::optional<SinkRecord> default_sink(Connection& connection) {
    auto info = connection.server_info();
    if (!info || info->default_sink.empty()) return std::nullopt;
    auto sink = connection.sink(info->default_sink);
    if (!sink) return std::nullopt;
    return std::move(*sink);
  }

  // One long-lived link for every watch and query of this host; it outlives every borrowed connection.
  std::mutex link_mutex_;
  std::shared_ptr<Link> link_;
};

}  // namespace

std::unique_ptr<Host> make_host() {
  return std::make_unique<PulseHost>();
}

}  // namespace quon_platform::audio::pulse
