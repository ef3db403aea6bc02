// The microphone permission: whether the system's privacy settings forbid desktop programs the microphone
// (the consent store of the registry, read only; Linux has none, so nothing is denied there), and the
// opening of the system's microphone privacy page. The key and the page keep Windows' names: only Windows
// has such a store; on Linux the registry answers no value for it, so nothing is ever denied.
#pragma once

#include <quon_base/json.h>
#include <quon_platform/registry.h>
#include <quon_platform/shell.h>

#include <string_view>

namespace quon_desktop_lib::permissions {

inline constexpr std::string_view kConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
inline constexpr std::string_view kPrivacyPage = "ms-settings:privacy-microphone";

// Argument `kind` of the permission commands.
enum class PermissionKind { Microphone, Screen, Notifications };
inline auto json_variants(std::type_identity<PermissionKind>) {
  return quon_base::json::variants<PermissionKind>({{"microphone", PermissionKind::Microphone},
                                                    {"screen", PermissionKind::Screen},
                                                    {"notifications", PermissionKind::Notifications}});
}

// Answer of `permission_status` and `permission_request`.
enum class PermissionState { Granted, Denied };
inline auto json_variants(std::type_identity<PermissionState>) {
  return quon_base::json::variants<PermissionState>(
      {{"granted", PermissionState::Granted}, {"denied", PermissionState::Denied}});
}

// True when the text value "Value" under `key` is "Deny" (ASCII case ignored, nothing trimmed). Every
// failure to read counts as not denied.
bool consent_denied(const quon_platform::Registry& registry, quon_platform::RegistryRoot root,
                    std::string_view key);

// The machine-wide consent first; the user's "\NonPackaged" key only when that one does not deny.
bool microphone_denied(const quon_platform::Registry& registry);

// Microphone: "denied" when the consent denies it; Screen and Notifications: always "granted".
PermissionState permission_state(PermissionKind kind, const quon_platform::Registry& registry);

// Opens the microphone privacy page; a failure is logged (WARN "microphone_settings_not_opened") and not
// passed on.
void open_microphone_settings(quon_platform::Shell& shell);

}  // namespace quon_desktop_lib::permissions
