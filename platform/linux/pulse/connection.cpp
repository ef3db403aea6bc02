/*
 * Connects to the sound server and turns its asynchronous queries into blocking calls that return
 * plain records. A query takes the loop lock, starts a library operation with a collector on its
 * own stack, and sleeps in wait_for until the callback on the loop thread fills the collector and
 * signals. The lock has to be held from starting the operation until the wait ends, since caller
 * and loop thread share the collector, the context and the timeout flag. Opening retries refused
 * attempts, and the destructor tears down whatever an attempt had built, or just drops the
 * reference of a borrowed context.
 */
#include "pulse/connection.h"

#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

namespace quon_platform::audio::pulse {

namespace {

std::optional<std::string> text(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The whole property must be one decimal number that fits 32 bits. "1234" gives 1234, while "12a"
// stops before the end and "4294967296" overflows, so both give 0, as does an empty value.
std::uint32_t process_id(const pa_proplist* properties) {
  const char* value = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (value == nullptr) return 0;
  std::uint32_t pid = 0;
  const char* end = value + std::strlen(value);
  auto [ptr, ec] = std::from_chars(value, end, pid);
  if (ec != std::errc() || ptr != end) return 0;
  return pid;
}

// Copies every string, because the library's info struct is valid only during the callback that
// delivers it.
SourceRecord source_record(const pa_source_info& info) {
  SourceRecord record;
  record.index = info.index;
  record.name = info.name != nullptr ? info.name : "";
  record.description = text(info.description);
  record.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  // A source without ports keeps unplugged false, since nothing reports on its jack. A port of
  // unknown availability counts as available: ports {no, unknown} give false, {no, no} give true.
  if (info.n_ports > 0) {
    bool any_available = false;
    for (std::uint32_t i = 0; i < info.n_ports; ++i) {
      if (info.ports[i]->available != PA_PORT_AVAILABLE_NO) any_available = true;
    }
    record.unplugged = !any_available;
  }
  record.sample_spec = info.sample_spec;
  record.channel_map = info.channel_map;
  return record;
}

SinkRecord sink_record(const pa_sink_info& info) {
  SinkRecord record;
  record.index = info.index;
  record.name = info.name != nullptr ? info.name : "";
  record.description = text(info.description);
  record.product_name = text(pa_proplist_gets(info.proplist, PA_PROP_DEVICE_PRODUCT_NAME));
  record.monitor_source = info.monitor_source_name != nullptr ? info.monitor_source_name : "";
  record.sample_spec = info.sample_spec;
  record.channel_map = info.channel_map;
  return record;
}

ClientStreamRecord sink_input_record(const pa_sink_input_info& info) {
  return {.device_index = info.sink, .corked = info.corked != 0, .process_id = process_id(info.proplist)};
}

ClientStreamRecord source_output_record(const pa_source_output_info& info) {
  return {.device_index = info.source, .corked = info.corked != 0, .process_id = process_id(info.proplist)};
}

// Collects the items of one list query; `finished` turns true at the end of the list or on failure.
template <class Info, class Record, Record (*convert)(const Info&)>
struct Collector {
  pa_threaded_mainloop* loop;
  std::vector<Record> records;
  bool finished = false;
  bool failed = false;

  static void callback(pa_context*, const Info* info, int eol, void* userdata) {
    auto* self = static_cast<Collector*>(userdata);
    // The library calls once per item with eol 0, then once more with a positive eol at the end or
    // a negative one on failure. Two sinks therefore make three calls, and only the last one wakes
    // the waiter.
    if (eol < 0) {
      self->failed = true;
    } else if (eol == 0 && info != nullptr) {
      self->records.push_back(convert(*info));
    }
    if (eol != 0) {
      self->finished = true;
      Connection::signal(self->loop);
    }
  }
};

// Runs a list query to its end; a query that names a missing entity answers an empty list.
template <class C>
std::expected<std::vector<typename decltype(C::records)::value_type>, Error> collect(Connection& connection,
                                                                                     C& collector,
                                                                                     pa_operation* operation,
                                                                                     const char* what) {
  // The operation was started while the arguments were evaluated, so the caller must already hold
  // the lock. A null operation means the request was never sent and no callback will come.
  if (operation == nullptr) return std::unexpected(backend_error(connection.context(), what));
  const bool done = connection.wait_for([&] { return collector.finished; });
  // Without the cancel, a late answer would write into a collector whose stack frame is gone. The
  // unref gives up only our reference and would not stop the callback.
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!done) return std::unexpected(Error{ErrorKind::BackendSpecific, std::string(what) + ": no answer"});
  if (collector.failed) {
    // The context keeps just its latest error, so it is read here, before the lock is released and
    // another request can replace it.
    if (pa_context_errno(connection.context()) == PA_ERR_NOENTITY) return std::move(collector.records);
    return std::unexpected(backend_error(connection.context(), what));
  }
  return std::move(collector.records);
}

// The one record a lookup by name found, or nullopt when the name is unknown.
template <class Record>
std::expected<std::optional<Record>, Error> first_found(std::expected<std::vector<Record>, Error> found) {
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

// Carries no state itself; the waiter wakes and reads the context's state again.
void on_context_state(pa_context*, void* userdata) {
  Connection::signal(static_cast<pa_threaded_mainloop*>(userdata));
}

}  // namespace

Error backend_error(pa_context* context, const char* what) {
  // A null context has no error to ask for, so the unknown code stands in and the message still
  // has a text.
  const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  return Error{ErrorKind::BackendSpecific, std::string(what) + ": " + pa_strerror(code)};
}

Error stream_error(pa_context* context) {
  const int code = pa_context_errno(context);
  switch (code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_NODATA:
      return Error{ErrorKind::DeviceNotAvailable, pa_strerror(code)};
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_TOOLARGE:
      return Error{ErrorKind::StreamConfigNotSupported, pa_strerror(code)};
    case PA_ERR_INVALID:
      return Error{ErrorKind::InvalidArgument, pa_strerror(code)};
    default:
      return Error{ErrorKind::BackendSpecific, pa_strerror(code)};
  }
}

// Only a refused connection is retried. The pauses are 10, 20, 40 and 80 ms, so five attempts add
// at most 150 ms of sleep; the fifth result is returned whatever it is. Failures that leave the
// code at PA_OK, such as a missing main loop, return at once.
std::expected<std::unique_ptr<Connection>, Error> Connection::open() {
  // A busy server refuses connections while its listen queue is full (several clients connecting at
  // once); such a refusal passes within moments, so it is tried again a few times.
  auto pause = std::chrono::milliseconds(10);
  for (int attempt = 1;; ++attempt) {
    int code = PA_OK;
    auto connection = try_open(code);
    if (connection || code != PA_ERR_CONNECTIONREFUSED || attempt == 5) return connection;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

std::expected<std::unique_ptr<Connection>, Error> Connection::try_open(int& code) {
  // Owned from the first step, so each early return below runs the destructor, which copes with a
  // null loop or context.
  std::unique_ptr<Connection> connection(new Connection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) {
    return std::unexpected(Error{ErrorKind::BackendSpecific, "cannot create a main loop"});
  }
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Quon");
  connection->context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->loop_), "Quon", properties);
  pa_proplist_free(properties);
  if (connection->context_ == nullptr) {
    return std::unexpected(Error{ErrorKind::BackendSpecific, "cannot create a context"});
  }
  // Set before connecting so that no state change goes by without a wakeup. The thread is not
  // running yet, so these calls need no lock.
  pa_context_set_state_callback(connection->context_, on_context_state, connection->loop_);
  // Never start a server: one started here would outlive us as an orphan.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    code = pa_context_errno(connection->context_);
    return std::unexpected(backend_error(connection->context_, "connecting to the sound server"));
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return std::unexpected(Error{ErrorKind::BackendSpecific, "cannot start the main loop"});
  }
  // Declared after the connection, so on a failed return the lock is released before the
  // destructor stops the loop; stopping with the lock held would deadlock. It keeps its own loop
  // pointer, so moving the connection out on success does not disturb it.
  Lock lock(*connection);
  pa_context* context = connection->context_;
  // Also ends on a failed or terminated state, so a true result does not yet mean ready and the
  // state is checked again below.
  const bool ready = connection->wait_for([context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!ready || pa_context_get_state(context) != PA_CONTEXT_READY) {
    code = pa_context_errno(context);
    return std::unexpected(backend_error(context, "connecting to the sound server"));
  }
  return connection;
}

std::unique_ptr<Connection> Connection::borrow(pa_threaded_mainloop* loop, pa_context* context) {
  std::unique_ptr<Connection> connection(new Connection());
  connection->loop_ = loop;
  // The extra reference is paired with the unref in the destructor, which takes the loop's lock
  // itself.
  connection->context_ = pa_context_ref(context);
  connection->owned_ = false;
  return connection;
}

Connection::~Connection() {
  if (!owned_) {
    pa_threaded_mainloop_lock(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    return;
  }
  if (loop_ != nullptr && context_ != nullptr) {
    pa_threaded_mainloop_lock(loop_);
    // Cleared first, so the disconnect does not call back into a connection being destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_threaded_mainloop_unlock(loop_);
  }
  // Joins the loop thread, which needs the lock to finish, so the lock must be free by now.
  // Afterwards no callback can run and the context is released without locking; the loop goes last
  // because the context was built on its API.
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

// Runs on the loop thread with the lock held, so the flag needs no further protection.
void Connection::on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  self->timed_out_ = true;
  signal(self->loop_);
}

bool Connection::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // An answer that is already there costs no timer.
  if (done()) return true;
  timed_out_ = false;
  const auto usec =
      static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  // The deadline is absolute on the library's monotonic clock, in microseconds: 5000 ms becomes
  // now + 5000000.
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + usec, on_timer, this);
  // A signal wakes waiters whatever its cause, so each wakeup checks everything again. The wait
  // releases the lock while asleep, which is what lets callbacks run.
  while (!done() && !timed_out_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    pa_threaded_mainloop_wait(loop_);
  }
  // Freed under the lock before returning, so it cannot fire into a later wait or a destroyed
  // connection.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  // Asked once more, so an answer that arrived together with the timeout still counts.
  return done();
}

// This query has a single callback and no end marker. A null info means failure, so finished is
// set either way to end the wait, and the missing info afterwards covers both a refusal and a
// timeout.
std::expected<ServerInfo, Error> Connection::server_info() {
  struct Answer {
    pa_threaded_mainloop* loop;
    std::optional<ServerInfo> info;
    bool finished = false;
  } answer{loop_, std::nullopt};
  Lock lock(*this);
  pa_operation* operation = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Answer*>(userdata);
        if (info != nullptr) {
          self->info = ServerInfo{info->default_sink_name != nullptr ? info->default_sink_name : "",
                                  info->default_source_name != nullptr ? info->default_source_name : ""};
        }
        self->finished = true;
        signal(self->loop);
      },
      &answer);
  if (operation == nullptr) return std::unexpected(backend_error(context_, "asking for the server info"));
  const bool done = wait_for([&] { return answer.finished; });
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!answer.info) return std::unexpected(backend_error(context_, "asking for the server info"));
  return std::move(*answer.info);
}

using SourceCollector = Collector<pa_source_info, SourceRecord, source_record>;
using SinkCollector = Collector<pa_sink_info, SinkRecord, sink_record>;
using SinkInputCollector = Collector<pa_sink_input_info, ClientStreamRecord, sink_input_record>;
using SourceOutputCollector = Collector<pa_source_output_info, ClientStreamRecord, source_output_record>;

std::expected<std::vector<SourceRecord>, Error> Connection::sources() {
  // Declared before the lock, here and in the queries below, so it outlives the locked section in
  // which callbacks may write to it.
  SourceCollector collector{loop_, {}};
  Lock lock(*this);
  return collect(*this, collector,
                 pa_context_get_source_info_list(context_, SourceCollector::callback, &collector),
                 "listing the sources");
}

// An unknown name makes the server answer with a missing entity, which collect turns into an empty
// list and first_found into nullopt, not an error.
std::expected<std::optional<SourceRecord>, Error> Connection::source(const std::string& name) {
  SourceCollector collector{loop_, {}};
  Lock lock(*this);
  return first_found(collect(
      *this, collector,
      pa_context_get_source_info_by_name(context_, name.c_str(), SourceCollector::callback, &collector),
      "looking up a source"));
}

std::expected<std::vector<SinkRecord>, Error> Connection::sinks() {
  SinkCollector collector{loop_, {}};
  Lock lock(*this);
  return collect(*this, collector,
                 pa_context_get_sink_info_list(context_, SinkCollector::callback, &collector),
                 "listing the sinks");
}

std::expected<std::optional<SinkRecord>, Error> Connection::sink(const std::string& name) {
  SinkCollector collector{loop_, {}};
  Lock lock(*this);
  return first_found(
      collect(*this, collector,
              pa_context_get_sink_info_by_name(context_, name.c_str(), SinkCollector::callback, &collector),
              "looking up a sink"));
}

// The records' device_index is a sink index here, to be matched against SinkRecord::index.
std::expected<std::vector<ClientStreamRecord>, Error> Connection::sink_inputs() {
  SinkInputCollector collector{loop_, {}};
  Lock lock(*this);
  return collect(*this, collector,
                 pa_context_get_sink_input_info_list(context_, SinkInputCollector::callback, &collector),
                 "listing the playback streams");
}

// Here device_index refers to a source instead, so these records must not be mixed with those of
// sink_inputs.
std::expected<std::vector<ClientStreamRecord>, Error> Connection::source_outputs() {
  SourceOutputCollector collector{loop_, {}};
  Lock lock(*this);
  return collect(
      *this, collector,
      pa_context_get_source_output_info_list(context_, SourceOutputCollector::callback, &collector),
      "listing the recording streams");
}

}  // namespace quon_platform::audio::pulse
