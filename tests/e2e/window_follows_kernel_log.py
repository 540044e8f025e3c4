#!/usr/bin/python3
"""The real korvane on a real X server follows the real kernel log through the real dmesg, as on a
machine that has been up a while (the kernel log full) and started from a menu (no terminal: its
standard input, output and error closed).
Usage: window_follows_kernel_log.py KORVANE [EMULATOR...] (under tools/with-x-session)"""
import os
import subprocess
import sys
import time

import pyatspi

from desktop import (can_write_kernel_log, check, close_window, fill_kernel_log, find_window, limit_time, program, skip,
                     texts, wait_for, write_kernel_log)

limit_time(280)  # before CTest's own limit, which would end this script alone

command = sys.argv[1:]
reason = can_write_kernel_log()
if reason:
    skip(reason)

# Already in the log before the window opens: none of it may show.
fill_kernel_log("usb 9-9: New USB device found, idVendor=cafe, idProduct=f00d, bcdDevice= 1.00")
logged = len(subprocess.run(["dmesg", "-t"], capture_output=True).stdout)
check(logged > 64 * 1024, f"the kernel log holds only {logged} bytes, less than a pipe")


def without_standard_descriptors():
    for fd in (0, 1, 2):
        os.close(fd)


korvane = program([], command, preexec_fn=without_standard_descriptors)
try:
    window = wait_for(lambda: find_window("Korvane", korvane.pid), seconds=60)
    check(window is not None, "no window titled Korvane on the accessibility bus")
    check(wait_for(lambda: "erase existing rule" in texts(window, pyatspi.ROLE_PUSH_BUTTON)),
          "Button1 never offered an erase")
    time.sleep(2.0)  # many ticks: the old log would have shown by now
    labels = texts(window, pyatspi.ROLE_LABEL)
    check("vid = 0x0000" in labels and "pid = 0x0000" in labels, f"old log shown: {labels}")

    write_kernel_log("usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00")
    shown = wait_for(lambda: {"vid = 0x0483", "pid = 0xDF11"} <= set(texts(window, pyatspi.ROLE_LABEL)), 10)
    check(shown, f"new device not shown: {texts(window, pyatspi.ROLE_LABEL)}")
    check(wait_for(lambda: "update rule for vid : pid" in texts(window, pyatspi.ROLE_PUSH_BUTTON), 5),
          "Button1 caption did not follow the device")

    # Closing ends the program with status 0 and leaves the log reader unsignalled: it ends only
    # when it next writes into the closed pipe.
    with open(f"/proc/{korvane.pid}/task/{korvane.pid}/children") as children:
        readers = [int(pid) for pid in children.read().split()]
    check(readers, "no log reader child")
    close_window(korvane.pid, "Korvane")
    status = korvane.wait(timeout=30)
    check(status == 0, f"exit status {status} after closing")
    check(all(os.path.exists(f"/proc/{pid}") for pid in readers), "the log reader was signalled on close")
    write_kernel_log("korvane test: the log reader finds its pipe closed")
    check(wait_for(lambda: not any(os.path.exists(f"/proc/{pid}/exe") for pid in readers), 10),
          "the log reader kept running after its pipe closed")
finally:
    if korvane.poll() is None:
        korvane.kill()
print("PASSED")
