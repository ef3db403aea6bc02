// Who holds the microphone, on PulseAudio. A poll asks the host for the processes that record from a source
// that is no monitor; the host runs the query on its long-lived link, so a poll a second opens no
// connection of its own once the link is up. Only the names are found here.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "quon_platform/pulse_mic_users.h"

namespace quon_platform::pulse {

namespace {

class PulseMicrophoneUsers final : public MicrophoneUsers {
 public:
  explicit PulseMicrophoneUsers(std::shared_ptr<audio::Host> host) : host_(std::move(host)) {}

  std::expected<std::vector<std::string>, std::string> process_names() override {
    auto ids = host_->microphone_process_ids();
    if (!ids) {
      const audio::Error& error = ids.error();
      return std::unexpected("PulseAudio: " + (error.kind == audio::ErrorKind::BackendSpecific
                                                   ? error.description
                                                   : audio::error_text(error)));
    }
    const auto own = static_cast<std::uint32_t>(getpid());
    std::vector<std::uint32_t> pids;
    for (std::uint32_t pid : *ids) {
      if (pid != 0 && pid != own) pids.push_back(pid);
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
  std::shared_ptr<audio::Host> host_;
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

std::unique_ptr<MicrophoneUsers> make_microphone_users(std::shared_ptr<audio::Host> host) {
  return std::make_unique<PulseMicrophoneUsers>(std::move(host));
}

}  // namespace quon_platform::pulse
