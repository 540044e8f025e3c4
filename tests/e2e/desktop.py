"""What the end-to-end tests share: starting the real program, and reading and clicking its window
from outside through the accessibility bus, as assistive technology would."""
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

import pyatspi

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LEAKS = "toolkit-leaks.supp"  # the sanitizer's suppressions, beside the tests
# Debian's PATH for ordinary users: no sbin directories.
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def check(condition, message):
    if not condition:
        print(f"FAILED: {message}")
        sys.exit(1)


def wait_for(condition, seconds=20.0, step=0.05):
    """Polls until condition() returns something true, and returns it; None when time is up."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def program(argv_tail, command_prefix, **popen):
    """Starts korvane (argv: executable, then optional emulator) with the given arguments."""
    korvane, emulator = command_prefix[0], command_prefix[1:]
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.update(popen.pop("env", {}))
    return subprocess.Popen(emulator + [korvane] + argv_tail, env=env, **popen)


def stand_in_dmesg(directory, script):
    """Puts a `dmesg` running the given shell script into the directory, to go first on PATH."""
    path = os.path.join(directory, "dmesg")
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)


def end_with_descendants(process):
    """Kills a korvane started by a test and what it started: its log reader outlives it by design."""
    def started_by(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(child) for child in f.read().split()]
        except OSError:
            return []
        return children + [grandchild for child in children for grandchild in started_by(child)]

    started = started_by(process.pid)
    process.kill()
    process.wait()
    for pid in started:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def descendants(node):
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find_window(title, pid=None):
    """The top-level frame with this title, of the application with this process id if given."""
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or (pid is not None and app.get_process_id() != pid):
            continue
        for window in app:
            if window is not None and window.name == title:
                return window
    return None


def widgets(window, role):
    return [node for node in descendants(window) if node.getRole() == role]


def texts(window, role):
    return [node.name for node in widgets(window, role)]


def press(window, name):
    for button in widgets(window, pyatspi.ROLE_PUSH_BUTTON):
        if button.name == name:
            button.queryAction().doAction(0)
            return
    raise AssertionError(f"no button {name!r} in {texts(window, pyatspi.ROLE_PUSH_BUTTON)}")


def click(window, name):
    """Clicks a button with the pointer, through the X server: unlike press(), the caller does not
    wait for what the click starts (a modal dialog runs until it is answered)."""
    for button in widgets(window, pyatspi.ROLE_PUSH_BUTTON):
        if button.name == name:
            box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                            str(box.y + box.height // 2), "click", "1"], check=True)
            return
    raise AssertionError(f"no button {name!r} in {texts(window, pyatspi.ROLE_PUSH_BUTTON)}")


def close_window(pid, title):
    """Asks the window manager to close the window, as its close button would."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", f"^{title}$"],
                         capture_output=True, text=True).stdout.split()
    check(ids, f"no visible window {title!r} of process {pid}")
    for window in ids:
        subprocess.run(["wmctrl", "-i", "-c", hex(int(window))], check=True)


def write_kernel_log(line):
    # Opened for each line: the kernel limits how many lines one opening may write.
    with open("/dev/kmsg", "w") as kmsg:
        kmsg.write(line + "\n")


def fill_kernel_log(last_device, size=256 * 1024):
    """Writes a machine's worth of old log, more than the kernel keeps (128 kB on most machines)
    and far more than a pipe holds, with USB devices throughout and `last_device` near its end."""
    written, line = 0, 0
    while written < size:
        if line % 100 == 0:
            text = f"usb 3-{line // 100}: New USB device found, idVendor=1d50, idProduct=6018, bcdDevice= 1.00"
        else:
            text = f"korvane test: an old message of a machine that has been up a while, number {line:06d}"
        write_kernel_log(text)
        written, line = written + len(text) + 1, line + 1
    write_kernel_log(last_device)
    for n in range(20):
        write_kernel_log(f"korvane test: an old message after the last device, number {n:02d}")


def can_write_kernel_log():
    if os.geteuid() != 0:
        return "writing the kernel log needs root (CI runs as root)"
    if not os.access("/dev/kmsg", os.W_OK):
        return "/dev/kmsg is not writable here"
    return None


@contextlib.contextmanager
def dmesg_restrict(value):
    """Sets who may read the kernel log (kernel.dmesg_restrict) while inside; puts it back after."""
    path = "/proc/sys/kernel/dmesg_restrict"
    with open(path) as f:
        saved = f.read().strip()
    try:
        with open(path, "w") as f:
            f.write(value)
        yield
    finally:
        with open(path, "w") as f:
            f.write(saved)


def install_for_account(built, prefix):
    """Copies korvane with its window module, and the scripts that run it, under `prefix` as a
    package would install them, for another account to run: a checkout in a 0700 home (root's, or
    any Debian home) is closed to it. Returns the paths of korvane, with-x-session and the scripts."""
    paths = [os.path.join(prefix, d) for d in ("bin", "lib/korvane", "tests")]
    for path in [prefix] + paths:
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o755)
    bin_dir, module_dir, tests_dir = paths
    shutil.copy2(built, bin_dir)
    shutil.copy2(os.path.join(os.path.dirname(built), "..", "lib", "korvane", "korvane-window.so"), module_dir)
    shutil.copy2(os.path.join(TOP, "tools", "with-x-session"), tests_dir)
    for script in glob.glob(os.path.join(TOP, "tests", "e2e", "*.py")) + [os.path.join(TOP, "tests", LEAKS)]:
        shutil.copy2(script, tests_dir)
    return (os.path.join(bin_dir, os.path.basename(built)), os.path.join(tests_dir, "with-x-session"), tests_dir)


def leak_options_for_account(tests_dir):
    """LSAN_OPTIONS as the test got them, with the suppressions read from the copy install_for_account made."""
    options = [option for option in os.environ.get("LSAN_OPTIONS", "").split(":") if option]
    return ":".join(f"suppressions={os.path.join(tests_dir, LEAKS)}" if option.startswith("suppressions=") else option
                    for option in options)
