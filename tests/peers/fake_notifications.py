#!/usr/bin/python3
"""A stand-in desktop notification server on a private D-Bus bus.

Owns org.freedesktop.Notifications on the bus at --address, answers
GetCapabilities with --capabilities (comma separated) and Notify with ids
counting from 1 (a non-zero replaces-id keeps that id). Prints "ready" once
the name is owned, then one JSON line per call:
  {"call": "GetCapabilities"}
  {"call": "Notify", "app": ..., "replaces": ..., "icon": ..., "summary": ...,
   "body": ..., "actions": [...], "timeout": ...}
With --stall it owns the name but never answers Notify (a stuck service).
"""
import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Server(dbus.service.Object):
    def __init__(self, bus, capabilities, stall):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.capabilities = capabilities
        self.stall = stall
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        emit({"call": "GetCapabilities"})
        return dbus.Array(self.capabilities, signature="s")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        emit({"call": "Notify", "app": str(app), "replaces": int(replaces), "icon": str(icon),
              "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
              "timeout": int(timeout)})
        if self.stall:
            return
        if replaces:
            reply(dbus.UInt32(replaces))
            return
        nid = self.next_id
        self.next_id += 1
        reply(dbus.UInt32(nid))

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake_notifications", "halvo-tests", "1", "1.2")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--capabilities", default="body")
    parser.add_argument("--stall", action="store_true")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    caps = [c for c in args.capabilities.split(",") if c]
    server = Server(bus, caps, args.stall)
    emit({"call": "ready"})
    loop = GLib.MainLoop()
    # Ends with its parent: stdin closes when the test goes.
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *a: loop.quit())
    loop.run()
    del name, server


if __name__ == "__main__":
    main()
