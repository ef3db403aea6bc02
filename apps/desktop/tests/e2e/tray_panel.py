#!/usr/bin/python3
# A panel of our own for the tray icon on the test's session bus, as the end-to-end tests use it:
#   tray_panel.py watch FILE         be the StatusNotifier watcher (with a host); once an item registers,
#                                    write "<bus name> <item path>" to FILE; runs until it is stopped
#   tray_panel.py menu NAME PATH     print the item's menu, one JSON object per entry
#   tray_panel.py click NAME PATH LABEL
#                                    click the entry with that label (exit 3 when there is none)
# Debian's own Python (/usr/bin/python3) has the GObject bindings.
import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>"""


def watch(out):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    items = []

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            given = parameters.unpack()[0]
            # An item names itself by path (on the sender) or by bus name (at the default path).
            item = f"{sender} {given}" if given.startswith("/") else f"{given} /StatusNotifierItem"
            items.append(item)
            with open(out + ".part", "w") as f:
                f.write(item + "\n")
            os.replace(out + ".part", out)
        invocation.return_value(None)

    def on_get(connection, sender, path, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [item.replace(" ", "") for item in items])

    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()


def menu_path(bus, name, path):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def entries(bus, name, path):
    menu = menu_path(bus, name, path)
    reply = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (_, _, children) = reply.unpack()
    shown = []
    for child_id, props, _ in children:
        if props.get("type") == "separator":
            shown.append({"id": child_id, "separator": True})
            continue
        shown.append({
            "id": child_id,
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "check": props.get("toggle-type") is not None,
            "checked": props.get("toggle-state", 0) == 1,
        })
    return menu, shown


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "watch" and len(sys.argv) == 3:
        watch(sys.argv[2])
        return 0
    if command in ("menu", "click") and len(sys.argv) >= 4:
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        menu, shown = entries(bus, sys.argv[2], sys.argv[3])
        if command == "menu":
            for entry in shown:
                print(json.dumps(entry))
            return 0
        if len(sys.argv) != 5:
            return 2
        for entry in shown:
            if entry.get("label") == sys.argv[4]:
                bus.call_sync(sys.argv[2], menu, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), None,
                              Gio.DBusCallFlags.NONE, 5000, None)
                return 0
        print(f"tray_panel: no entry {sys.argv[4]!r} in {shown}", file=sys.stderr)
        return 3
    print("usage: tray_panel.py watch FILE | menu NAME PATH | click NAME PATH LABEL", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
