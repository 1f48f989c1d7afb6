"""Records the tray item's tooltip and its toggle entry (the second of its menu) every time they
change: one JSON line [tooltip, label, enabled] each, into the file named by the third argument;
the first two name the item's bus and object path. It follows the item's signals (NewToolTip, and
the menu's ItemsPropertiesUpdated and LayoutUpdated) instead of asking again and again: a
steady stream of menu reads keeps the application's main loop so busy that its view never
finishes a screenshot."""
import json
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def main():
    bus_name, path, record = sys.argv[1:4]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    item = bus.get_object(bus_name, path)
    props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    menu_path = props.Get(ITEM, "Menu")
    menu = dbus.Interface(bus.get_object(bus_name, menu_path), MENU)
    state = {}
    last = [None]

    def write():
        now = [state["tooltip"], state["label"], state["enabled"]]
        if now != last[0]:
            with open(record, "a", encoding="utf-8") as f:
                f.write(json.dumps(now, ensure_ascii=False) + "\n")
            last[0] = now

    def read_tooltip(*_):
        state["tooltip"] = str(props.Get(ITEM, "ToolTip")[2])
        write()

    def read_layout(*_):
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        toggle = layout[2][1]
        state["id"] = int(toggle[0])
        state["label"] = str(toggle[1].get("label", ""))
        state["enabled"] = bool(toggle[1].get("enabled", True))
        write()

    def updated(changed, removed):
        # The payload itself: a short state is recorded even when it is gone by the next read.
        for cid, values in changed:
            if int(cid) == state["id"]:
                if "label" in values:
                    state["label"] = str(values["label"])
                if "enabled" in values:
                    state["enabled"] = bool(values["enabled"])
        for cid, names in removed:
            if int(cid) == state["id"] and "enabled" in names:
                state["enabled"] = True
        write()

    bus.add_signal_receiver(read_tooltip, "NewToolTip", ITEM, bus_name, path)
    bus.add_signal_receiver(updated, "ItemsPropertiesUpdated", MENU, bus_name, menu_path)
    bus.add_signal_receiver(read_layout, "LayoutUpdated", MENU, bus_name, menu_path)
    state["tooltip"] = str(props.Get(ITEM, "ToolTip")[2])
    read_layout()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
