// Window work shared by the shell's window builder and the screen of windows made in code.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quon_platform::gtk {

// An RGBA visual and a clear web-view background, so the page's transparent corners show what lies
// behind. Without a compositor the screen has no RGBA visual and the window stays opaque.
void make_transparent(GtkWidget* window, WebKitWebView* view);

}  // namespace quon_platform::gtk
