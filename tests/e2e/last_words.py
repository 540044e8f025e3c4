#!/usr/bin/python3
"""The toolkit's last words reach standard error before the process ends: a module (GTK_MODULES)
makes the real korvane say them a second after it starts, with standard error a pipe that is read
at once. An error ends the process, so does a warning under G_DEBUG=fatal-warnings, as GLib's own
writer would; a warning without it does not. Usage: last_words.py KORVANE [EMULATOR...]
(under tools/with-x-session; KORVANE_LAST_WORDS_MODULE names the module)"""
import os
import signal
import subprocess
import sys

from desktop import check, end_with_descendants, limit_time, program

limit_time(280)  # before CTest's own limit, which would end this script alone

MODULE = os.environ["KORVANE_LAST_WORDS_MODULE"]
# how, extra environment, rounds, how the process must end (None: it goes on)
CASES = [
    ("error", {}, 10, "signal"),
    ("old-error", {}, 2, "signal"),
    ("printerr-exit", {}, 2, 1),
    ("warning", {"G_DEBUG": "fatal-warnings"}, 2, "signal"),
    ("warning", {}, 1, None),
]

for how, extra, rounds, ending in CASES:
    for round_ in range(1, rounds + 1):
        name = f"{how} {extra or ''} round {round_}"
        env = dict(extra, GTK_MODULES=MODULE, KORVANE_LAST_WORDS=how, NO_AT_BRIDGE="1")
        korvane = program([], sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            errors = b""
            if ending is None:
                # The warning is out once the line is; the window must outlive it.
                while b"last words: " not in errors:
                    line = korvane.stderr.readline()
                    check(line, lambda: f"{name}: standard error ended without the warning: {errors!r}")
                    errors += line
                check(korvane.poll() is None, f"{name}: a warning G_DEBUG did not make fatal ended the process")
            else:
                try:
                    errors = korvane.communicate(timeout=30)[1]
                except subprocess.TimeoutExpired:
                    check(False, f"{name}: the process did not end after its last words")
                status = korvane.returncode
                expected = status < 0 and -status in (signal.SIGTRAP, signal.SIGABRT) if ending == "signal" \
                    else status == ending
                check(expected, f"{name}: ended with status {status}, not {ending}: {errors[-300:]!r}")
            check(f"last words: {how}".encode() in errors, f"{name}: the last words were lost: {errors[-300:]!r}")
        finally:
            end_with_descendants(korvane)
print("PASSED")
