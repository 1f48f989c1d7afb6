"""The desktop's settings portal on the session bus for the desktop tests, with only what the
window's theme reads: org.freedesktop.appearance color-scheme (its first argument; 1 prefers
dark, 2 light). The test changes it with org.morvane.Test.SetScheme, which sends SettingChanged
as the portal does."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        self.scheme = scheme
        super().__init__(bus, "/org/freedesktop/portal/desktop")

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("unknown setting",
                                                name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme, variant_level=1)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method("org.morvane.Test", in_signature="u", out_signature="")
    def SetScheme(self, scheme):
        self.scheme = int(scheme)
        self.SettingChanged("org.freedesktop.appearance", "color-scheme",
                            dbus.UInt32(self.scheme, variant_level=1))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    Portal(bus, int(sys.argv[1]))
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
