// Idle-sleep holds over D-Bus: logind's inhibitor lock (a file descriptor held open) on the system bus,
// else the desktop portal's inhibition (a request object closed on release) on the session bus. Only
// "idle" is asked for, so a suspend the user asks for is never blocked.
#include "quon_platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

namespace quon_platform {

namespace {

// The limit holds for one call, not for a whole request: when logind and the portal both run into
// it, the caller waits about ten seconds.
constexpr int kCallTimeoutMs = 5'000;

// Frees the error after copying its text, so the caller must not touch the pointer again. Null is
// allowed: `logind_hold` gets here without an error when the reply carries no descriptor list.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Owns the descriptor. logind keeps the lock for as long as it is open, so closing it is the whole
// release and no call goes out.
class LogindHold : public SleepHold {
 public:
  explicit LogindHold(int descriptor) : descriptor_(descriptor) {}
  ~LogindHold() override { ::close(descriptor_); }

 private:
  int descriptor_;
};

// Takes over the caller's reference to `bus` and gives it up last, because the Close call still
// needs it. The release blocks until the portal answers or the time limit passes, and a failed
// Close is ignored.
class PortalHold : public SleepHold {
 public:
  PortalHold(GDBusConnection* bus, std::string handle) : bus_(bus), handle_(std::move(handle)) {}
  ~PortalHold() override {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", handle_.c_str(),
                                                  "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_object_unref(bus_);
  }

 private:
  GDBusConnection* bus_;
  std::string handle_;
};

std::expected<std::unique_ptr<SleepHold>, std::string> logind_hold(std::string_view why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) return std::unexpected("system bus: " + take_message(error));
  const std::string reason(why);
  GUnixFDList* descriptors = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Quon", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &descriptors, nullptr, &error);
  // The lock hangs on the descriptor and not on the connection, so this reference can go before
  // the reply is read.
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected("logind: " + take_message(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The reply holds only an index into the descriptor list. The getter hands out a duplicate, so
  // freeing the list leaves this descriptor open.
  const int descriptor = descriptors != nullptr ? g_unix_fd_list_get(descriptors, index, &error) : -1;
  if (descriptors != nullptr) g_object_unref(descriptors);
  if (descriptor < 0) return std::unexpected("logind: " + take_message(error));
  return std::make_unique<LogindHold>(descriptor);
}

std::expected<std::unique_ptr<SleepHold>, std::string> portal_hold(std::string_view why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected("session bus: " + take_message(error));
  const std::string reason(why);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
  constexpr guint32 kIdle = 8;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Inhibit", "Inhibit", g_variant_new("(sua{sv})", "", kIdle, &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_object_unref(bus);
    return std::unexpected("portal: " + take_message(error));
  }
  // Borrowed from the reply, so the hold must copy it before the reply is freed. On this path the
  // bus is not released, because the hold now owns that reference.
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  auto hold = std::make_unique<PortalHold>(bus, handle);
  g_variant_unref(reply);
  return hold;
}

class DbusSleepInhibitor : public SleepInhibitor {
 public:
  // The portal is asked only after logind has failed, and the error names both causes. Destroying
  // the returned hold ends the inhibition.
  std::expected<std::unique_ptr<SleepHold>, std::string> inhibit_idle_sleep(std::string_view why) override {
    auto logind = logind_hold(why);
    if (logind) return logind;
    auto portal = portal_hold(why);
    if (portal) return portal;
    return std::unexpected(logind.error() + "; " + portal.error());
  }
};

}  // namespace

std::unique_ptr<SleepInhibitor> system_sleep_inhibitor() {
  return std::make_unique<DbusSleepInhibitor>();
}

}  // namespace quon_platform
