"""The tray item of morvane-app read over the session bus as a desktop's tray host reads it: the
StatusNotifierItem the application publishes under its own name, its properties and icon, its
clicks, its menu over com.canonical.dbusmenu, the tooltip and the toggle as the driver moves,
its registration with the test's watcher (sni_watcher.py) when that watcher goes and comes back,
and the Ayatana indicator that stands in while no watcher is there."""
import json
import os
import subprocess
import time
import unittest

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from desktop_support import (HERE, PY, DesktopCase, Simulator, Tray, Watcher, app_processes,
                             close_window, eventually, process_alive, screenshot, windows)

ITEM = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
ICON = os.path.normpath(os.path.join(HERE, "..", "..", "shell", "icons", "128x128.png"))
FALLBACK_PATH = "/org/ayatana/NotificationItem/morvane"
READY = ('out @mrv {"event":"ready","message":"Driverul rulează.","mode":"embedded",'
         '"http_port":8000,"model":"FP-700","serial_number":"DT100001","app_port":40123}')
MENU = [("Deschide Morvane", True), ("Pornește driverul", True), ("-", True), ("Raport X", True),
        ("Raport Z", True), ("-", True), ("Ieșire", True)]


def png_as_argb(path):
    """The PNG's pixels as ARGB32 in network byte order (A, R, G, B each), through ImageMagick."""
    rgba = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True,
                          check=True).stdout
    out = bytearray(len(rgba))
    out[0::4], out[1::4], out[2::4], out[3::4] = rgba[3::4], rgba[0::4], rgba[1::4], rgba[2::4]
    return bytes(out)


class ItemSignals:
    """The item's signals, as a host follows them: a connection of its own with a GLib main loop
    that the test turns (`pump`) while it waits."""

    def __init__(self, bus_name):
        self.bus = dbus.SessionBus(private=True, mainloop=DBusGMainLoop())
        self.seen = []
        for name in ("NewToolTip", "NewIcon", "NewStatus", "NewTitle"):
            self.bus.add_signal_receiver(lambda *args, n=name: self.seen.append(n), name, ITEM,
                                         bus_name, "/StatusNotifierItem")

    def pump(self):
        while GLib.MainContext.default().iteration(False):
            pass

    def close(self):
        self.bus.close()


class TrayItemCase(DesktopCase):
    def item_name(self, app):
        return "org.kde.StatusNotifierItem-%d-1" % app.proc.pid

    def owner(self, name):
        return str(dbus.SessionBus().get_name_owner(name))

    def fallback_exported(self, app):
        """Whether the application's connection carries the Ayatana indicator's item."""
        obj = dbus.SessionBus().get_object(self.owner(self.item_name(app)), FALLBACK_PATH)
        try:
            xml = dbus.Interface(obj, "org.freedesktop.DBus.Introspectable").Introspect()
        except dbus.DBusException:
            return False
        return ITEM in xml

    def registrations(self, watcher):
        return [(r["bus"], r["path"]) for r in watcher.items()]


class TrayItem(TrayItemCase):
    def test_the_item_its_properties_and_its_icon(self):
        app = self.start("--autostart")
        name = self.item_name(app)
        tray = Tray(self.watcher)
        self.assertEqual(self.registrations(self.watcher), [(name, "/StatusNotifierItem")])
        props = tray.props.GetAll(ITEM)
        self.assertEqual({k: props[k] for k in ("Id", "Category", "Status", "Title", "ItemIsMenu", "Menu")},
                         {"Id": "morvane", "Category": "ApplicationStatus", "Status": "Active",
                          "Title": "Morvane", "ItemIsMenu": False, "Menu": "/MenuBar"})
        self.assertEqual(tray.tooltip_whole(), ("", [], "Morvane", ""))
        # One image, the built-in 128 x 128 one, in ARGB32 of network byte order.
        images = props["IconPixmap"]
        self.assertEqual(len(images), 1)
        width, height, pixels = int(images[0][0]), int(images[0][1]), bytes(images[0][2])
        self.assertEqual((width, height, len(pixels)), (128, 128, 65536))
        self.assertEqual(pixels, png_as_argb(ICON))
        # The methods and signals a host calls and follows.
        xml = dbus.Interface(tray.item, "org.freedesktop.DBus.Introspectable").Introspect()
        for member in ('method name="Activate"', 'method name="SecondaryActivate"', 'method name="ContextMenu"',
                       'signal name="NewToolTip"', 'signal name="NewIcon"', 'signal name="NewStatus"'):
            self.assertIn(member, xml)
        # Where a watcher runs, the indicator does not stand in.
        self.assertFalse(self.fallback_exported(app))

    def test_activate_shows_the_hidden_window_and_secondary_activate_too(self):
        self.start("--autostart")
        tray = Tray(self.watcher)
        self.no_window(1)
        dbus.Interface(tray.item, ITEM).Activate(dbus.Int32(200), dbus.Int32(10))
        w = self.window()
        time.sleep(4)  # the page's start sequence
        screenshot("desktop-tray-activate", w)
        close_window(w)
        eventually(lambda: windows() == [], what="the hidden window")
        dbus.Interface(tray.item, ITEM).SecondaryActivate(dbus.Int32(200), dbus.Int32(10))
        self.assertEqual(self.window(), w)

    def test_the_menu_over_dbusmenu_and_its_events(self):
        self.start("--autostart")
        tray = Tray(self.watcher)
        revision, layout = tray.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        self.assertEqual(int(layout[0]), 0)
        children = layout[2]
        self.assertEqual(len(children), 7)
        self.assertEqual([(label, enabled) for _, label, enabled in tray.entries()], MENU)
        self.assertEqual([str(c[1].get("type", "standard")) for c in children],
                         ["standard", "standard", "separator", "standard", "standard", "separator", "standard"])
        # No access keys, no shortcuts, no submenus.
        for _, props, sub in children:
            self.assertNotIn("shortcut", props)
            self.assertEqual(len(sub), 0)
        # A host asks before it shows the menu; nothing needs to change.
        self.assertFalse(bool(tray.menu.AboutToShow(dbus.Int32(0))))
        self.no_window(1)
        tray.click("Deschide Morvane")
        w = self.window()
        close_window(w)
        eventually(lambda: windows() == [], what="the hidden window")
        tray.click("Raport Z")
        self.assertEqual(self.window(), w)

    def test_context_menu_opens_the_menu_and_its_entry_works(self):
        self.start("--autostart")
        tray = Tray(self.watcher)
        self.no_window(1)
        before = set(menu_windows())
        dbus.Interface(tray.item, ITEM).ContextMenu(dbus.Int32(300), dbus.Int32(200))
        popup = eventually(lambda: list(set(menu_windows()) - before), what="the menu's window")
        screenshot("desktop-tray-context-menu")
        g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(popup[0])], capture_output=True,
                           text=True, check=True).stdout
        values = dict(line.split("=", 1) for line in g.split())
        self.assertEqual((int(values["X"]), int(values["Y"])), (300, 200))
        # Its first entry, clicked with the mouse, opens the window.
        subprocess.run(["xdotool", "mousemove", "330", "212", "click", "1"], check=True)
        self.window()

    def test_the_tooltip_and_the_toggle_follow_the_driver(self):
        # A driver that takes its time to stop once its input is closed, so Stopping is seen.
        self.home.script(READY + "\nwait-input\nsleep 1500\nexit 0\n")
        app = self.start("--autostart")
        tray = Tray(self.watcher)
        signals = ItemSignals(self.item_name(app))
        self.addCleanup(signals.close)
        seen = []

        def follow(tooltip, entry):
            def now():
                signals.pump()
                state = (tray.tooltip(), tray.entries()[1][1:])
                if not seen or seen[-1] != state:
                    seen.append(state)
                return state == (tooltip, entry)
            eventually(now, 30, step=0.02, what=tooltip)

        follow("Morvane", ("Pornește driverul", True))
        tray.click("Pornește driverul")
        follow("Morvane: driverul rulează", ("Oprește driverul", True))
        tray.click("Oprește driverul")
        follow("Morvane: driverul se oprește", ("Driverul se oprește...", False))
        follow("Morvane: driverul este oprit", ("Pornește driverul", True))
        self.assertEqual(tray.title(), "Morvane")
        # Each change of the tooltip was told by its signal; the title, icon and status never change.
        self.assertGreaterEqual(signals.seen.count("NewToolTip"), 4)
        self.assertEqual([s for s in signals.seen if s != "NewToolTip"], [])
        # A driver that fails: its own tooltip.
        self.home.script(READY + "\nsleep 300\nerr ERR dispozitiv pierdut\nexit 1\n")
        tray.click("Pornește driverul")
        follow("Morvane: driverul s-a oprit cu eroare", ("Pornește driverul", True))
        tooltips = [s[0] for s in seen]
        for earlier, later in zip(["Morvane", "Morvane: driverul rulează", "Morvane: driverul se oprește",
                                   "Morvane: driverul este oprit"],
                                  ["Morvane: driverul rulează", "Morvane: driverul se oprește",
                                   "Morvane: driverul este oprit", "Morvane: driverul s-a oprit cu eroare"]):
            self.assertLess(tooltips.index(earlier), tooltips.index(later))

    def test_a_watcher_that_goes_and_comes_back_gets_the_item_again(self):
        app = self.start("--autostart")
        name = self.item_name(app)
        Tray(self.watcher)
        self.watcher.stop()
        # Without a watcher the indicator stands in, on the application's own connection.
        eventually(lambda: self.fallback_exported(app), what="the indicator")
        again = Watcher(self.home.root, "items-again")
        self.addCleanup(again.stop)
        tray = Tray(again)
        self.assertEqual(self.registrations(again), [(name, "/StatusNotifierItem")])
        eventually(lambda: not self.fallback_exported(app), what="the indicator's end")
        # The item is whole again: its menu, its click.
        self.assertEqual([(label, enabled) for _, label, enabled in tray.entries()], MENU)
        dbus.Interface(tray.item, ITEM).Activate(dbus.Int32(0), dbus.Int32(0))
        self.window()
        # Only the application's own item ever registered, never the indicator.
        time.sleep(1)
        self.assertEqual(self.registrations(again), [(name, "/StatusNotifierItem")])

    def test_without_a_watcher_at_start_the_indicator_then_the_item(self):
        self.watcher.stop()
        older = XembedTray(self.home.root)
        self.addCleanup(older.stop)
        app = self.start("--autostart")
        name = self.item_name(app)
        eventually(lambda: dbus.SessionBus().name_has_owner(name), 180, what="the item's name")
        eventually(lambda: self.fallback_exported(app), what="the indicator")
        props = dbus.Interface(dbus.SessionBus().get_object(self.owner(name), FALLBACK_PATH),
                               dbus.PROPERTIES_IFACE)
        self.assertEqual(str(props.Get(ITEM, "Title")), "Morvane")
        # The indicator's status icon (its window named after the item) asks the older kind of
        # tray for its place.
        def status_icon():
            for window in older.docked():
                named = subprocess.run(["xprop", "-id", str(window), "WM_CLASS"], capture_output=True,
                                       text=True).stdout
                if named.strip() == 'WM_CLASS(STRING) = "morvane", "morvane"':
                    return window
            return None
        icon = eventually(status_icon, 60, what="the status icon's request")
        self.no_window(1)
        later = Watcher(self.home.root, "items-later")
        self.addCleanup(later.stop)
        tray = Tray(later)
        eventually(lambda: not self.fallback_exported(app), what="the indicator's end")
        eventually(lambda: subprocess.run(["xwininfo", "-id", str(icon)], capture_output=True).returncode != 0,
                   what="the status icon's end")
        self.assertEqual(tray.tooltip(), "Morvane")
        time.sleep(1)
        self.assertEqual(self.registrations(later), [(name, "/StatusNotifierItem")])
        dbus.Interface(tray.item, ITEM).Activate(dbus.Int32(0), dbus.Int32(0))
        self.window()


class TrayItemWithTheDriver(TrayItemCase):
    """The built driver against the device simulator, from the tray item to the end."""

    driver_program = os.environ.get("MORVANE_DRIVER")

    def test_the_tooltip_follows_the_driver_and_quit_ends_both(self):
        sim = Simulator(self.home, {})
        self.addCleanup(sim.stop)
        self.home.settings('{"autostart_driver": false}')
        self.home.configure_driver(sim.port, {"rezident": True})
        app = self.start("--autostart")
        tray = Tray(self.watcher)
        self.assertEqual(tray.tooltip(), "Morvane")
        tray.click("Pornește driverul")
        eventually(lambda: tray.tooltip() == "Morvane: driverul rulează", 90, what="the running driver")
        self.assertEqual(tray.entries()[1][1:], ("Oprește driverul", True))
        eventually(lambda: len(app_processes(self.home.driver)) == 1, 30, what="one driver")
        driver = app_processes(self.home.driver)[0]
        tray.click("Ieșire")
        self.assertEqual(app.wait(90), 0)
        self.assertFalse(process_alive(driver))
        self.assertEqual(app_processes(self.home.driver), [])


class XembedTray:
    """The older kind of system tray on the display (xembed_tray.py), which records the icons
    that ask it for a place."""

    def __init__(self, root):
        self.record = os.path.join(root, "xembed-icons")
        self.proc = subprocess.Popen([PY, os.path.join(HERE, "xembed_tray.py"), self.record])
        eventually(lambda: os.path.exists(self.record + ".ready"), what="the XEmbed tray")

    def docked(self):
        try:
            with open(self.record) as f:
                return [json.loads(line)["window"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def menu_windows():
    """The shown override-redirect windows of the screen that draw (a popped-up menu is one)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    out = []
    for line in tree.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = int(line.split()[0], 16)
        info = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
        if all(s in info for s in ("Override Redirect State: yes", "Map State: IsViewable", "Class: InputOutput")):
            out.append(wid)
    return out


if __name__ == "__main__":
    unittest.main(verbosity=2)
