#!/usr/bin/python3
"""The account's half of privileged_buttons.py: runs korvane, clicks, and checks what root did."""
import os
import subprocess
import sys
import time

import pyatspi

from desktop import check, close_window, find_window, press, program, texts, wait_for
from full_pipe import full_pipe

RULE_FILE = "/etc/udev/rules.d/45-plimo-permissions.rules"
RULE = ('SUBSYSTEM=="usb", ATTRS{idVendor}=="0483", ATTRS{idProduct}=="df11", '
        'MODE="0664", GROUP="plugdev"\n')
command = sys.argv[1:]
executable, emulated = command[0], len(command) > 1
user = os.environ["USER"]


def ask_root(request):
    with open(os.environ["KORVANE_REQUESTS"], "w") as fifo:
        fifo.write(request + "\n")


def open_window(**popen):
    korvane = program([], command, **popen)
    window = wait_for(lambda: find_window("Korvane", korvane.pid), 60)
    check(window is not None, "no window titled Korvane on the accessibility bus")
    return korvane, window


def rule_file():
    try:
        with open(RULE_FILE) as f:
            return f.read(), os.stat(RULE_FILE)
    except FileNotFoundError:
        return None


def in_group(group):
    return group in subprocess.run(["id", "-nG", user], capture_output=True, text=True).stdout.split()


def close(korvane):
    close_window(korvane.pid, "Korvane")
    check(korvane.wait(timeout=30) == 0, "korvane did not end with status 0")


check("sbin" not in os.environ["PATH"], "the account should have Debian's PATH for ordinary users")
korvane, window = open_window()
try:
    check(wait_for(lambda: "erase existing rule" in texts(window, pyatspi.ROLE_PUSH_BUTTON)), "no erase caption")
    time.sleep(2.0)  # past the first activation: the old log is dropped on its ticks for 1.5 s at most
    ask_root("kmsg usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00")
    check(wait_for(lambda: "update rule for vid : pid" in texts(window, pyatspi.ROLE_PUSH_BUTTON), 15),
          f"device not shown: {texts(window, pyatspi.ROLE_LABEL)}")
    check({"vid = 0x0483", "pid = 0xDF11"} <= set(texts(window, pyatspi.ROLE_LABEL)), "labels")

    # A package upgrade replaces the executable under the running window.
    before = os.stat(executable).st_ino
    ask_root("upgrade")
    check(wait_for(lambda: os.stat(executable).st_ino != before, 10), "the executable was not replaced")
    if not emulated:  # the emulator, not korvane, is what the kernel sees running there
        running = os.readlink(f"/proc/{korvane.pid}/exe")
        check(running.endswith(" (deleted)"), f"the running window's executable is still {running!r}")

    press(window, "update rule for vid : pid")
    written = wait_for(rule_file, 30)
    check(written is not None, "pkexec did not run the rule writer: no rule file")
    text, info = written
    check(text == RULE, f"rule file holds {text!r}")
    check(info.st_uid == 0 and (info.st_mode & 0o7777) == 0o644, f"owner {info.st_uid}, mode {oct(info.st_mode)}")

    check(not in_group("plugdev"), "the account is in plugdev before the button was pressed")
    press(window, 'add self to  "plugdev"  group')
    check(wait_for(lambda: in_group("plugdev"), 30), "usermod through pkexec did not add the account to plugdev")
    close(korvane)

    # Clicked with the output stalled (korvane | less, left unscrolled), the window closed at once:
    # the command still waiting for its message must start, and the real pkexec serve it. (Here
    # polkit answers at once; the guest's road test waits for a password with the window closed.)
    reader, writer = full_pipe()
    korvane, window = open_window(stdout=writer)
    os.close(writer)
    check(not in_group("dialout"), "the account is in dialout before the button was pressed")
    press(window, 'add self to  "dialout"  group')
    close(korvane)
    os.close(reader)
    check(in_group("dialout"), "the window closed at once after the click, and the account is not in dialout")

    # A fresh window knows no device: the same button now erases the rule.
    korvane, window = open_window()
    check(wait_for(lambda: "erase existing rule" in texts(window, pyatspi.ROLE_PUSH_BUTTON)), "no erase caption")
    press(window, "erase existing rule")
    check(wait_for(lambda: not os.path.exists(RULE_FILE), 30), "the rule file was not erased")
    close(korvane)
finally:
    if korvane.poll() is None:
        korvane.kill()
print("PASSED")
