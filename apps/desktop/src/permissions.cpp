/*
 * Answers whether microphone use is refused, from consent values in the registry, and opens the
 * settings page for it. The machine-wide value is read first, then the user's, and one refusal is
 * enough. Nothing is cached, so each question reads the registry afresh. A value that is absent,
 * unreadable or not text counts as no refusal.
 */
#include "quon_desktop_lib/permissions.h"

#include <quon_base/log.h>

#include <string>

namespace quon_desktop_lib::permissions {

namespace {

constexpr std::string_view kTarget = "quon_desktop_lib::permissions";

// Compares ASCII letters without regard to case, so "Deny" and "DENY" match, while "Denied" fails
// on its length.
bool is_deny(std::string_view text) {
  constexpr std::string_view kDeny = "deny";
  if (text.size() != kDeny.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDeny[i]) return false;
  }
  return true;
}

}  // namespace

bool consent_denied(const quon_platform::Registry& registry, quon_platform::RegistryRoot root,
                    std::string_view key) {
  auto value = registry.read(root, key, "Value");
  if (!value) return false;
  using Type = quon_platform::RegistryValue::Type;
  if (value->type != Type::Text && value->type != Type::ExpandableText) return false;
  // Trailing NULs would spoil the length check in is_deny: "Deny" plus one NUL is five characters,
  // not four.
  std::string_view text = value->text;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return is_deny(text);
}

bool microphone_denied(const quon_platform::Registry& registry) {
  if (consent_denied(registry, quon_platform::RegistryRoot::LocalMachine, kConsentKey)) return true;
  const std::string user_key = std::string(kConsentKey) + "\\NonPackaged";
  return consent_denied(registry, quon_platform::RegistryRoot::CurrentUser, user_key);
}

PermissionState permission_state(PermissionKind kind, const quon_platform::Registry& registry) {
  // Kinds other than the microphone are answered as granted without a registry read.
  if (kind == PermissionKind::Microphone && microphone_denied(registry)) return PermissionState::Denied;
  return PermissionState::Granted;
}

void open_microphone_settings(quon_platform::Shell& shell) {
  auto opened = shell.open_url(kPrivacyPage);
  if (!opened) quon_base::log::warn(kTarget, "microphone_settings_not_opened", {{"error", opened.error()}});
}

}  // namespace quon_desktop_lib::permissions
