#!/usr/bin/python3
"""The real korvane, its window closed right after a click: the process stays for the command it
started, but not past its bound, says what becomes of each command it gives up, and nothing of the
kernel log is echoed once the window is gone. A stand-in pkexec first on PATH asks for its password
until the test answers, refuses to serve a parent that has gone, as pkexec does, and for the update
button runs the rule writer (as root, over a private, empty rules folder).
Usage: closed_window.py KORVANE [EMULATOR...] (under tools/with-x-session)"""
import contextlib
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

from desktop import USER_PATH, check, close_window, end_group, find_window, limit_time, press, program, scaled, \
    skip, stand_in_dmesg, texts, wait_for
from full_pipe import full_pipe

limit_time(280)  # before CTest's own limit, which would end this script alone
if os.geteuid() == 0 and subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
    skip("as root the rule writer runs over a private rules folder, and no mount namespace can be had here")

# Orphans come to us, not to init: a pkexec whose parent has gone is still ours to end.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

DEVICE = "usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00"
MARKER = "korvane test: written after the window closed"
# Once "plug" appears: a device; once "closed" appears: the marker. Then it stays, as dmesg -w does.
DMESG = f"""#!/bin/sh
here=$(dirname "$0")
echo "an old message"
while [ ! -e "$here/plug" ]; do sleep 0.05; done
echo "{DEVICE}"
while [ ! -e "$here/closed" ]; do sleep 0.05; done
echo "{MARKER}"
while :; do sleep 1; done
"""
# The arguments are what korvane asked for. It waits for the password until the file "answer"
# appears. The rule writer runs as root only over a private, empty rules folder (none at all is
# safe too: then it cannot write); usermod never runs.
PKEXEC = """#!/bin/sh
here=$(dirname "$0")
trap 'echo "ended by a signal" >> "$here/calls"; exit 143' TERM
echo started >> "$here/started"
while [ ! -e "$here/answer" ]; do sleep 0.05; done
if [ "$(cut -d' ' -f4 /proc/$$/stat)" != "$PPID" ]; then
  echo refused >> "$here/calls"
  echo "Refusing to render service to dead parents." >&2
  exit 127
fi
case "$1" in */usermod) echo "served $*" >> "$here/calls"; exit 0 ;; esac
if [ "$(id -u)" = 0 ]; then
  exec unshare --mount --propagation private sh -c \\
    '[ ! -d /etc/udev/rules.d ] || mount -t tmpfs korvane-test /etc/udev/rules.d || exit 126
     echo "served $*" >> "$0/calls"; exec "$@"' "$here" $KORVANE_TEST_EMULATOR "$@"
fi
echo "served $*" >> "$here/calls"
exec $KORVANE_TEST_EMULATOR "$@"
"""
DIALOUT = 'add self to  "dialout"  group'
UPDATE = "update rule for vid : pid"

# name, button, when the password is given (after the window has closed, or at once), the bound set
# by the test (ms; None: the program's own), whether the output is a pipe that is full and never read,
# what must come of the click, and what korvane must say of it on standard error at the bound.
ROWS = [
    ("a command answered after the close is waited for", DIALOUT, "after the close", None, False, "served", None),
    ("at the bound, a pkexec still asking for its password is ended, and said so", DIALOUT, "after the end", 0,
     False, "ended by a signal",
     'korvane: gave up waiting for the password of "pkexec /usr/sbin/usermod -a -G dialout '),
    ("a command blocked on a full output holds the process only until the bound, and is said to run on", UPDATE,
     "at once", 3000, True, "served", 'it has been authorized and runs on as root until it ends'),
]


def reap_orphans():
    """Collects what the group left to us as its subreaper."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass


def calls(directory):
    try:
        with open(os.path.join(directory, "calls")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def shown(pid):
    """Whether the process still shows a window on the X server."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Korvane$"],
                          capture_output=True, text=True).stdout.split()


def run(row, scratch):
    name, caption, answer, bound, stalled, outcome, given_up = row
    directory = tempfile.mkdtemp(dir=scratch)
    stand_in_dmesg(directory, DMESG)
    pkexec = os.path.join(directory, "pkexec")
    with open(pkexec, "w") as f:
        f.write(PKEXEC)
    if answer == "at once":
        open(os.path.join(directory, "answer"), "w").close()
    os.chmod(pkexec, 0o755)
    env = {"PATH": f"{directory}:{USER_PATH}", "KORVANE_TEST_EMULATOR": " ".join(sys.argv[2:])}
    if bound is not None:
        env["KORVANE_TEST_CLOSED_WINDOW_WAIT_MS"] = str(bound)
    output = os.path.join(directory, "stdout")
    reader = None
    if stalled:
        reader, writer = full_pipe()
    else:
        writer = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    errors_file = os.path.join(directory, "stderr")
    errors = os.open(errors_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    # A session of its own: the commands it started, orphans by then, end with the row.
    korvane = program([], sys.argv[1:], stdout=writer, stderr=errors, env=env, start_new_session=True)
    os.close(writer)
    os.close(errors)
    try:
        window = wait_for(lambda: find_window("Korvane", korvane.pid), 60)
        check(window is not None, f"{name}: no window titled Korvane on the accessibility bus")
        time.sleep(2.0)  # past the first activation, whose old log is dropped until its reader pauses
        open(os.path.join(directory, "plug"), "w").close()
        check(wait_for(lambda: UPDATE in texts(window, pyatspi.ROLE_PUSH_BUTTON), scaled(15)),
              lambda: f"{name}: the device was not shown: {texts(window, pyatspi.ROLE_LABEL)}")
        press(window, caption)
        check(wait_for(lambda: os.path.exists(os.path.join(directory, "started")), scaled(10)),
              f"{name}: the click started no pkexec")
        close_window(korvane.pid, "Korvane")
        closed = time.monotonic()
        check(wait_for(lambda: not shown(korvane.pid), scaled(10)), f"{name}: the window did not close")
        open(os.path.join(directory, "closed"), "w").close()
        if answer == "after the close":
            open(os.path.join(directory, "answer"), "w").close()
        with contextlib.suppress(subprocess.TimeoutExpired):
            korvane.wait(timeout=scaled(30))
        took = time.monotonic() - closed
        check(korvane.returncode == 0, f"{name}: korvane did not end with status 0 within 30 s: {korvane.returncode}")
        if answer == "after the end":
            # Too late: the dialog it stood for is gone, and nothing may be served.
            open(os.path.join(directory, "answer"), "w").close()
        check(wait_for(lambda: calls(directory), scaled(10)), f"{name}: the stand-in pkexec never finished")
        said = calls(directory)
        check(len(said) == 1 and said[0].startswith(outcome), f"{name}: pkexec said {said!r}, not {outcome}")
        with open(errors_file) as f:
            told = [line for line in f.read().splitlines() if line.startswith("korvane: ")]
        if given_up is None:
            check(not told, f"{name}: korvane gave up a command it had waited for: {told}")
        else:
            check(len(told) == 1 and given_up in told[0], f"{name}: korvane did not say {given_up!r}: {told}")
        if bound is not None:
            check(took < bound / 1000 + scaled(5), f"{name}: the process stayed {took:.1f} s, past its bound")
        if stalled:
            # The rule writer itself, asleep on the full output: not a zombie of the group.
            blocked = subprocess.run(["pgrep", "-g", str(korvane.pid), "-r", "S,D", "-f", "0xDF11"],
                                     capture_output=True, text=True).stdout.split()
            check(blocked, f"{name}: the rule writer was not blocked on the full output, so nothing was shown")
            check(took >= bound / 1000 - 0.5, f"{name}: the process ended {took:.1f} s after the close, before its bound")
        else:
            time.sleep(1.0)  # what the log reader wrote after the close had time to arrive
            with open(output) as f:
                echoed = f.read()
            check(DEVICE in echoed, f"{name}: the kernel log was not echoed while the window was open: {echoed!r}")
            check(MARKER not in echoed, f"{name}: the kernel log was echoed after the window closed")
    finally:
        # The blocked rule writer first, then its output: it must not go on to write.
        end_group(korvane)
        if reader is not None:
            os.close(reader)
        reap_orphans()
    print(f"ok: {name} ({took:.1f} s after the close)", flush=True)


with tempfile.TemporaryDirectory(prefix="korvane-closed-") as scratch:
    for row in ROWS:
        run(row, scratch)
print("PASSED")
