"""A file manager on the session bus for the end-to-end test: it owns org.freedesktop.FileManager1 and
writes every URI that ShowItems is asked to show, one a line, to the file named by the first argument.
It writes the second argument's file once it owns the name, and serves until it is stopped."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, shown):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.shown = shown

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(self.shown, "a", encoding="utf-8") as out:
            for uri in uris:
                out.write(f"{uri}\n")

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self.ShowItems(uris, startup_id)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(NAME, bus, do_not_queue=True)
manager = FileManager(bus, sys.argv[1])
open(sys.argv[2], "w", encoding="utf-8").close()
GLib.MainLoop().run()
