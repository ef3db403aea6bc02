// Deep-link registration, the file manager, and the credential store.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <fstream>

#include "quon_base/folders.h"
#include "quon_platform/gtk/single_instance.h"

namespace quon_platform::gtk {
namespace {

// Frees the error after copying its message, so callers must not use the pointer again. A null
// error is accepted and gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

const SecretSchema* schema() {
  // Static because the asynchronous calls below pass its address to libsecret and return before
  // the work is finished. With SECRET_SCHEMA_NONE the schema name takes part in the match, so
  // renaming it would hide passwords that were stored before.
  static const SecretSchema value = {"app.quon.Credentials",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// Desktop-entry Exec values quote arguments with double quotes and escape `"`, '`', '$' and '\'.
std::string exec_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Readers of the file undo string escapes first and Exec quoting second, so a single backslash
    // would be used up too early. The text a$b is written as "a\\$b", becomes "a\$b" after the
    // first pass and a$b after the second.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Writes a desktop entry that starts `program`, then makes that entry the default for the scheme's
// MIME type. The file name depends on `identifier` alone, so another call with the same identifier
// replaces the entry. If the last step fails, the written file stays on disk.
std::expected<void, std::string> register_scheme_handler(const std::string& identifier,
                                                         const std::string& scheme,
                                                         const std::filesystem::path& program) {
  const auto data = quon_base::folders::roaming_data();
  if (!data) return std::unexpected(data.error());
  const std::filesystem::path folder = *data / "applications";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  const std::string name = identifier + ".desktop";
  const std::filesystem::path file = folder / name;
  {
    // The inner scope closes the stream, and so flushes it, before GIO reads the same file below.
    std::ofstream out(file, std::ios::trunc);
    // %u is replaced by the link being opened. It stands outside the quoted program path because
    // field codes may not be used inside a quoted argument.
    out << "[Desktop Entry]\nType=Application\nName=Quon\nExec=" << exec_quote(program.string())
        << " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" << scheme << ";\n";
    if (!out.good()) return std::unexpected("cannot write " + file.string());
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (info == nullptr) return std::unexpected("the desktop entry " + file.string() + " is not valid");
  GError* failure = nullptr;
  const std::string type = "x-scheme-handler/" + scheme;
  // GIO records the entry by its file name, not its full path, so the entry has to lie in an
  // applications folder. For the scheme `notes` the type is x-scheme-handler/notes.
  const bool done = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &failure);
  g_object_unref(info);
  if (!done) return std::unexpected(take_error(failure));
  return {};
}

// Both attempts are synchronous, and the D-Bus call alone may hold the calling thread for 3000 ms.
// An error is returned only when both fail, and its text carries both reasons.
std::expected<void, std::string> reveal_item(const std::filesystem::path& path) {
  GError* error = nullptr;
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool shown = false;
  std::string not_shown;
  if (bus != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        &error);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  // A missing bus and a failed call both leave `error` set, so the reason is known in either case.
  if (!shown) not_shown = take_error(error);
  // take_error has freed the first error, and GLib expects a null pointer before the next call may
  // report one.
  error = nullptr;
  g_free(uri);
  if (shown) return {};
  // No file manager service: open the containing folder instead.
  GFile* parent = g_file_new_for_path(path.parent_path().c_str());
  gchar* parent_uri = g_file_get_uri(parent);
  g_object_unref(parent);
  const bool opened = g_app_info_launch_default_for_uri(parent_uri, nullptr, &error);
  g_free(parent_uri);
  if (!opened) {
    return std::unexpected("no file manager showed it (" + not_shown + "), nor opened its folder (" +
                           take_error(error) + ")");
  }
  return {};
}

// Returns at once; `done` is called later from the main loop. It gets an error when the lookup
// failed, an empty optional when nothing is stored, and the password otherwise.
void get_password(const std::string& service, const std::string& user,
                  std::function<void(std::expected<std::optional<std::string>, std::string>)> done) {
  using Done = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
  secret_password_lookup(
      schema(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy made for the C callback, so it is freed on the early return as
        // well.
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* error = nullptr;
        gchar* password = secret_password_lookup_finish(result, &error);
        if (error != nullptr) return (*answer)(std::unexpected(take_error(error)));
        std::optional<std::string> value;
        // A null password without an error means no match. The text is copied because libsecret's
        // buffer is freed on the next line.
        if (password != nullptr) value = std::string(password);
        secret_password_free(password);
        (*answer)(std::move(value));
      },
      new Done(std::move(done)), "service", service.c_str(), "user", user.c_str(), nullptr);
}

void set_password(const std::string& service, const std::string& user, const std::string& password,
                  std::function<void(std::expected<void, std::string>)> done) {
  using Done = std::function<void(std::expected<void, std::string>)>;
  const std::string label = "Quon: " + service;
  secret_password_store(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* error = nullptr;
        // Here a false result comes with an error set, so the return value alone decides.
        if (!secret_password_store_finish(result, &error))
          return (*answer)(std::unexpected(take_error(error)));
        (*answer)({});
      },
      new Done(std::move(done)), "service", service.c_str(), "user", user.c_str(), nullptr);
}

void delete_password(const std::string& service, const std::string& user,
                     std::function<void(std::expected<void, std::string>)> done) {
  using Done = std::function<void(std::expected<void, std::string>)>;
  secret_password_clear(
      schema(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);
        // The return value only tells whether something was removed, so the error is checked
        // instead: deleting a password that does not exist counts as success.
        if (error != nullptr) return (*answer)(std::unexpected(take_error(error)));
        (*answer)({});
      },
      new Done(std::move(done)), "service", service.c_str(), "user", user.c_str(), nullptr);
}

}  // namespace quon_platform::gtk
