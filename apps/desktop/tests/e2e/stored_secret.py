"""Prints the secret the Secret Service on the session bus holds for the given attributes (name=value
pairs), read over a plain session: how the end-to-end test sees what the program stored."""
import sys

import dbus

attributes = dict(pair.split("=", 1) for pair in sys.argv[1:])
bus = dbus.SessionBus()
service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                         "org.freedesktop.Secret.Service")
_, session = service.OpenSession("plain", dbus.String("", variant_level=1))
unlocked, locked = service.SearchItems(attributes)
if not unlocked:
    sys.exit(f"no unlocked item with {attributes} ({len(locked)} locked)")
secrets = service.GetSecrets(unlocked, session)
print(bytes(secrets[unlocked[0]][2]).decode())
