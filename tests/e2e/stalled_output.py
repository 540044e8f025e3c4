#!/usr/bin/python3
"""The real korvane whose standard output stops taking what it echoes: a pipe that nobody reads
(korvane | less, left unscrolled) and a terminal whose reader stops. 200 kB of kernel log go by,
then a device is attached: the window must still show it and answer, and the terminal, once read
again, must say how much it missed. The pipe's window also has a standard error that is full from
the start, and the toolkit has a complaint for it (a module it cannot load): that must not freeze
the window either. Both windows run side by side, fed by a stand-in dmesg first on
PATH. Usage: stalled_output.py KORVANE [EMULATOR...] (under tools/with-x-session)"""
import os
import pty
import select
import sys
import tempfile
import time

import pyatspi

from desktop import (FLOODING_DMESG, USER_PATH, check, end_with_descendants, find_window, limit_time, program,
                     stand_in_dmesg, texts, wait_for)
from full_pipe import full_pipe

limit_time(280)  # before CTest's own limit, which would end this script alone


def read_available(fd, seconds):
    """Everything the terminal passes on until it has been quiet for the given time."""
    seen = b""
    while select.select([fd], [], [], seconds)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen.decode(errors="replace")


def start(kind, scratch):
    directory = os.path.join(scratch, kind)
    os.mkdir(directory)
    stand_in_dmesg(directory, FLOODING_DMESG)
    env = {"PATH": f"{directory}:{USER_PATH}"}
    errors = errors_reader = None
    if kind == "pipe":
        reader, writer = os.pipe()
        errors_reader, errors = full_pipe()
        env["GTK_MODULES"] = "korvane-test-no-such-module"
    else:
        reader, writer = pty.openpty()
    korvane = program([], sys.argv[1:], stdout=writer, stderr=errors, env=env)
    os.close(writer)
    if errors is not None:
        os.close(errors)
    return {"kind": kind, "dir": directory, "reader": reader, "errors": errors_reader, "korvane": korvane}


with tempfile.TemporaryDirectory(prefix="korvane-stalled-") as scratch:
    runs = [start(kind, scratch) for kind in ("pipe", "terminal")]
    try:
        for run in runs:
            run["window"] = wait_for(lambda: find_window("Korvane", run["korvane"].pid), 60)
            check(run["window"] is not None, f"{run['kind']}: no window titled Korvane on the accessibility bus")
            check(wait_for(lambda: os.path.exists(os.path.join(run["dir"], "started")), 30),
                  f"{run['kind']}: the log reader never started")
        time.sleep(2.0)  # past the first activation, whose old log is dropped until its reader pauses
        for run in runs:
            open(os.path.join(run["dir"], "flood"), "w").close()

        # The scanner takes the log in at its own pace (127 bytes a tick): about 25 s for 200 kB.
        for run in runs:
            shown = wait_for(lambda: {"vid = 0x0483", "pid = 0xDF11"} <= set(texts(run["window"], pyatspi.ROLE_LABEL)),
                             120, step=0.5)
            check(shown, f"{run['kind']}: the device attached after 200 kB of log was not shown: "
                         f"{texts(run['window'], pyatspi.ROLE_LABEL)}")
            check(wait_for(lambda: "update rule for vid : pid" in texts(run["window"], pyatspi.ROLE_PUSH_BUTTON), 5),
                  f"{run['kind']}: Button1 caption did not follow the device")
            check(run["korvane"].poll() is None, f"{run['kind']}: korvane ended")

        terminal = runs[1]
        printed = read_available(terminal["reader"], 2.0)
        check("[korvane: " in printed and " bytes of output not shown]" in printed,
              f"no note of the dropped output once the terminal was read again; its end: {printed[-300:]!r}")
        errors = read_available(runs[0]["errors"], 2.0).lstrip("x")
        check("korvane-test-no-such-module" in errors, f"the toolkit's messages never reached the full standard error: {errors[:300]!r}")
    finally:
        for run in runs:
            end_with_descendants(run["korvane"])
            os.close(run["reader"])
            if run["errors"] is not None:
                os.close(run["errors"])
print("PASSED")
