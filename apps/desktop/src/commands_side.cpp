// The commands of the side services: the upload bookkeeping (what waits, what is settled, the upload state,
// forgetting a settled recording), saving a file a page hands over into Downloads, and the location query.

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "commands_arms.h"
#include "quon_base/files.h"
#include "quon_base/runtime.h"
#include "quon_base/text.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/location.h"
#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/upload.h"

namespace quon_desktop_lib::commands {

namespace {

namespace ipc = quon_platform::ipc;

// The first header of that name, the name's letter case ignored.
// Whether `folder` holds the running recording, told by its manifest's id as `upload_forget` tells it.
bool is_live_recording(quon_platform::Shell& shell, const std::filesystem::path& folder) {
  const auto live = shell.state<recording::Recordings>().status();
  if (!live) return false;
  const auto manifest = quon_recorder::Manifest::load(folder);
  return manifest && manifest->recording_id && *manifest->recording_id == live->recording_id;
}

const std::string* header_value(const ipc::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (quon_base::lower_ascii(key) == name) return &value;
  }
  return nullptr;
}

// Tab and the visible ASCII characters with the blank: what a file name header may hold.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%" with two hexadecimal digits becomes that byte; any other "%" stays as written.
std::string percent_decoded(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] == '%' && at + 2 < value.size()) {
      const int high = hex_digit(value[at + 1]);
      const int low = hex_digit(value[at + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        at += 2;
        continue;
      }
    }
    out.push_back(value[at]);
  }
  return out;
}

std::string job_failed(std::string_view command, const std::exception& failure) {
  return "the " + std::string(command) + " job failed: " + failure.what();
}

}  // namespace

SyncOutcome upload_waiting(quon_platform::Shell& shell, const Args&) {
  auto root = recording::recordings_root(shell);
  if (!root) return std::unexpected(std::move(root.error()));
  std::optional<std::string> live_id;
  if (const auto status = shell.state<recording::Recordings>().status()) live_id = status->recording_id;
  // A folder the start-up salvage has still to look at is listed once it has: its open piece may yet join.
  // One copy of what it has left, for every folder of this listing, on whichever thread looks at it.
  const std::set<std::string> pending = recording::salvage_pending(shell);
  std::function<bool(const std::string&)> held_back;
  if (!pending.empty()) held_back = [&pending](const std::string& name) { return pending.contains(name); };
  auto waiting =
      upload::list_waiting(*root, live_id, *shell.state<app_services::AppServices>().listings, held_back);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  return ipc::JsonText{std::move(*waiting)};
}

SyncOutcome upload_mark(quon_platform::Shell& shell, const Args& args) {
  auto dir = args.get<std::string>("dir");
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto state = args.get<nlohmann::json>("state");
  if (!state) return std::unexpected(std::move(state.error()));
  auto folder = recording::recording_folder(shell, *dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!state->is_object()) return std::unexpected(std::string("The upload state is an object."));
  // The pages record progress while a recording runs, but settling it then would leave it out of the
  // waiting list once it has stopped: the running recording's state takes no outcome yet.
  if (upload::is_settled(Json(*state)) && is_live_recording(shell, *folder)) {
    return std::unexpected(std::string("Being recorded."));
  }
  if (auto written = upload::write_state(*folder, *state); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return Json(nullptr);
}

SyncOutcome save_download(quon_platform::Shell& shell, const Args& args) {
  const auto* raw = std::get_if<ipc::Raw>(&args.body());
  if (raw == nullptr) return std::unexpected(std::string("Expected the file's bytes."));
  const std::string* header = header_value(args.headers(), "x-file-name");
  if (header == nullptr || !is_header_text(*header)) return std::unexpected(std::string("No file name."));
  const std::string requested = percent_decoded(*header);
  auto folder = shell.downloads_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto created = quon_base::files::create_folders(*folder); !created) {
    return std::unexpected(created.error().text());
  }
  auto saved = upload::save_download(*folder, upload::stored_name(requested), raw->bytes);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return Json(quon_base::utf8_lossy(saved->string()));
}

asio::awaitable<Outcome> upload_kept(quon_platform::Shell& shell, Args args) {
  auto& services = shell.state<app_services::AppServices>();
  // The job catches its own failure and is a named local handed over by move: this compiler's coroutines
  // mishandle a co_await inside a try block and may destroy a temporary argument of a co_await twice.
  auto job = [&shell, listings = services.listings, command = args.command()]() -> Outcome {
    try {
      auto kept = upload::list_kept(shell, *listings);
      if (!kept) return std::unexpected(std::move(kept.error()));
      return ipc::JsonText{std::move(*kept)};
    } catch (const std::exception& failure) {
      return std::unexpected(job_failed(command, failure));
    }
  };
  Outcome outcome = co_await quon_base::runtime::spawn_blocking(services.blocking, std::move(job));
  co_return outcome;
}

asio::awaitable<Outcome> upload_forget(quon_platform::Shell& shell, Args args) {
  auto dir = args.get<std::string>("dir");
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto& services = shell.state<app_services::AppServices>();
  auto job = [&shell, dir = std::move(*dir), command = args.command()]() -> Outcome {
    try {
      auto forgotten = upload::forget(shell, dir);
      if (!forgotten) return std::unexpected(std::move(forgotten.error()));
      return Json(nullptr);
    } catch (const std::exception& failure) {
      return std::unexpected(job_failed(command, failure));
    }
  };
  Outcome outcome = co_await quon_base::runtime::spawn_blocking(services.blocking, std::move(job));
  co_return outcome;
}

asio::awaitable<Outcome> location_now(quon_platform::Shell&, Args) {
  co_return location::now();
}

}  // namespace quon_desktop_lib::commands
