/*
 * Answers the program's own commands by looking each name up in one fixed table and running its
 * function in the way the entry asks for. `invoke_handler` is the way in: it runs an entry
 * directly on the calling thread, as a coroutine task, or on the blocking pool, or lets it answer
 * for itself. In each case the request's parts are moved into an `Args`, which the function reads
 * its parameters from, and the outcome goes to the responder as an answer or an error text. Pool
 * calls share one queue in `AppServices`, which keeps them in order.
 */
#include "quon_desktop_lib/commands.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "commands_arms.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/device.h"
#include "quon_desktop_lib/permissions.h"
#include "quon_desktop_lib/recording.h"
#include "quon_seal/ids.h"

namespace quon_desktop_lib::commands {

namespace {

namespace ipc = quon_platform::ipc;
namespace json = quon_base::json;

// Each entry sets exactly one of the four functions. `invoke_handler` tests `async`, `on_pool` and
// `self_answering` in turn and then calls `sync` without a test, so an entry with none set would
// call a null pointer.
struct Arm {
  std::string_view name;
  SyncArm sync = nullptr;
  AsyncBody async = nullptr;
  SelfAnsweringArm self_answering = nullptr;
  SyncArm on_pool = nullptr;  // a sync arm whose file work would hold the main thread
};

// The functions are given by position: sync, async, self-answering, pool. The length comes from
// `answered_commands`, so the two lists must grow together: an extra entry here does not compile,
// but a missing one leaves an entry with an empty name and no function. "permission_status" and
// "permission_request" share one function.
constexpr std::array<Arm, answered_commands.size()> arms{{
    {"device_id", device_id, nullptr},
    {"recordings_dir", recordings_dir, nullptr},
    {"recording_status", recording_status, nullptr},
    {"seal_recording_key", nullptr, seal_recording_key},
    {"upload_piece", nullptr, nullptr, nullptr, upload_piece},
    {"permission_settings", permission_settings, nullptr},
    {"permission_request", nullptr, permission_request},
    {"start_recording", nullptr, start_recording},
    {"stop_recording", nullptr, stop_recording},
    {"pause_recording", nullptr, pause_recording},
    {"list_input_devices", nullptr, list_input_devices},
    {"upload_waiting", nullptr, nullptr, nullptr, upload_waiting},
    {"upload_mark", nullptr, nullptr, nullptr, upload_mark},
    {"save_download", save_download, nullptr},
    {"upload_kept", nullptr, upload_kept},
    {"upload_forget", nullptr, upload_forget},
    {"location_now", nullptr, location_now},
    {"permission_status", nullptr, permission_request},
    {"meeting_settings", meeting_settings, nullptr},
    {"set_meeting_settings", set_meeting_settings, nullptr},
    {"prompt_state", prompt_state, nullptr},
    {"prompt_faded", prompt_faded, nullptr},
    {"prompt_dismiss", prompt_dismiss, nullptr},
    {"prompt_ignore_app", prompt_ignore_app, nullptr},
    {"prompt_open_app", prompt_open_app, nullptr},
    {"prompt_open_privacy", prompt_open_privacy, nullptr},
    {"prompt_record", nullptr, prompt_record},
    {"prompt_stop", nullptr, prompt_stop},
    {"update_status", update_status, nullptr},
    {"update_install", nullptr, nullptr, update_install},
    {"prompt_fit", prompt_fit, nullptr},
    {"island_fit", island_fit, nullptr},
    {"island_faded", island_faded, nullptr},
    {"island_open", island_open, nullptr},
}};

const Arm* find_arm(std::string_view name) {
  for (const Arm& arm : arms) {
    if (arm.name == name) return &arm;
  }
  return nullptr;
}

// `args` and `responder` are taken by value so that they live in the coroutine's frame across the
// wait; `shell` is only a reference and must outlive the task.
asio::awaitable<void> run_command(quon_platform::Shell& shell, Args args, ipc::Responder responder,
                                  AsyncBody body) {
  Outcome outcome = co_await body(shell, std::move(args));
  if (outcome) {
    responder.answer(std::move(*outcome));
  } else {
    responder.fail(std::move(outcome.error()));
  }
}

using OrderedCalls = app_services::AppServices::OrderedCalls;

// On the blocking pool: runs the waiting calls one after another until none is left.
void take_calls(const std::shared_ptr<OrderedCalls>& calls) {
  while (true) {
    std::function<void()> call;
    {
      const std::lock_guard guard(calls->mutex);
      if (calls->waiting.empty()) {
        // Cleared under the same lock that found the queue empty. Were the lock released in
        // between, a call could be queued while `running` still read true, no new job would be
        // posted, and that call would wait until another one came.
        calls->running = false;
        return;
      }
      call = std::move(calls->waiting.front());
      calls->waiting.pop_front();
    }
    // Runs without the lock, so new calls can be queued while a slow one is at work.
    call();
  }
}

// Runs a sync arm on the blocking pool and answers from there. The upload calls run one at a time in the
// order in which they came, so the last of two states written for a folder still wins.
void run_on_pool(quon_platform::Shell& shell, Args args, ipc::Responder responder, SyncArm arm) {
  auto& services = shell.state<app_services::AppServices>();
  auto job = [&shell, args = std::move(args), responder = std::move(responder), arm]() {
    SyncOutcome outcome;
    // A standard exception becomes an error answer. If it left the job instead, `take_calls` would
    // end with `running` still true, and the calls behind it would never start.
    try {
      outcome = arm(shell, args);
    } catch (const std::exception& failure) {
      outcome = std::unexpected("the " + args.command() + " job failed: " + failure.what());
    }
    if (outcome) {
      responder.answer(std::move(*outcome));
    } else {
      responder.fail(std::move(outcome.error()));
    }
  };
  const std::shared_ptr<OrderedCalls> calls = services.upload_calls;
  {
    const std::lock_guard guard(calls->mutex);
    calls->waiting.push_back(std::move(job));
    // At most one job drains the queue. If A is running when B and C arrive, both are only queued,
    // and the loop that ran A takes B and then C.
    if (calls->running) return;
    calls->running = true;
  }
  // The job holds its own share of the queue, so the queue outlives this function.
  quon_base::runtime::post_blocking(services.blocking, [calls] { take_calls(calls); });
}

}  // namespace

Args::Args(std::string command, ipc::Body body, ipc::Headers headers)
    : command_(std::move(command)), body_(std::move(body)), headers_(std::move(headers)) {}

// The pointer leads into `body_`, so it is valid only as long as this `Args`. A null pointer means
// that an optional key is absent; a key whose value is JSON null gives a pointer to that null
// instead. A bytes payload is an error even for an optional key, while a JSON payload that is not
// an object counts as having no keys.
std::expected<const Json*, std::string> Args::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<ipc::Raw>(body_)) {
    return std::unexpected(quon_base::invalid_args(command_, key,
                                                   "command " + command_ + " expected a value for key " +
                                                       std::string(key) +
                                                       " but the IPC call used a bytes payload"));
  }
  const Json* payload = std::get_if<Json>(&body_);
  if (payload != nullptr && payload->is_object()) {
    const auto found = payload->find(std::string(key));
    if (found != payload->end()) return &*found;
  }
  if (!required) return nullptr;
  return std::unexpected(quon_base::invalid_args(
      command_, key, "command " + command_ + " missing required key " + std::string(key)));
}

std::expected<json::Value, std::string> Args::to_value(const Json& json) {
  auto value = json::from_json(json);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

void spawn_command(quon_platform::Shell& shell, ipc::Request request, ipc::Responder responder,
                   AsyncBody body) {
  auto& services = shell.state<app_services::AppServices>();
  Args args(std::move(request.command), std::move(request.body), std::move(request.headers));
  // Copied out first, because `args` is moved into the coroutine in the same call that needs the
  // name.
  const std::string name = args.command();
  // The handle is dropped: nobody awaits, joins or aborts a command task.
  quon_base::runtime::spawn(services.tasks, run_command(shell, std::move(args), std::move(responder), body),
                            name);
}

ipc::CommandHandler command_handler(quon_platform::Shell& shell) {
  // Holds the shell by reference, so the shell must outlive the returned handler.
  return [&shell](ipc::Request request, ipc::Responder responder) {
    return invoke_handler(shell, std::move(request), std::move(responder));
  };
}

SyncOutcome device_id(quon_platform::Shell& shell, const Args&) {
  auto identity = device::identity(shell);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return Json(quon_seal::format_id((*identity)->id));
}

SyncOutcome recordings_dir(quon_platform::Shell& shell, const Args&) {
  auto root = recording::recordings_root(shell);
  if (!root) return std::unexpected(std::move(root.error()));
  // The path is made valid UTF-8 for the JSON answer, so a folder name with other bytes may come
  // back altered and not match the one on disk.
  return Json(quon_base::utf8_lossy(root->string()));
}

SyncOutcome permission_settings(quon_platform::Shell& shell, const Args& args) {
  auto kind = args.get<permissions::PermissionKind>("kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Any other kind opens nothing and still answers null, so the page cannot tell the two cases
  // apart.
  if (*kind == permissions::PermissionKind::Microphone) permissions::open_microphone_settings(shell);
  return Json(nullptr);
}

asio::awaitable<Outcome> permission_request(quon_platform::Shell& shell, Args args) {
  auto kind = args.get<permissions::PermissionKind>("kind");
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  // Without a registry to read the state from, the answer is `Granted`.
  const auto& registry = shell.state<recording::Recordings>().parts.registry;
  const auto state =
      registry ? permissions::permission_state(*kind, *registry) : permissions::PermissionState::Granted;
  co_return json::to_json(state);
}

asio::awaitable<Outcome> list_input_devices(quon_platform::Shell& shell, Args) {
  // The qualified name is needed: inside this namespace the plain name means this arm itself,
  // which hides the one-argument function.
  auto devices = co_await quon_desktop_lib::list_input_devices(shell);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  Json answer = Json::object();
  answer["devices"] = devices->devices;
  answer["default"] = devices->default_name;
  co_return answer;
}

}  // namespace quon_desktop_lib::commands

namespace quon_desktop_lib {

// The result tells whether the command is known, not whether it worked: a `device_id` call that
// fails still returns true, with the error sent through the responder. On false nothing has been
// answered, and that is left to the caller.
bool invoke_handler(quon_platform::Shell& shell, quon_platform::ipc::Request request,
                    quon_platform::ipc::Responder responder) {
  const commands::Arm* arm = commands::find_arm(request.command);
  if (arm == nullptr) return false;
  if (arm->async != nullptr) {
    commands::spawn_command(shell, std::move(request), std::move(responder), arm->async);
    return true;
  }
  if (arm->on_pool != nullptr) {
    commands::run_on_pool(
        shell,
        commands::Args(std::move(request.command), std::move(request.body), std::move(request.headers)),
        std::move(responder), arm->on_pool);
    return true;
  }
  // From here on the function runs on the calling thread and holds it until it is done. `args`
  // ends with this call, so a self-answering function must not keep a reference to it.
  const commands::Args args(std::move(request.command), std::move(request.body), std::move(request.headers));
  if (arm->self_answering != nullptr) {
    arm->self_answering(shell, args, responder);
    return true;
  }
  commands::SyncOutcome outcome = arm->sync(shell, args);
  if (outcome) {
    responder.answer(std::move(*outcome));
  } else {
    responder.fail(std::move(outcome.error()));
  }
  return true;
}

asio::awaitable<std::expected<quon_audio_actual::mic::InputDevices, std::string>> list_input_devices(
    quon_platform::Shell& shell) {
  auto& services = shell.state<app_services::AppServices>();
  // The device layer lives as long as `AppServices`, which outlives every task.
  quon_platform::audio::Host* host = services.audio.get();
  // Having no audio host is not an error: the page gets an empty list with the unknown-microphone
  // name as the default, and the pool is not used.
  if (host == nullptr) {
    co_return quon_audio_actual::mic::InputDevices{{},
                                                   std::string(quon_audio_actual::mic::kUnknownMicrophone)};
  }
  // The job catches its own failure, and is a named local handed over by move: this compiler's coroutines
  // mishandle a co_await inside a try block and may destroy a temporary argument of a co_await twice.
  auto job = [host]() -> std::optional<quon_audio_actual::mic::InputDevices> {
    try {
      return quon_audio_actual::mic::list_input_devices(*host);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<quon_audio_actual::mic::InputDevices> listed =
      co_await quon_base::runtime::spawn_blocking(services.blocking, std::move(job));
  // An empty result stands for an exception caught in the job; its text is dropped, and the caller
  // gets this fixed one.
  if (!listed) co_return std::unexpected(std::string("the device listing job failed"));
  co_return std::move(*listed);
}

}  // namespace quon_desktop_lib
