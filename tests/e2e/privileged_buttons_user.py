#!/usr/bin/python3
"""The account's half of privileged_buttons.py: runs korvane, clicks, and checks what root did."""
import os
import subprocess
import sys

import pyatspi

from desktop import check, close_window, find_window, press, program, texts, wait_for

RULE_FILE = "/etc/udev/rules.d/45-plimo-permissions.rules"
RULE = ('SUBSYSTEM=="usb", ATTRS{idVendor}=="0483", ATTRS{idProduct}=="df11", '
        'MODE="0664", GROUP="plugdev"\n')
command = sys.argv[1:]
user = os.environ["USER"]


def request_kernel_log(line):
    with open(os.environ["KORVANE_KMSG_REQUESTS"], "w") as fifo:
        fifo.write(line + "\n")


def open_window():
    korvane = program([], command)
    window = wait_for(lambda: find_window("Korvane", korvane.pid), 60)
    check(window is not None, "no window titled Korvane on the accessibility bus")
    return korvane, window


def rule_file():
    try:
        with open(RULE_FILE) as f:
            return f.read(), os.stat(RULE_FILE)
    except FileNotFoundError:
        return None


def close(korvane):
    close_window(korvane.pid, "Korvane")
    check(korvane.wait(timeout=30) == 0, "korvane did not end with status 0")


korvane, window = open_window()
try:
    check(wait_for(lambda: "erase existing rule" in texts(window, pyatspi.ROLE_PUSH_BUTTON)), "no erase caption")
    request_kernel_log("usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00")
    check(wait_for(lambda: "update rule for vid : pid" in texts(window, pyatspi.ROLE_PUSH_BUTTON), 15),
          f"device not shown: {texts(window, pyatspi.ROLE_LABEL)}")
    check({"vid = 0x0483", "pid = 0xDF11"} <= set(texts(window, pyatspi.ROLE_LABEL)), "labels")

    press(window, "update rule for vid : pid")
    written = wait_for(rule_file, 30)
    check(written is not None, "pkexec did not run the rule writer: no rule file")
    text, info = written
    check(text == RULE, f"rule file holds {text!r}")
    check(info.st_uid == 0 and (info.st_mode & 0o7777) == 0o644, f"owner {info.st_uid}, mode {oct(info.st_mode)}")

    press(window, 'add self to  "plugdev"  group')
    groups = lambda: "plugdev" in subprocess.run(["id", "-nG", user], capture_output=True, text=True).stdout.split()
    check(wait_for(groups, 30), "usermod through pkexec did not add the account to plugdev")
    close(korvane)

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
