"""Reads and drives the windows of the session through the accessibility bus; prints one JSON
answer, or fails (a traceback, a non-zero status) when it cannot do what it was asked. An empty
answer to window or dialog means that it looked and found none.
Usage: drive.py window [PID] | press CAPTION PID | dialog | answer PASSWORD | cancel | close PID SECONDS"""
import ctypes
import ctypes.util
import json
import sys
import time

import pyatspi

from accessible import showing, texts, try_press, widgets, windows

# GNOME's agent (Debian 12) and MATE's (Debian 13), a fork of it with the same dialog.
AGENTS = ("polkit-gnome-authentication-agent-1", "polkit-mate-authentication-agent-1")


def korvane(pid=None):
    for window in windows("korvane", pid):
        if window.name == "Korvane" and showing(window):
            return window
    return None


def agent_dialog():
    for window in (window for name in AGENTS for window in windows(name)):
        if showing(window):
            return window
    return None


def press_first(window, captions):
    """Presses the first of the captions the window has; whether the press was taken."""
    present = texts(window, pyatspi.ROLE_PUSH_BUTTON)
    for caption in captions:
        if caption in present:
            return try_press(window, caption)
    raise AssertionError(f"none of {captions} among the buttons {present}")


def buttons(window):
    return [(n.name, n.getState().contains(pyatspi.STATE_SENSITIVE)) for n in widgets(window, pyatspi.ROLE_PUSH_BUTTON)]


class X:
    """The few calls of the X library that closing a window as its close button would takes; the
    guest has no xdotool or wmctrl."""
    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = self.lib.XDefaultRootWindow(self.display)

    def atom(self, name):
        return self.lib.XInternAtom(self.display, name.encode(), 0)

    def longs(self, window, name, kind):
        actual, width, count, left, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                            ctypes.c_void_p())
        if self.lib.XGetWindowProperty(self.display, window, self.atom(name), 0, 4096, 0, kind, ctypes.byref(actual),
                                       ctypes.byref(width), ctypes.byref(count), ctypes.byref(left),
                                       ctypes.byref(data)) != 0 or not data.value:
            return []
        # Format 32 comes as C longs.
        values = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value])
        self.lib.XFree(data)
        return values

    def windows_of(self, pid):
        """The window manager's client windows of the process."""
        return [w for w in self.longs(self.root, "_NET_CLIENT_LIST", 33) if self.longs(w, "_NET_WM_PID", 6) == [pid]]

    def close(self, window):
        """Asks the window manager to close the window, as its close button would (_NET_CLOSE_WINDOW)."""
        class Message(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("message", Message), ("pad", ctypes.c_long * 24)]

        event = Event()
        event.message.type = 33  # ClientMessage
        event.message.window = window
        event.message.message_type = self.atom("_NET_CLOSE_WINDOW")
        event.message.format = 32
        event.message.data[1] = 2  # from a pager, as a user's request
        substructure = (1 << 19) | (1 << 20)
        self.lib.XSendEvent(self.display, self.root, 0, substructure, ctypes.byref(event))
        self.lib.XFlush(self.display)


def main(command, argument=None, extra=None):
    if command == "window":
        window = korvane(int(argument) if argument else None)
        if window is None:
            return {}
        return {"labels": texts(window, pyatspi.ROLE_LABEL), "buttons": texts(window, pyatspi.ROLE_PUSH_BUTTON)}
    if command == "press":
        window = korvane(int(extra))
        if window is None:
            raise AssertionError(f"no Korvane window of process {extra} to press {argument!r} in")
        return {"pressed": try_press(window, argument)}
    if command == "close":
        x = X()
        shown = x.windows_of(int(argument))
        if not shown:
            raise AssertionError(f"process {argument} has no window to close")
        for window in shown:
            x.close(window)
        end = time.monotonic() + float(extra)
        while x.windows_of(int(argument)) and time.monotonic() < end:
            time.sleep(0.1)
        return {"closed": not x.windows_of(int(argument)), "windows": shown}
    dialog = agent_dialog()
    if command == "dialog":
        return {} if dialog is None else {"title": dialog.name, "labels": texts(dialog, pyatspi.ROLE_LABEL)}
    if dialog is None:
        raise AssertionError(f"no authentication dialog to {command}")
    if command == "answer":
        entries = widgets(dialog, pyatspi.ROLE_PASSWORD_TEXT)
        if not entries:
            raise AssertionError(f"the dialog has no password entry: {texts(dialog, pyatspi.ROLE_LABEL)}")
        entries[0].queryEditableText().setTextContents(argument)
        time.sleep(0.2)
        return {"pressed": press_first(dialog, ("OK", "_OK", "Authenticate")), "buttons": buttons(dialog)}
    if command == "cancel":
        return {"pressed": press_first(dialog, ("Cancel", "_Cancel")), "buttons": buttons(dialog)}
    raise AssertionError(f"unknown command {command!r}")


if __name__ == "__main__":
    print(json.dumps(main(*sys.argv[1:])))
