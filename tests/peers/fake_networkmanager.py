#!/usr/bin/env python3
"""NetworkManager stand-in for tests.

Owns org.freedesktop.NetworkManager on the bus whose address is the first
argument and serves the manager object's properties, "Metered" among them
(initial value: the second argument, an NMMetered number). The test changes it
with org.orvo.test.FakeNetworkManager.SetMetered(u); the change is announced
with org.freedesktop.DBus.Properties.PropertiesChanged, as NetworkManager does.
Prints "ready" once the name is owned.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.NetworkManager"
PATH = "/org/freedesktop/NetworkManager"
CONTROL = "org.orvo.test.FakeNetworkManager"


class Manager(dbus.service.Object):
    def __init__(self, bus, metered):
        super().__init__(bus, PATH)
        self.metered = metered

    def properties(self):
        # Other members come first, so readers must skip what they do not need.
        return {"State": dbus.UInt32(70), "Version": "1.42.0", "Metered": dbus.UInt32(self.metered)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.properties()
        if interface != NAME or name not in props:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == NAME else {}

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(CONTROL, in_signature="u")
    def SetMetered(self, value):
        self.metered = int(value)
        # An unrelated interface's change first: it must be ignored.
        self.PropertiesChanged("org.freedesktop.NetworkManager.Device", {"Metered": dbus.UInt32(1)}, [])
        self.PropertiesChanged(NAME, {"State": dbus.UInt32(70), "Metered": dbus.UInt32(self.metered)}, [])


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    manager = Manager(bus, int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()
