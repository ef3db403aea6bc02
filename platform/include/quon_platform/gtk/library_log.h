// Records of the GLib family (GLib, GIO, GObject, GDK, GTK, WebKit, libsoup, ...) go through the
// program's logging facility instead of straight to the standard error stream: each keeps its level and
// gets a target named after its library, so that the logging filter applies to it ("glib=off",
// "webkit=debug").
#pragma once

#include <string>
#include <string_view>

namespace quon_platform::gtk {

// Installs the forwarding writer as GLib's log writer; later calls do nothing. The shell calls it when it
// is created.
void forward_library_logs();

// The target of a record of the log domain `domain` (null or empty: GLib's own): the domain in lower case
// with each "-" turned into "::" and any byte a target may not hold into "_", so "GLib-GIO" is "glib::gio",
// "Gtk" is "gtk" and "WebKit" is "webkit".
std::string library_target(const char* domain);

}  // namespace quon_platform::gtk
