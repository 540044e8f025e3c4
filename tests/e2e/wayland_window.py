#!/usr/bin/python3
"""GNOME on Wayland: the real korvane on GTK's native Wayland backend under GNOME's compositor,
mutter, headless with a virtual monitor. The compositor gets a keyboard (through its remote desktop
interface) before korvane starts: a seat without one never makes a window active. A stand-in dmesg
first on PATH prints an old log, then a device when the test asks for it. Then a module of the
toolkit's kind (GTK_MODULES) makes a second korvane say a burst of warnings and shut its connection
to the compositor under GDK, with standard error read slowly: its last words still go out.
Usage: wayland_window.py KORVANE [EMULATOR...]"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from desktop import (USER_PATH, check, contained, end_group, end_with_descendants, limit_time, scaled, skip,
                     stand_in_dmesg, wait_for)

INSIDE = "KORVANE_E2E_WAYLAND"
OLD_DEVICE = "usb 3-1: New USB device found, idVendor=1d50, idProduct=6018, bcdDevice= 1.00"
NEW_DEVICE = "usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00"
# Prints the old log, a device first, so that the window would show it at once had it not dropped
# the old log; then follows: a device each time the file "plug" appears beside it.
STAND_IN_DMESG = f"""#!/bin/sh
here=$(dirname "$0")
echo "{OLD_DEVICE}"
i=0
while [ $i -lt 2000 ]; do echo "an old message of a machine that has been up a while, number $i"; i=$((i+1)); done
touch "$here/started"
# Until the window that started it has gone: the second window is never ended by the test.
while kill -0 "$PPID" 2>/dev/null; do
  if [ -e "$here/plug" ]; then rm "$here/plug"; echo "{NEW_DEVICE}"; fi
  sleep 0.05
done
"""


def outside():
    if not shutil.which("mutter"):
        skip("mutter is missing (make test installs it)")
    with tempfile.TemporaryDirectory(prefix="korvane-wayland-") as runtime:
        os.chmod(runtime, 0o700)
        bin_dir = os.path.join(runtime, "bin")
        os.mkdir(bin_dir)
        stand_in_dmesg(bin_dir, STAND_IN_DMESG)
        env = {"PATH": f"{bin_dir}:{USER_PATH}", "HOME": runtime, "XDG_RUNTIME_DIR": runtime, "LANG": "C.UTF-8",
               "USER": os.environ.get("USER", "root"), INSIDE: bin_dir,
               "KORVANE_LAST_WORDS_MODULE": os.environ["KORVANE_LAST_WORDS_MODULE"],
               "LSAN_OPTIONS": os.environ.get("LSAN_OPTIONS", "")}
        # The session bus listens on an abstract socket named after this folder, which leaves nothing
        # on disk: the one that dbus-daemon picks itself is in /tmp, where a bus that is killed leaves
        # it behind. Only this account may connect.
        bus_daemon = os.path.join(runtime, "dbus-daemon")
        with open(bus_daemon, "w") as f:
            address = f"unix:abstract=korvane-session-{os.path.basename(runtime)}"
            f.write(f'#!/bin/sh\nexec dbus-daemon --address={address} "$@"\n')
        os.chmod(bus_daemon, 0o755)
        command = contained() + ["dbus-run-session", f"--dbus-daemon={bus_daemon}", "--", "mutter", "--headless", "--wayland", "--no-x11",
                   "--virtual-monitor", "1280x1024", "--wayland-display", "korvane-test",
                   "--", sys.executable, os.path.abspath(__file__), os.path.abspath(sys.argv[1])] + sys.argv[2:]
        # The session bus, the compositor and what runs in it all end with the command, or, should it
        # not end in time, with its process group; should the test be killed, with the test.
        session = subprocess.Popen(command, env=env, cwd=runtime, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        try:
            stdout, stderr = session.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            end_group(session)
            stdout, stderr = session.communicate()
            print(stdout, end="")
            print(f"FAILED: the session under mutter did not end within 240 s; mutter said:\n{stderr[-4000:]}")
            sys.exit(1)
    print(stdout, end="")
    if session.returncode != 0:
        print(f"FAILED: the session under mutter ended with status {session.returncode}; mutter said:\n"
              f"{stderr[-4000:]}")
    sys.exit(session.returncode)


def virtual_keyboard():
    """A remote desktop session of the compositor: its keyboard is a keyboard of the seat for as long
    as the session (kept by our connection to the bus) lasts."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(path, interface, method, args=None, reply=None):
        return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, args,
                             GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)

    session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                   reply="(o)").unpack()[0]
    call(session, "org.gnome.Mutter.RemoteDesktop.Session", "Start")
    shift = 0xFFE1
    for pressed in (True, False):
        call(session, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
             GLib.Variant("(ub)", (shift, pressed)))
    return bus


def inside():
    import pyatspi
    from desktop import find_window, program, read_until_ended, texts

    keyboard = virtual_keyboard()  # noqa: F841 (held: the keyboard lasts as long as the connection)
    stand_in = os.environ[INSIDE]
    korvane = program([], sys.argv[1:], env={"GDK_BACKEND": "wayland"}, stdout=subprocess.DEVNULL)
    try:
        window = wait_for(lambda: find_window("Korvane", korvane.pid), seconds=60)
        check(window is not None, "no window titled Korvane on the accessibility bus")
        active = wait_for(lambda: window.getState().contains(pyatspi.STATE_ACTIVE), 20)
        check(active, "the window never became active")
        check(wait_for(lambda: os.path.exists(os.path.join(stand_in, "started")), 20), "the log reader never started")
        time.sleep(1.0)  # many ticks: the old log would have shown by now
        labels = texts(window, pyatspi.ROLE_LABEL)
        check("vid = 0x0000" in labels, f"old log shown: {labels}")
        open(os.path.join(stand_in, "plug"), "w").close()
        shown = wait_for(lambda: {"vid = 0x0483", "pid = 0xDF11"} <= set(texts(window, pyatspi.ROLE_LABEL)), 10)
        check(shown, f"new device not shown: {texts(window, pyatspi.ROLE_LABEL)}")
        check(wait_for(lambda: "update rule for vid : pid" in texts(window, pyatspi.ROLE_PUSH_BUTTON), 5),
              "Button1 caption did not follow the device")
    finally:
        end_with_descendants(korvane)

    env = {"GDK_BACKEND": "wayland", "GTK_MODULES": os.environ["KORVANE_LAST_WORDS_MODULE"],
           "KORVANE_LAST_WORDS": "display-lost", "NO_AT_BRIDGE": "1"}
    lost = program([], sys.argv[1:], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        said = read_until_ended(lost, lost.stderr.fileno(), scaled(60), slowly=True)
        check(said is not None, "korvane did not end once its display was lost")
        check(lost.returncode == 1, f"korvane ended with status {lost.returncode}, not GDK's 1: {said[-300:]!r}")
        check(b"Gdk-Message" in said, lambda: f"GDK did not say it lost the display: {said[-600:]!r}")
        check(b"last words: display-lost" in said, lambda: f"the last words were lost: {said[-600:]!r}")
    finally:
        end_with_descendants(lost)
    print("PASSED")


if os.environ.get(INSIDE):
    inside()
else:
    limit_time(280)
    outside()
