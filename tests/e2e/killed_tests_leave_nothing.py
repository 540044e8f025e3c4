#!/usr/bin/python3
"""A cancelled CI run kills the test runner's process group with SIGKILL: no clean-up of the tests
runs then. Each end-to-end test that starts a session of its own (an X server or a compositor, a
session bus, korvane, a stand-in dmesg that never ends) is started as CTest starts it, killed so
once its window is up, and nothing that it started may still run afterwards. What a killed test
cannot remove goes to a folder of this test's (TMPDIR), which it removes; none of it, a session
bus's socket neither, may land in /tmp.
Usage: killed_tests_leave_nothing.py KORVANE [EMULATOR...]"""
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from desktop import TOP, check, limit_time, skip, wait_for

E2E = os.path.dirname(os.path.abspath(__file__))
# The tests with sessions of their own, and the command CTest starts each with.
TESTS = {
    "stalled_output": [os.path.join(TOP, "tools", "with-x-session"), sys.executable,
                       os.path.join(E2E, "stalled_output.py")],
    "wayland_window": [sys.executable, os.path.join(E2E, "wayland_window.py")],
    "stalled_output_account": [sys.executable, os.path.join(E2E, "stalled_output_account.py")],
}


def start_time(pid):
    """The process's start, which tells it from a later process that gets the same id."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def tree(pid):
    """pid and every process below it, in any process namespace, as long as they are not orphaned."""
    found = [pid]
    with contextlib.suppress(OSError):
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    found += tree(int(child))
    return found


def alive(process):
    pid, started = process
    state = None
    with contextlib.suppress(OSError, IndexError):
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    return state not in (None, "Z") and start_time(pid) == started


def x_server_runs(lock):
    """Whether the X server that a lock file names still runs."""
    try:
        with open(lock) as f:
            return os.path.exists(f"/proc/{int(f.read().strip())}")
    except (OSError, ValueError):
        return True  # in doubt, it stays


def x_server_listens(path):
    """Whether an X server still listens on the socket at path."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
        except (ConnectionRefusedError, FileNotFoundError):
            return False
        except OSError:
            return True  # in doubt, it stays
    return True


def entries(folder):
    with contextlib.suppress(FileNotFoundError):
        return set(os.listdir(folder))
    return set()


def leftovers(name, command, korvane, scratch):
    """Runs the test, kills its process group once korvane runs, and returns what of it still runs."""
    test = subprocess.Popen(command + korvane, env=dict(os.environ, TMPDIR=scratch), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    seen = set()

    def korvane_runs():
        # The tree is walked often: what a daemon forks is seen before it is handed to init.
        for pid in tree(test.pid):
            started = start_time(pid)
            if started is not None:
                seen.add((pid, started))
        return any(os.path.basename(word) == "korvane" for pid, _ in seen if alive((pid, start_time(pid)))
                   for word in command_line(pid).split()[:2])

    try:
        check(wait_for(korvane_runs, 120, step=0.1), f"{name}: korvane never started")
        end = time.monotonic() + 2  # its log reader and the accessibility bus start meanwhile
        while time.monotonic() < end:
            korvane_runs()
            time.sleep(0.1)
    finally:
        os.killpg(test.pid, signal.SIGKILL)
        test.wait()
    wait_for(lambda: not [process for process in seen if alive(process)], 10)
    left = [process for process in seen if alive(process)]
    for pid, _ in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    return [f"{pid}: {command_line(pid)}" for pid, _ in left], len(seen)


limit_time(580)
if os.geteuid() != 0:
    skip("the tests that run as another account need root (CI runs as root)")
failures = []
for name, command in TESTS.items():
    in_tmp, in_x11 = entries("/tmp"), entries("/tmp/.X11-unix")
    scratch = tempfile.mkdtemp(prefix="korvane-killed-")
    os.chmod(scratch, 0o755)  # the tests that run as another account make their folders in theirs
    try:
        left, seen = leftovers(name, command, sys.argv[1:], scratch)
    finally:
        shutil.rmtree(scratch)
    print(f"{name}: {seen} processes seen, {len(left)} still running after the kill")
    if left:
        failures.append(f"{name} left running:\n  " + "\n  ".join(left))
    # An X server's lock file and socket are the things its session cannot put elsewhere: the killed
    # server's are removed here, as the next server on that display would remove them.
    for entry in entries("/tmp") - in_tmp:
        if re.fullmatch(r"\.X[0-9]+-lock", entry) and not x_server_runs(os.path.join("/tmp", entry)):
            os.remove(os.path.join("/tmp", entry))
    for entry in entries("/tmp/.X11-unix") - in_x11:
        if re.fullmatch(r"X[0-9]+", entry) and not x_server_listens(os.path.join("/tmp/.X11-unix", entry)):
            os.remove(os.path.join("/tmp/.X11-unix", entry))
    new = sorted(entries("/tmp") - in_tmp) + sorted(f".X11-unix/{entry}" for entry in entries("/tmp/.X11-unix") - in_x11)
    if new:
        failures.append(f"{name} left in /tmp: {', '.join(new)}")
check(not failures, "\n".join(failures))
print("PASSED")
