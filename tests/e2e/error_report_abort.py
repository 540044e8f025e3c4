#!/usr/bin/python3
"""A log reader that cannot start is reported in a modal dialog; OK goes back to the window. A
missing pkexec is reported too, and Abort ends korvane at once with status 0, even though its
standard output is a full pipe that nobody reads and a group button's message still waits for it.
Usage: error_report_abort.py KORVANE [EMULATOR...] (under tools/with-x-session)"""
import fcntl
import os
import sys
import tempfile

import pyatspi

from desktop import check, click, find_window, limit_time, press, program, texts, wait_for

limit_time(280)  # before CTest's own limit, which would end this script alone

command = sys.argv[1:]


def full_pipe():
    reader, writer = os.pipe()
    flags = fcntl.fcntl(writer, fcntl.F_GETFL)
    fcntl.fcntl(writer, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(writer, fcntl.F_SETFL, flags)
    return reader, writer


def report(pid):
    dialogs = [w for w in [find_window("Error", pid), find_window("", pid)] if w]
    return dialogs[0] if dialogs else None


reader, writer = full_pipe()
with tempfile.TemporaryDirectory() as empty:
    korvane = program([], command, env={"PATH": empty}, stdout=writer)  # no sh, no pkexec on the search path
    os.close(writer)
    try:
        dialog = wait_for(lambda: report(korvane.pid), seconds=60)
        check(dialog is not None, "no error report appeared")
        shown = " ".join(texts(dialog, pyatspi.ROLE_LABEL))
        check('Executable not found: "sh".' in shown, f"report text: {shown!r}")
        check("Press Abort to kill the program." in shown, f"report text: {shown!r}")
        check(sorted(texts(dialog, pyatspi.ROLE_PUSH_BUTTON)) == ["Abort", "OK"], "buttons OK and Abort")
        press(dialog, "OK")
        check(wait_for(lambda: report(korvane.pid) is None, 10), "OK did not close the report")

        window = wait_for(lambda: find_window("Korvane", korvane.pid), 10)
        check(window is not None, "no window titled Korvane after OK")
        # Its message waits for the pipe, and so does its command; the rule button's does not.
        press(window, 'add self to  "plugdev"  group')
        click(window, "erase existing rule")
        dialog = wait_for(lambda: report(korvane.pid), seconds=30)
        check(dialog is not None, "a missing pkexec was not reported")
        shown = " ".join(texts(dialog, pyatspi.ROLE_LABEL))
        check('Executable not found: "pkexec".' in shown, f"report text: {shown!r}")
        press(dialog, "Abort")
        status = korvane.wait(timeout=30)
        check(status == 0, f"exit status {status} after Abort")
    finally:
        if korvane.poll() is None:
            korvane.kill()
        os.close(reader)
print("PASSED")
