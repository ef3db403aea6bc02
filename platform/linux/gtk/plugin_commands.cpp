// The shell's own commands that need the windows, each plug-in's commands in a table by name: "event"
// (listen, unlisten, emit, emit_to) and "window" (questions about and actions on the caller's own window).
#include "gtk/app_impl.h"

namespace quon_platform::gtk {
namespace {

// An "event" command whose arguments name the event.
struct EventCall {
  // Mostly references into the running plugin_command call, so a handler must not keep this object
  // after it returns.
  App& app;
  App::Impl& impl;
  std::string_view command;
  const Json& args;
  std::string event;
  const ipc::Request& request;
  const ipc::Responder& responder;
};

using EventCommand = void (*)(const EventCall& call);

// Serves both commands. Removing an event that is not listened to, or a caller whose window is
// already gone, is no error: the page still gets a normal answer.
void listen_or_unlisten(const EventCall& call) {
  if (!valid_event_name(call.event)) {
    call.responder.fail("invalid event name: " + call.event);
    return;
  }
  const auto window = call.impl.windows.find(call.request.window_label);
  const bool adding = call.command == "listen";
  if (window != call.impl.windows.end()) {
    auto& listened = window->second->listened;
    if (adding) {
      listened.insert(call.event);
    } else if (const auto one = listened.find(call.event); one != listened.end()) {
      // Erasing through the iterator removes a single entry, whereas erasing by name would drop
      // all equal ones.
      listened.erase(one);
    }
  }
  if (adding) {
    // The page's own handler value is handed back as the result of `listen`.
    call.responder.ok(call.args.contains("handler") ? call.args["handler"] : Json());
  } else {
    call.responder.ok(nullptr);
  }
}

void emit_event(const EventCall& call) {
  const Json payload = call.args.contains("payload") ? call.args["payload"] : Json();
  // Only emit_to with a string target is sent to one receiver; the other cases go through emit.
  const bool targeted =
      call.command == "emit_to" && call.args.contains("target") && call.args["target"].is_string();
  const auto sent = targeted ? call.app.emit_to(call.args["target"].get<std::string>(), call.event, payload)
                             : call.app.emit(call.event, payload);
  sent ? call.responder.ok(nullptr) : call.responder.fail(sent.error());
}

// Built on first use and kept for the life of the process. The keys are views of string literals,
// so they stay valid; a key made from a temporary string would not.
const std::map<std::string_view, EventCommand, std::less<>>& event_commands() {
  static const std::map<std::string_view, EventCommand, std::less<>> commands = {
      {"listen", listen_or_unlisten},
      {"unlisten", listen_or_unlisten},
      {"emit", emit_event},
      {"emit_to", emit_event},
  };
  return commands;
}

// A "window" command on the caller's own window.
using WindowCommand = void (*)(GtkWindow* window, const ipc::Responder& responder);

GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow yet. It then reports no state bits, so the
  // fullscreen and minimized questions answer false.
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

void close_window(GtkWindow* window, const ipc::Responder& responder) {
  // A close through the page goes the same way as the close button: the handler may keep the window.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  event->any.window = gdk != nullptr ? GDK_WINDOW(g_object_ref(gdk)) : nullptr;
  event->any.send_event = TRUE;
  // The delete handler runs inside this call and may destroy the window, so `window` must not be
  // used after it. The ok below means that the close was requested, not that the window is gone.
  gtk_main_do_event(event);
  gdk_event_free(event);
  responder.ok(nullptr);
}

void start_dragging(GtkWindow* window, const ipc::Responder& responder) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) {
    responder.fail("no pointer to drag with");
    return;
  }
  // A press that ended before this request came (a quick flick) leaves nothing to drag: the window
  // manager would take the move over with no button down and carry the window along with the pointer
  // until the next click.
  GdkModifierType held{};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)); gdk != nullptr) {
    // Reads the buttons as they are now, not as they were when the page sent the request.
    gdk_device_get_state(pointer, gdk, nullptr, &held);
  }
  if ((held & GDK_BUTTON1_MASK) == 0) {
    // Having nothing to drag is a normal outcome for the page, so it is not reported as a failure.
    responder.ok(nullptr);
    return;
  }
  int x = 0, y = 0;
  // The position is relative to the root window, which is what the move call expects. Button 1
  // there matches the mask tested above.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  responder.ok(nullptr);
}

void toggle_maximize(GtkWindow* window, const ipc::Responder& responder) {
  // Both calls only ask the window manager, so a question sent right after the answer may still
  // see the old state.
  gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  responder.ok(nullptr);
}

const std::map<std::string_view, WindowCommand, std::less<>>& window_commands() {
  static const std::map<std::string_view, WindowCommand, std::less<>> commands = {
      {"is_decorated",
       [](GtkWindow* window, const ipc::Responder& responder) {
         // gboolean is an int; the cast makes the answer true or false rather than 1 or 0.
         responder.ok(static_cast<bool>(gtk_window_get_decorated(window)));
       }},
      {"is_maximized",
       [](GtkWindow* window, const ipc::Responder& responder) {
         responder.ok(static_cast<bool>(gtk_window_is_maximized(window)));
       }},
      {"is_fullscreen",
       [](GtkWindow* window, const ipc::Responder& responder) {
         responder.ok((window_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
       }},
      {"is_minimized",
       [](GtkWindow* window, const ipc::Responder& responder) {
         responder.ok((window_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
       }},
      {"is_visible",
       [](GtkWindow* window, const ipc::Responder& responder) {
         responder.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window))));
       }},
      {"is_focused",
       [](GtkWindow* window, const ipc::Responder& responder) {
         responder.ok(static_cast<bool>(gtk_window_is_active(window)));
       }},
      {"is_resizable",
       [](GtkWindow* window, const ipc::Responder& responder) {
         responder.ok(static_cast<bool>(gtk_window_get_resizable(window)));
       }},
      {"title",
       [](GtkWindow* window, const ipc::Responder& responder) {
         const char* title = gtk_window_get_title(window);
         // GTK gives null for a window without a title, and a std::string must not be built from
         // null.
         responder.ok(std::string(title != nullptr ? title : ""));
       }},
      {"scale_factor",
       [](GtkWindow* window, const ipc::Responder& responder) {
         responder.ok(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
       }},
      {"inner_size",
       [](GtkWindow* window, const ipc::Responder& responder) {
         const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
         int width = 0, height = 0;
         gtk_window_get_size(window, &width, &height);
         // GTK counts in logical pixels and the page is given device pixels: 800 x 600 at scale 2
         // is answered as 1600 x 1200.
         responder.ok({{"width", width * scale}, {"height", height * scale}});
       }},
      {"minimize",
       [](GtkWindow* window, const ipc::Responder& responder) {
         gtk_window_iconify(window);
         responder.ok(nullptr);
       }},
      {"toggle_maximize", toggle_maximize},
      {"internal_toggle_maximize", toggle_maximize},
      {"close", close_window},
      {"start_dragging", start_dragging},
  };
  return commands;
}

}  // namespace

// False means that the plug-in or command is not known here and nothing was answered. True means
// that a handler ran or a failure was sent, so the caller must not answer again.
bool App::plugin_command(std::string_view plugin, std::string_view command, const ipc::Request& request,
                         const ipc::Responder& responder) {
  // Null when the body holds something other than JSON. Event commands refuse that, while window
  // commands work without arguments.
  const Json* args = std::get_if<Json>(&request.body);
  if (plugin == "event") {
    const auto found = event_commands().find(command);
    // The name is looked up before the arguments are checked, so an unknown command returns false
    // even when its arguments are bad.
    if (found == event_commands().end()) return false;
    if (args == nullptr || !args->contains("event") || !(*args)["event"].is_string()) {
      responder.fail(quon_base::invalid_args(command, "event", "missing field `event`"));
      return true;
    }
    found->second(
        EventCall{*this, *impl_, command, *args, (*args)["event"].get<std::string>(), request, responder});
    return true;
  }
  if (plugin != "window") return false;

  // The page names its own window; a page may only act on the window it is shown in.
  std::string label = request.window_label;
  if (args != nullptr && args->contains("label") && (*args)["label"].is_string()) {
    label = (*args)["label"].get<std::string>();
  }
  const auto window = impl_->windows.find(label);
  // A page in `main` that names `settings` gets the same answer whether or not that window exists.
  // This check comes before the command lookup, so a wrong label is answered even for an unknown
  // command.
  if (window == impl_->windows.end() || label != request.window_label) {
    responder.fail("window not found");
    return true;
  }
  const auto found = window_commands().find(command);
  if (found == window_commands().end()) return false;
  found->second(GTK_WINDOW(window->second->widget()), responder);
  return true;
}

}  // namespace quon_platform::gtk
