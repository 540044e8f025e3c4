#!/usr/bin/python3
"""A log reader that cannot start is reported in a modal dialog; Abort ends korvane at once with
status 0. Usage: error_report_abort.py KORVANE [EMULATOR...] (under tools/with-x-session)"""
import sys
import tempfile

import pyatspi

from desktop import check, find_window, press, program, texts, wait_for

command = sys.argv[1:]
with tempfile.TemporaryDirectory() as empty:
    korvane = program([], command, env={"PATH": empty})  # no sh on the search path
    try:
        dialog = None

        def report():
            app_dialogs = [w for w in [find_window("Error", korvane.pid), find_window("", korvane.pid)] if w]
            return app_dialogs[0] if app_dialogs else None

        dialog = wait_for(report, seconds=60)
        check(dialog is not None, "no error report appeared")
        shown = " ".join(texts(dialog, pyatspi.ROLE_LABEL))
        check('Executable not found: "sh".' in shown, f"report text: {shown!r}")
        check("Press Abort to kill the program." in shown, f"report text: {shown!r}")
        check(sorted(texts(dialog, pyatspi.ROLE_PUSH_BUTTON)) == ["Abort", "OK"], "buttons OK and Abort")
        press(dialog, "Abort")
        status = korvane.wait(timeout=30)
        check(status == 0, f"exit status {status} after Abort")
    finally:
        if korvane.poll() is None:
            korvane.kill()
print("PASSED")
