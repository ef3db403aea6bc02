/*
 * Builds the two bundles of Linux services that run hands to the wiring and to the setup. Each
 * call of system_parts asks for its services anew, so the caller keeps one result and passes its
 * audio host on to meeting_parts.
 */
#include "quon_desktop_linux/system_parts.h"

#include <memory>
#include <utility>

#include "quon_detect/mic/windows.h"
#include "quon_platform/linux_updater.h"
#include "quon_platform/pulse_audio.h"
#include "quon_platform/pulse_mic_users.h"

namespace quon_desktop_lib {

wiring::SystemParts system_parts() {
  return wiring::SystemParts{
      std::shared_ptr<quon_platform::audio::Host>(quon_platform::audio::pulse::make_host()),
      std::shared_ptr<quon_platform::SleepInhibitor>(quon_platform::system_sleep_inhibitor()),
      std::shared_ptr<const quon_platform::Registry>(quon_platform::system_registry()),
      quon_platform::updater::Facility{quon_platform::updater::linux_builder(),
                                       quon_platform::updater::parse_url}};
}

meeting::MeetingParts meeting_parts(std::shared_ptr<quon_platform::audio::Host> audio) {
  std::shared_ptr<quon_platform::MicrophoneUsers> users =
      quon_platform::pulse::make_microphone_users(std::move(audio));
  return meeting::MeetingParts{
      quon_base::clock::steady(),
      [users] {
        // The poll owns a share of users, so it works after this function has returned. Process
        // names are asked for at the time of the poll, not when the parts are made.
        return quon_detect::mic::windows::list_mic_apps([&users] { return users->process_names(); });
      },
      {}};
}

}  // namespace quon_desktop_lib
