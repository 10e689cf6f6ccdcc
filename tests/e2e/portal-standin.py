#!/usr/bin/python3
"""A stand-in for the XDG desktop portal's global shortcuts on the session
bus it is started on, speaking the documented interface: Request objects
answering with Response, CreateSession, BindShortcuts, ListShortcuts and the
Activated signal, and the host registry where asked for.

  portal-standin.py [--refuse] [--no-registry] [--no-shortcuts]

--refuse answers BindShortcuts as a user saying no; --no-registry leaves out
org.freedesktop.host.portal.Registry (an older portal); --no-shortcuts offers
the portal without the global-shortcuts interface.

It prints one line per event on standard output ("ready", "register APP",
"create SESSION", "list", "bind ID DESCRIPTION TRIGGER", "activated ID MS", MS the time it was sent in milliseconds since 1970) and
reads commands on standard input: "activate ID [TOKEN]" sends Activated for
every session (then Deactivated), "quit" ends it.
"""
import sys
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REGISTRY = "org.freedesktop.host.portal.Registry"
REQUEST = "org.freedesktop.portal.Request"

ARGS = set(sys.argv[1:])


def say(*words):
    print(*words, flush=True)


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}  # session path -> {shortcut id: properties}

    def answer(self, sender, options, response, results):
        """Makes the Request object the caller expects and answers on it once the call has returned."""
        token = str(options.get("handle_token", "t%d" % id(options)))
        path = "%s/request/%s/%s" % (PATH, sender_element(sender), token)
        request = Request(self.bus, path)

        def respond():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.timeout_add(20, respond)
        return dbus.ObjectPath(path)

    # The interface's version, through org.freedesktop.DBus.Properties.
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and name == "version" and "--no-shortcuts" not in ARGS:
            return dbus.UInt32(2, variant_level=1)
        raise dbus.exceptions.DBusException("No such interface or property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        if "--no-registry" in ARGS:
            raise dbus.exceptions.DBusException("No such method", name="org.freedesktop.DBus.Error.UnknownMethod")
        say("register", app_id)

    def shortcuts_only(self):
        if "--no-shortcuts" in ARGS:
            raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.shortcuts_only()
        token = str(options.get("session_handle_token", "s"))
        session = "%s/session/%s/%s" % (PATH, sender_element(sender), token)
        self.sessions[session] = {}
        say("create", session)
        return self.answer(sender, options, 0, {"session_handle": dbus.String(session, variant_level=1)})

    def listing(self, session):
        return dbus.Array(
            [(sid, dbus.Dictionary({"description": p["description"], "trigger_description": p["trigger"]}, signature="sv"))
             for sid, p in self.sessions.get(session, {}).items()],
            signature="(sa{sv})",
        )

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        self.shortcuts_only()
        say("list")
        return self.answer(sender, options, 0, {"shortcuts": dbus.Array(self.listing(session), signature="(sa{sv})", variant_level=1)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        self.shortcuts_only()
        for sid, props in shortcuts:
            say("bind", sid, repr(str(props.get("description", ""))), str(props.get("preferred_trigger", "")))
        if "--refuse" in ARGS or session not in self.sessions:
            return self.answer(sender, options, 1, {})
        for sid, props in shortcuts:
            self.sessions[session][str(sid)] = {
                "description": str(props.get("description", "")),
                "trigger": str(props.get("preferred_trigger", "")),
            }
        return self.answer(sender, options, 0, {"shortcuts": dbus.Array(self.listing(session), signature="(sa{sv})", variant_level=1)})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    def activate(self, shortcut_id, token):
        options = dbus.Dictionary({"activation_token": token} if token else {}, signature="sv")
        stamp = dbus.UInt64(GLib.get_monotonic_time() // 1000)
        for session, bound in self.sessions.items():
            if shortcut_id in bound:
                self.Activated(dbus.ObjectPath(session), shortcut_id, stamp, options)
                self.Deactivated(dbus.ObjectPath(session), shortcut_id, stamp, dbus.Dictionary({}, signature="sv"))
                say("activated", shortcut_id, "%.3f" % (time.time() * 1000))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName(PORTAL, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(line):
        words = line.split()
        if not words or words[0] == "quit":
            loop.quit()
        elif words[0] == "activate" and len(words) >= 2:
            portal.activate(words[1], words[2] if len(words) > 2 else "")
        return False

    def read_input():
        for line in sys.stdin:
            GLib.idle_add(command, line)
        GLib.idle_add(command, "quit")

    threading.Thread(target=read_input, daemon=True).start()
    say("ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()
