/*
 * Keeps one long-lived connection to the sound server and tells listeners when it becomes ready
 * and when a source or sink appears. Connecting never blocks: the context's state callback either
 * announces the connection or drops the context and sets a timer for a fresh attempt, with growing
 * delays. After start, this all runs on the loop thread with the loop's lock held, and that lock
 * also guards the listeners, the context and the flags.
 */
#include "pulse/link.h"

#include <algorithm>
#include <string>

#include "quon_base/log.h"

namespace quon_platform::audio::pulse {

namespace {

constexpr std::string_view kTarget = "quon_platform::audio::pulse";

}  // namespace

// An unreachable server is not an error here: the attempt schedules its own retry and the link is
// returned unconnected. Only a missing loop or thread fails.
std::expected<std::unique_ptr<Link>, Error> Link::start() {
  std::unique_ptr<Link> link(new Link());
  link->loop_ = pa_threaded_mainloop_new();
  if (link->loop_ == nullptr)
    return std::unexpected(Error{ErrorKind::BackendSpecific, "cannot create a main loop"});
  pa_threaded_mainloop_set_name(link->loop_, "pulse-link");
  // The first attempt is made before the thread runs, so no lock is needed yet.
  link->connect();
  if (pa_threaded_mainloop_start(link->loop_) < 0) {
    return std::unexpected(Error{ErrorKind::BackendSpecific, "cannot start the main loop"});
  }
  return link;
}

Link::~Link() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  // Set under the lock together with freeing the timer, so no new attempt can begin before the
  // thread is joined.
  stopping_ = true;
  if (reconnect_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(reconnect_);
  reconnect_ = nullptr;
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

// Takes the loop lock, which the library forbids on the loop's own thread, so listeners must not
// call this or forget. A listener added once the context is ready gets no Connected for it and has
// to look at context().
std::uint64_t Link::listen(Listener listener) {
  pa_threaded_mainloop_lock(loop_);
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  pa_threaded_mainloop_unlock(loop_);
  return id;
}

// Waits for a running notification to finish, so the listener is not called after this returns. An
// unknown id changes nothing.
void Link::forget(std::uint64_t id) {
  pa_threaded_mainloop_lock(loop_);
  listeners_.erase(id);
  pa_threaded_mainloop_unlock(loop_);
}

// Hands out no reference. The lock must stay held while the pointer is used, as a loss releases
// the context.
pa_context* Link::context() const {
  if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) return nullptr;
  return context_;
}

void Link::notify(Event event) {
  for (auto& [id, listener] : listeners_) listener(event);
}

// Builds a new context each time, because one that has failed cannot connect again.
void Link::connect() {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Quon");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quon", properties);
  pa_proplist_free(properties);
  if (context_ == nullptr) {
    report_loss("cannot create a context");
    schedule_reconnect();
    return;
  }
  pa_context_set_state_callback(context_, on_state, this);
  pa_context_set_subscribe_callback(context_, on_subscription, this);
  // Never start a server: one started here would outlive us as an orphan.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    report_loss(pa_strerror(pa_context_errno(context_)));
    schedule_reconnect();
  }
}

void Link::report_loss(const char* error) {
  // Once per loss, not per attempt.
  if (loss_reported_) return;
  quon_base::log::warn(kTarget, ever_connected_ ? "sound_server_lost" : "sound_server_unreachable",
                       {{"error", error}});
  loss_reported_ = true;
}

void Link::schedule_reconnect() {
  // One timer at a time: a failure may be reported by both the callback and the connect call.
  if (stopping_ || reconnect_ != nullptr) return;
  if (context_ != nullptr) {
    // Also from inside the context's own state callback: the library holds a reference while it runs.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  struct timeval when {};
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(delay_).count();
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(usec));
  reconnect_ = pa_threaded_mainloop_get_api(loop_)->time_new(pa_threaded_mainloop_get_api(loop_), &when,
                                                             on_reconnect, this);
  // Doubled after use: following a loss the waits are kFirstReconnect, then 2 and 4 times that, up
  // to kLongestReconnect.
  delay_ = std::min(delay_ * 2, kLongestReconnect);
}

void Link::on_reconnect(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
  auto* self = static_cast<Link*>(userdata);
  api->time_free(event);
  // Cleared before connecting, since a failed attempt must be able to schedule the next timer.
  self->reconnect_ = nullptr;
  if (!self->stopping_) self->connect();
}

void Link::on_state(pa_context* context, void* userdata) {
  auto* self = static_cast<Link*>(userdata);
  if (context != self->context_) return;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      self->delay_ = kFirstReconnect;
      const auto mask =
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK);
      if (pa_operation* operation = pa_context_subscribe(context, mask, nullptr, nullptr)) {
        // Nobody waits for the result, as waiting on the loop thread would block it; dropping the
        // reference does not cancel the request.
        pa_operation_unref(operation);
      } else {
        quon_base::log::warn(kTarget, "sound_server_subscribe_failed",
                             {{"error", pa_strerror(pa_context_errno(context))}});
      }
      if (self->loss_reported_) quon_base::log::info(kTarget, "sound_server_back");
      self->loss_reported_ = false;
      self->ever_connected_ = true;
      // Last, so listeners already find context() ready.
      self->notify(Event::Connected);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->report_loss(pa_strerror(pa_context_errno(context)));
      self->schedule_reconnect();
      break;
    default:
      break;
  }
}

void Link::on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  auto* self = static_cast<Link*>(userdata);
  // The type packs kind and facility together, and "new" is zero, so it must be masked and
  // compared. A new source is 0x01 and passes; a changed one is 0x11 and is dropped.
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) self->notify(Event::SourceAdded);
  if (facility == PA_SUBSCRIPTION_EVENT_SINK) self->notify(Event::SinkAdded);
}

}  // namespace quon_platform::audio::pulse
