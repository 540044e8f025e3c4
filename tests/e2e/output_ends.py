#!/usr/bin/python3
"""`korvane 2>&1 | cat` ends with korvane: once the window has closed, with no command pending,
nothing that korvane started holds its outputs, though the log reader, never signalled, stays on a
quiet kernel log. The reader's complaints still reach korvane's standard error, at once and whole.
A stand-in dmesg first on PATH complains, prints one old message and then stays quiet, as dmesg -w
does on a quiet machine. Usage: output_ends.py KORVANE [EMULATOR...] (under tools/with-x-session)"""
import os
import select
import subprocess
import sys
import tempfile
import time

from desktop import USER_PATH, check, close_window, end_group, limit_time, program, scaled, stand_in_dmesg, \
    wait_for

limit_time(280)  # before CTest's own limit, which would end this script alone

COMPLAINT = "dmesg: a complaint of the stand-in log reader, " + "whole " * 40
DMESG = f"""#!/bin/sh
echo "$$" > "$(dirname "$0")/pid"
echo "{COMPLAINT}" >&2
echo "an old message"
while :; do sleep 1; done
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def read_some(fd, seconds):
    """What the pipe gives within `seconds`; b"" at its end, None when it gave nothing in time."""
    if not select.select([fd], [], [], seconds)[0]:
        return None
    return os.read(fd, 65536)


with tempfile.TemporaryDirectory(prefix="korvane-output-ends-") as directory:
    stand_in_dmesg(directory, DMESG)
    reader, writer = os.pipe()
    # Standard output and error on one pipe, as `korvane 2>&1 | cat` has them; a session of its own,
    # so that whatever is left ends with the test.
    korvane = program([], sys.argv[1:], stdout=writer, stderr=writer, env={"PATH": f"{directory}:{USER_PATH}"},
                      start_new_session=True)
    os.close(writer)
    said = b""
    try:
        deadline = time.monotonic() + scaled(60)
        while COMPLAINT.encode() not in said and time.monotonic() < deadline:
            chunk = read_some(reader, 0.1)
            check(chunk != b"", lambda: f"the output ended while the window was open: {said!r}")
            said += chunk or b""
        check(COMPLAINT.encode() + b"\n" in said, lambda: f"the log reader's complaint did not arrive whole: {said!r}")
        check(wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(korvane.pid),
                                               "--name", "^Korvane$"], capture_output=True).returncode == 0,
                       scaled(30)), "the window did not open")
        with open(os.path.join(directory, "pid")) as f:
            log_reader = int(f.read())
        close_window(korvane.pid, "Korvane")
        closed = time.monotonic()
        ended = False
        while time.monotonic() < closed + scaled(15):
            chunk = read_some(reader, 0.5)
            if chunk == b"":
                ended = True
                break
            said += chunk or b""
        took = time.monotonic() - closed
        check(ended, lambda: f"the output was still open {took:.0f} s after the window closed; korvane "
                             f"{'has ended' if korvane.poll() is not None else 'still runs'}")
        check(korvane.wait(timeout=scaled(10)) == 0, f"korvane ended with status {korvane.returncode}")
        check(alive(log_reader), "the log reader was ended, not left to find its pipe closed")
        check(said.count(COMPLAINT.encode()) == 1, lambda: f"the complaint was not said exactly once: {said!r}")
    finally:
        end_group(korvane)
        os.close(reader)
print(f"PASSED ({took:.1f} s from the close to the end of the output)")
