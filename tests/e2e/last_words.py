#!/usr/bin/python3
"""The toolkit's last words reach the output before the process ends: a module (GTK_MODULES) makes
the real korvane say them a second after it starts, with standard error (standard output for
g_print) a pipe that is read at once, or slowly. An error ends the process, so do a warning and a
critical that G_DEBUG made fatal, as GLib's own writer would; a warning without it does not. After a
burst of warnings into a reader that reads slowly, when GDK loses the display (its connection shut
under it), the last words still go out. Usage: last_words.py KORVANE [EMULATOR...]
(under tools/with-x-session; KORVANE_LAST_WORDS_MODULE names the module)"""
import contextlib
import os
import select
import signal
import subprocess
import sys
import time

from desktop import check, end_group, limit_time, program, read_until_ended, scaled
from full_pipe import full_pipe

limit_time(280)  # before CTest's own limit, which would end this script alone

MODULE = os.environ["KORVANE_LAST_WORDS_MODULE"]
# how, extra environment, rounds, how the process must end (None: it goes on)
CASES = [
    ("error", {}, 10, "signal"),
    ("old-error", {}, 2, "signal"),
    ("printerr-exit", {}, 2, 1),
    ("print-exit", {}, 2, 1),
    ("warning", {"G_DEBUG": "fatal-warnings"}, 2, "signal"),
    ("old-warning", {"G_DEBUG": "fatal-warnings"}, 2, "signal"),
    ("critical", {"G_DEBUG": "fatal-criticals"}, 2, "signal"),
    ("warning", {}, 1, None),
    ("print-flood", {}, 1, None),  # into a standard output that nobody reads
    ("display-lost", {}, 2, 1),  # read slowly
]
# Read slowly.
SLOWLY = {"display-lost"}


for how, extra, rounds, ending in CASES:
    for round_ in range(1, rounds + 1):
        name = f"{how} {extra or ''} round {round_}"
        env = dict(extra, GTK_MODULES=MODULE, KORVANE_LAST_WORDS=how, NO_AT_BRIDGE="1")
        # A session of its own, so that its log reader, which korvane never signals, ends with the round.
        # g_print writes to standard output: then that is the pipe read.
        said_on = "stdout" if how == "print-exit" else "stderr"
        stalled = full_pipe() if how == "print-flood" else None
        pipes = {"stdout": stalled[1] if stalled else subprocess.DEVNULL, "stderr": subprocess.DEVNULL,
                 said_on: subprocess.PIPE}
        korvane = program([], sys.argv[1:], env=env, start_new_session=True, **pipes)
        if stalled:
            os.close(stalled[1])
        try:
            errors = b""
            if ending is None:
                # The words are out once the line is; the window must outlive them.
                fd, deadline = korvane.stderr.fileno(), time.monotonic() + scaled(30)
                while b"last words: " not in errors and time.monotonic() < deadline:
                    if select.select([fd], [], [], 0.1)[0]:
                        chunk = os.read(fd, 65536)
                        check(chunk, lambda: f"{name}: standard error ended without the words: {errors!r}")
                        errors += chunk
                with contextlib.suppress(subprocess.TimeoutExpired):
                    korvane.wait(timeout=scaled(2))
                check(korvane.poll() is None, f"{name}: a warning G_DEBUG did not make fatal ended the process")
            else:
                errors = read_until_ended(korvane, getattr(korvane, said_on).fileno(), scaled(30), how in SLOWLY)
                check(errors is not None, f"{name}: the process did not end after its last words")
                status = korvane.returncode
                expected = status < 0 and -status in (signal.SIGTRAP, signal.SIGABRT) if ending == "signal" \
                    else status == ending
                check(expected, f"{name}: ended with status {status}, not {ending}: {errors[-300:]!r}")
            check(f"last words: {how}".encode() in errors, f"{name}: the last words were lost: {errors[-300:]!r}")
        finally:
            end_group(korvane)
            if stalled:
                os.close(stalled[0])
print("PASSED")
