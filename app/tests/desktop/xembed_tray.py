"""A system tray of the older kind (XEmbed, the _NET_SYSTEM_TRAY_S<screen> selection) on the X
display, for the desktop tests: it takes the selection, tells the root window that it manages
it, and writes each icon window that asks to be docked as one JSON line {"window": id} into the
file named by its first argument. It docks nothing: a status icon's request is what it shows."""
import ctypes
import ctypes.util
import json
import sys

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XRootWindow.restype = ctypes.c_ulong
x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
    [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33
STRUCTURE_NOTIFY_MASK = 1 << 17
REQUEST_DOCK = 0


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def main():
    record = sys.argv[1]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no display")
    screen = x11.XDefaultScreen(display)
    root = x11.XRootWindow(display, screen)
    window = x11.XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0)
    selection = x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S%d" % screen, 0)
    opcode = x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_OPCODE", 0)
    x11.XSetSelectionOwner(display, selection, window, 0)
    if x11.XGetSelectionOwner(display, selection) != window:
        sys.exit("the tray's selection is taken")
    announce = Event()
    announce.client.type = CLIENT_MESSAGE
    announce.client.window = root
    announce.client.message_type = x11.XInternAtom(display, b"MANAGER", 0)
    announce.client.format = 32
    announce.client.l[:] = [0, selection, window, 0, 0]
    x11.XSendEvent(display, root, 0, STRUCTURE_NOTIFY_MASK, ctypes.byref(announce))
    x11.XFlush(display)
    open(record + ".ready", "w").close()
    event = Event()
    while True:
        x11.XNextEvent(display, ctypes.byref(event))
        c = event.client
        if event.type == CLIENT_MESSAGE and c.message_type == opcode and c.l[1] == REQUEST_DOCK:
            with open(record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"window": c.l[2]}) + "\n")


if __name__ == "__main__":
    main()
