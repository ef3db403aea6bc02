// The tray icon over a private session bus (scripts/with-display gives each run its own): a stand-in
// StatusNotifier watcher of ours takes the indicator's registration, reads its menu through dbusmenu as a
// panel would, and clicks its items.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/tray.h"
#include "quon_desktop_lib/window_system.h"
#include "quon_desktop_linux/run.h"

namespace quon_platform {
// Readable failures: an item as the panel shows it.
void PrintTo(const MenuItem& item, std::ostream* out) {
  *out << "{" << static_cast<int>(item.kind) << " \"" << item.text << "\" id=" << item.id
       << (item.enabled ? "" : " disabled") << (item.checked ? " checked" : "") << "}";
}
}  // namespace quon_platform

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quon_platform::MenuItem;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The watcher, on its own connection and its own thread: it owns the watcher name, says a host is there,
// and remembers who registered which item.
class Watcher {
 public:
  Watcher() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] { run(ready); });
    ready.get_future().wait();
  }
  ~Watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  GDBusConnection* bus() const { return bus_; }

  // The sender's unique name and the item's object path, once an item registered.
  std::optional<std::pair<std::string, std::string>> item() {
    const std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  void run(std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* path = nullptr;
      g_variant_get(parameters, "(&s)", &path);
      const std::lock_guard lock(self->mutex_);
      // An item may name itself by path (on the sender) or by bus name (at the default path).
      const std::string given(path);
      self->item_ = given.starts_with("/") ? std::pair(std::string(sender), given)
                                           : std::pair(given, std::string("/StatusNotifierItem"));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
};

// One entry of the dbusmenu layout, as a panel shows it.
struct Shown {
  std::int32_t id = 0;
  MenuItem item;            // the label as a panel shows it
  std::string label;        // as sent: "_" marks an access key, "__" is a plain underscore
  bool access_key = false;  // the label has a lone "_"
};

// A dbusmenu label as a panel shows it, and whether it carries an access key.
std::pair<std::string, bool> shown_text(std::string_view label) {
  std::string text;
  bool access_key = false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      text += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      text += '_';
      ++i;
    } else {
      access_key = true;
    }
  }
  return {text, access_key};
}

std::vector<Shown> read_layout(GVariant* layout) {
  std::vector<Shown> shown;
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Shown entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* text = nullptr;
    const gchar* type = nullptr;
    const gchar* toggle = nullptr;
    gboolean enabled = TRUE;
    gint32 state = 0;
    g_variant_dict_lookup(&dict, "label", "&s", &text);
    g_variant_dict_lookup(&dict, "type", "&s", &type);
    g_variant_dict_lookup(&dict, "toggle-type", "&s", &toggle);
    g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
    g_variant_dict_lookup(&dict, "toggle-state", "i", &state);
    if (g_strcmp0(type, "separator") == 0) {
      entry.item = MenuItem{MenuItem::Kind::Separator, "", "", true, false};
    } else {
      entry.label = text != nullptr ? text : "";
      auto [plain, access_key] = shown_text(entry.label);
      entry.access_key = access_key;
      entry.item = MenuItem{toggle != nullptr ? MenuItem::Kind::Check : MenuItem::Kind::Item, "",
                            std::move(plain), enabled != FALSE, state == 1};
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    shown.push_back(entry);
  }
  g_variant_unref(children);
  return shown;
}

// The menu without ids, as it should be shown.
std::vector<MenuItem> expected(tray::Inputs inputs) {
  std::vector<MenuItem> menu = tray::build_menu(inputs, "Quon");
  for (MenuItem& item : menu) item.id.clear();
  return menu;
}

std::vector<MenuItem> items(const std::vector<Shown>& shown) {
  std::vector<MenuItem> menu;
  for (const Shown& entry : shown) menu.push_back(entry.item);
  return menu;
}

struct TrayOverDbus : testing::Test {
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::unique_ptr<DesktopShell> shell;
  quon_base::runtime::Runtime runtime{1, 1};
  std::mutex mutex;
  bool detect = true;
  std::vector<tray::DetectedApp> detected;  // newest first
  std::optional<tray::ReadyUpdate> update;
  std::atomic<int> toggles{0};
  bool save_fails = false;  // the settings cannot be saved: the switch is refused

  // As the recording's start and end set it; the menu reads it at its next refresh.
  void set_recording(bool running) {
    auto& recordings = shell->gtk->state<recording::Recordings>();
    const std::lock_guard lock(recordings.status_mutex);
    if (running) {
      recordings.status_record = recording::Started{};
    } else {
      recordings.status_record.reset();
    }
  }

  void SetUp() override {
    auto built = build_shell(context, RunHooks{});
    ASSERT_TRUE(built.has_value()) << built.error();
    shell = std::move(*built);
    auto& states = shell->gtk->states();
    states.manage<WindowSystem>(*shell->app, *shell->screen, *shell->tray, runtime.executor(),
                                quon_base::clock::steady());
    tray::Links links;
    links.meeting = [this](quon_platform::Shell&) {
      const std::lock_guard lock(mutex);
      return tray::MeetingView{detect, detected};
    };
    links.ready_update = [this](quon_platform::Shell&) {
      const std::lock_guard lock(mutex);
      return update;
    };
    // As the program's link does: the saved switch is announced, the menu's rebuild among them.
    links.toggle_detection = [this](quon_platform::Shell& shell_in) {
      {
        const std::lock_guard lock(mutex);
        ++toggles;
        if (save_fails) return false;
        detect = !detect;
      }
      tray::refresh(shell_in);
      return true;
    };
    states.manage<tray::Links>(std::move(links));
    // No recording runs until a test marks one as started.
    states.manage<recording::Recordings>(
        recording::RecordingParts{runtime.executor(), runtime.blocking_executor(), nullptr, nullptr, nullptr,
                                  nullptr, [] { return std::string("x"); }});
    config::WindowConfig main = config::main_window();
    main.visible = false;
    ASSERT_TRUE(create_window(*shell, main).has_value());
  }
  void TearDown() override {
    if (shell != nullptr && shell->gtk->try_state<recording::Recordings>() != nullptr) set_recording(false);
    shell.reset();
    runtime.shutdown();
  }
};

std::vector<Shown> layout_of(GDBusConnection* bus, const std::string& name, const std::string& menu) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  GVariant* layout = g_variant_get_child_value(reply, 1);
  auto shown = read_layout(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return shown;
}

void click(GDBusConnection* bus, const std::string& name, const std::string& menu, std::int32_t id) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

std::string property(GDBusConnection* bus, const std::string& name, const std::string& path,
                     const char* key) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", key), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return "";
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  GVariant* value = g_variant_get_variant(boxed);
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return text;
}

std::int32_t id_of(const std::vector<Shown>& shown, std::string_view text) {
  for (const Shown& entry : shown) {
    if (entry.item.text == text) return entry.id;
  }
  return -1;
}

// Where the panel's thread is, on stderr: a test that hangs shows in its log which step it waits in.
void step(std::string_view what) {
  std::cerr << "panel: " << what << std::endl;
}

// A panel's view of the registered item: its bus name, object path and menu path.
struct Panel {
  GDBusConnection* bus = nullptr;
  std::string name, path, menu = "/";

  // Waits up to a minute for the indicator to register.
  static std::optional<Panel> find(Watcher& watcher) {
    step("waiting for the indicator to register");
    std::optional<std::pair<std::string, std::string>> item;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(item = watcher.item()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(25ms);
    }
    if (!item) return std::nullopt;
    Panel panel{watcher.bus(), item->first, item->second};
    GVariant* reply = g_dbus_connection_call_sync(panel.bus, panel.name.c_str(), panel.path.c_str(),
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      GVariant* boxed = g_variant_get_child_value(reply, 0);
      GVariant* value = g_variant_get_variant(boxed);
      panel.menu = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(boxed);
      g_variant_unref(reply);
    }
    return panel;
  }

  // The layout once `done` holds for it, or the last one read after 30 s.
  template <typename Done>
  std::vector<Shown> wait_for(Done done) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<Shown> shown = layout_of(bus, name, menu);
    while (!done(shown) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(25ms);
      shown = layout_of(bus, name, menu);
    }
    return shown;
  }
};

// The image a panel is handed: the item's IconName and IconThemePath.
struct IconShown {
  std::string name, theme_path;
};

// Runs the main loop until a panel has read the registered item's image.
std::optional<IconShown> icon_shown(DesktopShell& shell, Watcher& watcher) {
  std::promise<std::optional<IconShown>> shown;
  std::thread panel([&] {
    std::optional<IconShown> seen;
    if (const auto found = Panel::find(watcher)) {
      seen = IconShown{property(found->bus, found->name, found->path, "IconName"),
                       property(found->bus, found->name, found->path, "IconThemePath")};
    }
    shown.set_value(seen);
    shell.gtk->post_to_main([&shell] { shell.gtk->exit(0); });
  });
  shell.gtk->run();
  panel.join();
  return shown.get_future().get();
}

TEST_F(TrayOverDbus, TheIndicatorRegistersShowsTheMenuInEachStateAndItsItemsWork) {
  Watcher watcher;
  ASSERT_TRUE(tray::create_icon(*shell->gtk).has_value());

  // A panel's view, from another thread while the main loop runs; the last click quits the program.
  struct Seen {
    std::string title;
    std::vector<MenuItem> first, with_update, after_ask;
    bool main_opened = false;
  };
  std::promise<Seen> seen_promise;
  std::promise<void> ended;
  std::future<void> loop_ended = ended.get_future();
  std::thread panel([&] {
    Seen seen;
    auto found = Panel::find(watcher);
    if (!found) {
      seen_promise.set_value(seen);
      shell->gtk->post_to_main([this] { shell->gtk->exit(3); });
      return;
    }
    Panel& panel_view = *found;
    GDBusConnection* bus = panel_view.bus;
    const std::string& name = panel_view.name;
    const std::string& menu = panel_view.menu;
    seen.title = property(bus, name, panel_view.path, "Title");
    auto wait_for = [&](auto done) { return panel_view.wait_for(done); };
    step("reading the first menu");
    seen.first = items(wait_for([](const auto& shown) { return !shown.empty(); }));
    step("waiting for the update's item");
    {
      const std::lock_guard lock(mutex);
      update = tray::ReadyUpdate{"1.2.3", false};
    }
    tray::refresh(*shell->gtk);
    auto shown =
        wait_for([](const auto& layout) { return id_of(layout, "Restart to update to 1.2.3") >= 0; });
    seen.with_update = items(shown);
    // Returns once the main loop has run what was posted to it before.
    auto main_loop_caught_up = [this] {
      auto reached = std::make_shared<std::promise<void>>();
      shell->gtk->post_to_main([reached] { reached->set_value(); });
      reached->get_future().wait_for(30s);
    };
    // A refresh that changes nothing leaves the menu as it is, so the ids the panel holds still work.
    tray::refresh(*shell->gtk);
    step("waiting for the refresh");
    main_loop_caught_up();
    step("clicking the switch");
    click(bus, name, menu, id_of(shown, "Ask when a meeting starts"));
    // The menu flips its check mark at once; the saved switch then rebuilds the menu, whose items get new
    // ids. Only the rebuilt layout's ids work for the clicks that follow.
    const auto toggled_by = std::chrono::steady_clock::now() + 30s;
    while (toggles.load() == 0 && std::chrono::steady_clock::now() < toggled_by) {
      std::this_thread::sleep_for(5ms);
    }
    main_loop_caught_up();
    shown = wait_for([](const auto& layout) {
      for (const Shown& entry : layout) {
        if (entry.item.kind == MenuItem::Kind::Check && !entry.item.checked) return true;
      }
      return false;
    });
    seen.after_ask = items(shown);
    step("opening the main window");
    click(bus, name, menu, id_of(shown, "Open Quon"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seen.main_opened && std::chrono::steady_clock::now() < deadline) {
      auto visible = std::make_shared<std::promise<bool>>();
      shell->gtk->post_to_main(
          [this, visible] { visible->set_value(*shell->gtk->window("main")->is_visible()); });
      auto answer = visible->get_future();
      seen.main_opened = answer.wait_for(30s) == std::future_status::ready && answer.get();
      if (!seen.main_opened) std::this_thread::sleep_for(25ms);
    }
    seen_promise.set_value(seen);
    step("quitting");
    click(bus, name, menu, id_of(shown, "Quit Quon"));
    // A quit that never arrives fails the test instead of leaving the main loop running for ever.
    if (loop_ended.wait_for(30s) != std::future_status::ready) {
      step("the quit item did not end the main loop");
      shell->gtk->post_to_main([this] { shell->gtk->exit(4); });
    }
  });
  const int code = shell->gtk->run();
  ended.set_value();
  panel.join();
  const Seen seen = seen_promise.get_future().get();
  EXPECT_EQ(code, 0) << "the quit item ends the program with 0";
  EXPECT_EQ(seen.title, "Quon");
  EXPECT_EQ(seen.first, expected(tray::Inputs{false, tray::MeetingView{true, {}}, std::nullopt}));
  EXPECT_EQ(seen.with_update,
            expected(tray::Inputs{false, tray::MeetingView{true, {}}, tray::ReadyUpdate{"1.2.3", false}}));
  EXPECT_EQ(seen.after_ask,
            expected(tray::Inputs{false, tray::MeetingView{false, {}}, tray::ReadyUpdate{"1.2.3", false}}));
  EXPECT_EQ(toggles.load(), 1);
  EXPECT_TRUE(seen.main_opened);
}

TEST_F(TrayOverDbus, ACheckItemWhoseSwitchWasNotSavedShowsTheRealStateAtTheNextRefresh) {
  save_fails = true;
  Watcher watcher;
  ASSERT_TRUE(tray::create_icon(*shell->gtk).has_value());
  const auto check = [](const std::vector<Shown>& layout) -> std::optional<bool> {
    for (const Shown& entry : layout) {
      if (entry.item.kind == MenuItem::Kind::Check) return entry.item.checked;
    }
    return std::nullopt;
  };
  struct Seen {
    bool flipped_by_the_click = false;
    std::vector<MenuItem> after_refresh;
  };
  std::promise<Seen> seen_promise;
  std::thread panel([&] {
    Seen seen;
    const auto found = Panel::find(watcher);
    if (found) {
      const auto shown = found->wait_for([&](const auto& layout) { return check(layout) == true; });
      click(found->bus, found->name, found->menu, id_of(shown, "Ask when a meeting starts"));
      // The menu flips its own check mark; the program, having saved nothing, leaves the menu alone.
      seen.flipped_by_the_click =
          check(found->wait_for([&](const auto& layout) { return check(layout) == false; })) == false;
      // The next refresh builds the same menu as before the click, and it must reach the panel.
      tray::refresh(*shell->gtk);
      seen.after_refresh = items(found->wait_for([&](const auto& layout) { return check(layout) == true; }));
    }
    seen_promise.set_value(seen);
    shell->gtk->post_to_main([this] { shell->gtk->exit(0); });
  });
  shell->gtk->run();
  panel.join();
  const Seen seen = seen_promise.get_future().get();
  EXPECT_EQ(toggles.load(), 1);
  EXPECT_TRUE(seen.flipped_by_the_click);
  EXPECT_EQ(seen.after_refresh, expected(tray::Inputs{false, tray::MeetingView{true, {}}, std::nullopt}));
}

// A session bus that cannot be reached is tried again and then reported, not left to the indicator, which
// would go on without a bus and never register.
TEST_F(TrayOverDbus, ASessionBusThatCannotBeReachedIsReportedAndNoIconIsMade) {
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path nowhere = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "no-bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1);
  const auto created = tray::create_icon(*shell->gtk);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().starts_with("the session bus cannot be reached: ")) << created.error();
  EXPECT_FALSE(shell->tray->has_icon(tray::kIconId));
}

TEST_F(TrayOverDbus, TheLayoutFollowsARecordingADetectedAppAndAReadyUpdate) {
  // Each state in turn, every one a change from the one before.
  struct State {
    std::string name;
    bool recording = false;
    std::vector<tray::DetectedApp> detected;
    std::optional<tray::ReadyUpdate> update;
  };
  const std::vector<State> states{
      // An underscore in a name is plain text, not an access key.
      {"a detected app", false, {{"my_app", "my_app"}, {"other", "other"}}, std::nullopt},
      {"a recording", true, {{"my_app", "my_app"}}, std::nullopt},
      {"a recording with a ready update", true, {}, tray::ReadyUpdate{"1.2.3", false}},
      {"a required update", false, {}, tray::ReadyUpdate{"1.2.4", true}},
  };
  const auto inputs_of = [](const State& state) {
    return tray::Inputs{state.recording, tray::MeetingView{true, state.detected}, state.update};
  };
  Watcher watcher;
  ASSERT_TRUE(tray::create_icon(*shell->gtk).has_value());
  std::promise<std::vector<std::vector<Shown>>> seen_promise;
  std::thread panel([&] {
    std::vector<std::vector<Shown>> seen;
    if (const auto found = Panel::find(watcher)) {
      for (const State& state : states) {
        {
          const std::lock_guard lock(mutex);
          detected = state.detected;
          update = state.update;
        }
        set_recording(state.recording);
        tray::refresh(*shell->gtk);
        const std::vector<MenuItem> wanted = expected(inputs_of(state));
        seen.push_back(found->wait_for([&](const auto& layout) { return items(layout) == wanted; }));
      }
    }
    seen_promise.set_value(seen);
    shell->gtk->post_to_main([this] { shell->gtk->exit(0); });
  });
  shell->gtk->run();
  panel.join();
  const auto seen = seen_promise.get_future().get();
  ASSERT_EQ(seen.size(), states.size()) << "the indicator never registered";
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(states[i].name);
    EXPECT_EQ(items(seen[i]), expected(inputs_of(states[i])));
    for (const Shown& entry : seen[i]) EXPECT_FALSE(entry.access_key) << entry.label;
  }
  EXPECT_EQ(seen[0].at(1).label, "Record my__app call") << "dbusmenu's plain underscore";
}

TEST_F(TrayOverDbus, TheIconIsWrittenAsAPngIntoThePrivateRuntimeFolderAndHandedToThePanel) {
  // Two by two pixels, each its own colour and opacity.
  const std::vector<std::uint8_t> rgba{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 10, 20, 30, 0};
  context.default_window_icon = Image{rgba, 2, 2};
  const fs::path folder = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "quon-tray";
  Watcher watcher;
  ASSERT_TRUE(tray::create_icon(*shell->gtk).has_value());
  const auto shown = icon_shown(*shell, watcher);
  ASSERT_TRUE(shown) << "the indicator never registered";
  EXPECT_EQ(fs::path(shown->theme_path) / shown->name, folder / "icon.png")
      << shown->theme_path << " " << shown->name;

  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << "private";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "icon.png")));
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file((folder / "icon.png").c_str(), &error);
  ASSERT_NE(png, nullptr) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(png), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 2);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  std::vector<std::uint8_t> read;
  const guchar* pixels = gdk_pixbuf_read_pixels(png);
  for (int row = 0; row < 2; ++row) {
    const guchar* line = pixels + row * gdk_pixbuf_get_rowstride(png);
    read.insert(read.end(), line, line + 8);
  }
  g_object_unref(png);
  EXPECT_EQ(read, rgba);
}

TEST_F(TrayOverDbus, AnImageThatCannotBeConvertedLeavesTheIconUnsetSilently) {
  // Fewer bytes than two by two pixels need.
  context.default_window_icon = Image{{255, 0, 0, 255, 0, 255}, 2, 2};
  const fs::path written = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "quon-tray" / "icon.png";
  fs::remove(written);  // an earlier test of this run may have written one
  Watcher watcher;
  testing::internal::CaptureStdout();
  const auto created = tray::create_icon(*shell->gtk);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(log, "") << "nothing is logged";
  const auto shown = icon_shown(*shell, watcher);
  ASSERT_TRUE(shown) << "the indicator never registered";
  EXPECT_EQ(shown->name, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(written)));
}

}  // namespace
}  // namespace quon_desktop_lib
