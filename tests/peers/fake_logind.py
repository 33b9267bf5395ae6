#!/usr/bin/env python3
"""systemd-logind stand-in for tests.

Owns org.freedesktop.login1 on the bus whose address is the first argument and
serves the two calls of the manager that sleep handling needs:
- Inhibit(what, who, why, mode) hands out the write end of a pipe, as logind
  does; the inhibitor lasts until every copy of it is closed. Prints
  "inhibit <what> <mode>".
- Suspend(interactive) emits PrepareForSleep(true), prints "prepare true", waits
  until every "sleep" delay inhibitor is closed (at most the second argument in
  seconds, default 5), prints "released" or "timeout", then emits
  PrepareForSleep(false), prints "woke" and answers.
Prints "ready" once the name is owned.
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"


def say(line):
    print(line, flush=True)


class Manager(dbus.service.Object):
    def __init__(self, bus, max_delay):
        super().__init__(bus, PATH)
        self.max_delay = max_delay
        self.delays = {}  # read end -> GLib watch id

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        if mode == "delay" and "sleep" in str(what).split(":"):
            self.delays[read_end] = GLib.io_add_watch(read_end, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self.closed)
        else:
            os.close(read_end)
        fd = dbus.types.UnixFd(write_end)  # takes its own copy
        os.close(write_end)
        say("inhibit %s %s" % (what, mode))
        return fd

    def closed(self, read_end, condition):
        os.close(read_end)
        self.delays.pop(read_end, None)
        if not self.delays and getattr(self, "waiting", None):
            self.finish("released")
        return False

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method(MANAGER, in_signature="b", async_callbacks=("ok", "err"))
    def Suspend(self, interactive, ok, err):
        self.PrepareForSleep(True)
        say("prepare true")
        self.waiting = ok
        if not self.delays:
            GLib.idle_add(lambda: self.finish("released") and False)
        else:
            self.timer = GLib.timeout_add(int(self.max_delay * 1000), self.expired)

    def expired(self):
        self.timer = None
        self.finish("timeout")
        return False

    def finish(self, how):
        ok, self.waiting = self.waiting, None
        if ok is None:
            return False
        if getattr(self, "timer", None):
            GLib.source_remove(self.timer)
            self.timer = None
        say(how)
        self.PrepareForSleep(False)
        say("woke")
        ok()
        return False


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    manager = Manager(bus, float(sys.argv[2]) if len(sys.argv) > 2 else 5.0)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    say("ready")
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()
