"""What the end-to-end tests share: starting the real program, and reading and clicking its window
from outside through the accessibility bus, as assistive technology would."""
import contextlib
import fcntl
import glob
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import time

# The accessibility helpers (accessible.py) are loaded on first use: what imports this module alone,
# the road test on a host without the accessibility bindings among them, does not need them.
ACCESSIBLE = ("descendants", "windows", "find_window", "showing", "widgets", "texts", "button", "try_press", "press",
              "click")


def __getattr__(name):
    if name in ACCESSIBLE:
        import accessible
        return getattr(accessible, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LEAKS = "toolkit-leaks.supp"  # the sanitizer's suppressions, beside the tests
# Debian's PATH for ordinary users: no sbin directories.
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"


def skip(reason):
    """Skips the test; in CI, which runs as root with everything installed, a skip is a failure."""
    if os.environ.get("CI") == "true":
        print(f"FAILED: skipped in CI, where every test must run: {reason}")
        sys.exit(1)
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def check(condition, message):
    """Fails the test unless condition holds; message may be a function, called only on failure, for
    a message that costs something to make."""
    if not condition:
        print(f"FAILED: {message() if callable(message) else message}", flush=True)
        sys.exit(1)


def time_factor():
    """How much longer than usual a slow or loaded machine may take (KORVANE_TEST_TIME_FACTOR, as the
    C++ tests read it): limits against a hang are multiplied by it; nothing passes or fails on speed."""
    try:
        return max(1, int(os.environ.get("KORVANE_TEST_TIME_FACTOR", "1")))
    except ValueError:
        return 1


def scaled(seconds):
    return seconds * time_factor()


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


LOG_LINE = "korvane test: line %06d of the kernel log of a busy machine"
LINES = 200 * 1024 // len(LOG_LINE % 0) + 1  # 200 kB
# A dmesg that prints a line of old log, then, once the file "flood" appears beside it, a busy
# machine's 200 kB of log and a device; then it stays, as dmesg -w does.
FLOODING_DMESG = f"""#!/bin/sh
here=$(dirname "$0")
echo "an old message"
touch "$here/started"
while [ ! -e "$here/flood" ]; do sleep 0.05; done
i=0
while [ $i -lt {LINES} ]; do
  printf '{LOG_LINE}\\n' $i
  i=$((i + 1))
done
echo "usb 1-1: New USB device found, idVendor=0483, idProduct=df11, bcdDevice= 2.00"
while :; do sleep 1; done
"""


def stand_in_dmesg(directory, script):
    """Puts a `dmesg` running the given shell script into the directory, to go first on PATH."""
    path = os.path.join(directory, "dmesg")
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)


def started_by(pid):
    """The processes that pid started, and theirs, as long as they have not been handed to init."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(child) for child in f.read().split()]
    except OSError:
        return []
    return children + [grandchild for child in children for grandchild in started_by(child)]


class Ended(BaseException):
    """Raised by a time limit or a signal: unlike os._exit, it runs every finally on its way out,
    so that machine-wide settings are put back."""


def limit_time(seconds, end_started=True):
    """Ends the test as a failure after `seconds`, or on SIGTERM or SIGINT, with everything it started:
    CTest's own time limit, which should come later, would end the test alone and leave the rest
    running. What the test changed is put back on the way out. A test that ends what it started
    itself, once it has looked at it for the report, says end_started=False."""
    def end(message):
        signal.alarm(0)
        for signum in (signal.SIGALRM, signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, signal.SIG_IGN)  # the clean-up on the way out is not cut short
        print(f"FAILED: {message}", flush=True)
        for pid in started_by(os.getpid()) if end_started else []:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        raise Ended(message)

    signal.signal(signal.SIGALRM, lambda signum, frame: end(f"the test did not end within {seconds} s"))
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda signum, frame: end(f"ended by {signal.Signals(signum).name}"))
    signal.alarm(seconds)


def end_with_descendants(process):
    """Kills a korvane started by a test and what it started: its log reader, which it never
    signals, and commands it gave up on outlive it."""
    started = started_by(process.pid)
    process.kill()
    process.wait()
    for pid in started:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def end_group(process):
    """Kills a process started in a session of its own, and everything in its process group."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def read_until_ended(process, fd, seconds, slowly=False):
    """What the pipe fd gives, read as it comes, until `process` has ended and the pipe holds no more
    of what it wrote; None when that takes longer than `seconds`. Slowly: 1 kB every 50 ms, far
    slower than a burst of messages comes, and never still."""
    said = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ended = process.poll() is not None
        if select.select([fd], [], [], 0 if ended else 0.1)[0]:
            if slowly:
                time.sleep(0.05)
            chunk = os.read(fd, 1024 if slowly else 65536)
            if not chunk:  # every writer gone: the process is ending
                try:
                    process.wait(timeout=max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    return None
                return said
            said += chunk
        elif ended:
            return said
    return None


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


# Shared by every run on this machine, chroots too (they share /dev): which run changes a
# machine-wide setting, and what it was before. Any account may make names in /dev/shm, so the
# folder must be root's own and closed to everyone else, and nothing in it is followed.
MACHINE_STATE = "/dev/shm/korvane-tests"


def machine_state_folder(path=MACHINE_STATE):
    """The folder of machine-wide state, made if missing; a test stops if it is not our own 0700
    folder (root's, where the state is changed)."""
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, 0o700)
        os.chmod(path, 0o700)  # whatever the umask
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or stat.S_IMODE(info.st_mode) != 0o700:
        kind = "a link" if stat.S_ISLNK(info.st_mode) else "not a folder" if not stat.S_ISDIR(info.st_mode) else \
            f"owned by uid {info.st_uid} with mode {stat.S_IMODE(info.st_mode):04o}"
        print(f"FAILED: {path} is {kind}, not our own folder of mode 0700: another account may have made "
              f"it to plant files there. Nothing in it is used; remove it once you know where it came from.",
              flush=True)
        sys.exit(1)
    return path


def open_state(name, flags, folder=MACHINE_STATE):
    """Opens a file of the machine-wide state without following a link."""
    return os.open(os.path.join(machine_state_folder(folder), name), flags | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


@contextlib.contextmanager
def machine_state_lock(name, folder=MACHINE_STATE):
    """Held while a test changes something of the whole machine: one run at a time does. A run that
    is killed lets go of it with its last descriptor."""
    lock = open_state(name + ".lock", os.O_WRONLY | os.O_CREAT, folder)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
    finally:
        os.close(lock)


def read_state(name, folder=MACHINE_STATE):
    """A saved value, or None when there is none."""
    try:
        fd = open_state(name, os.O_RDONLY, folder)
    except FileNotFoundError:
        return None
    with os.fdopen(fd) as f:
        return f.read().strip()


def write_state(name, text, folder=MACHINE_STATE):
    """Saves a value, complete or not at all."""
    with os.fdopen(open_state(name + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, folder), "w") as f:
        f.write(text)
    os.replace(os.path.join(folder, name + ".new"), os.path.join(folder, name))


@contextlib.contextmanager
def dmesg_restrict(value, sysctl="/proc/sys/kernel/dmesg_restrict", folder=MACHINE_STATE):
    """Makes who may read the kernel log (kernel.dmesg_restrict) `value` while inside, changing it only
    when it differs; puts it back after, also on a time limit or a signal, and first puts back what a
    run that was killed inside left changed."""
    saved_name = "dmesg_restrict.saved"

    def read():
        with open(sysctl) as f:
            return f.read().strip()

    def write(text):
        with open(sysctl, "w") as f:
            f.write(text)

    with machine_state_lock("dmesg_restrict", folder):
        # Holding the lock, a value still saved is one that its run did not live to put back.
        left = read_state(saved_name, folder)
        if left is not None:
            if left not in ("0", "1", "2"):
                raise RuntimeError(f"{folder}/{saved_name} holds {left!r}, not a value of kernel.dmesg_restrict")
            write(left)
            os.remove(os.path.join(folder, saved_name))
        before = read()
        if before == value:
            yield
            return
        write_state(saved_name, before, folder)
        try:
            write(value)
            yield
        finally:
            # A run in another container, which shares this kernel but not this folder, may have set
            # it since: its value stands.
            if read() == value:
                write(before)
            os.remove(os.path.join(folder, saved_name))


def install_for_account(built, prefix):
    """Copies korvane with its window module, and the scripts that run it, under `prefix` as a
    package would install them, for another account to run: a checkout in a 0700 home (root's, or
    any Debian home) is closed to it. Returns the paths of korvane, with-x-session and the scripts."""
    # Where the build put the module, and where korvane looks for it, beside its own executable.
    module, module_from_bin = os.environ["KORVANE_WINDOW_MODULE"], os.environ["KORVANE_MODULE_FROM_BINDIR"]
    bin_dir, tests_dir = os.path.join(prefix, "bin"), os.path.join(prefix, "tests")
    module_dir = os.path.dirname(os.path.normpath(os.path.join(bin_dir, module_from_bin)))
    for path in [prefix, bin_dir, module_dir, tests_dir]:
        os.makedirs(path, exist_ok=True)
    for path in [os.path.join(root, d) for root, dirs, _ in os.walk(prefix) for d in dirs] + [prefix]:
        os.chmod(path, 0o755)
    shutil.copy2(built, bin_dir)
    shutil.copy2(module, module_dir)
    shutil.copy2(os.path.join(TOP, "tools", "with-x-session"), tests_dir)
    for script in glob.glob(os.path.join(TOP, "tests", "e2e", "*.py")) + [os.path.join(TOP, "tests", LEAKS)]:
        shutil.copy2(script, tests_dir)
    return (os.path.join(bin_dir, os.path.basename(built)), os.path.join(tests_dir, "with-x-session"), tests_dir)


def as_account(account, *options):
    """The command prefix that runs as `account` in a session of its own: it gets no controlling
    terminal of root's, into which it could push input."""
    return ["setsid", "--wait", "setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
            *(options or ["--clear-groups"])]


def contained():
    """The command prefix whose command, and everything it starts, ends with the test however the
    test ends, SIGKILL of its whole process group included: a process namespace whose first process
    the kernel kills when the test dies. Without root, in a user namespace that maps only this account.
    That first process is a shell that waits for the command: it must keep the signal, which a change
    of account (as_account()) would clear."""
    as_user = [] if os.geteuid() == 0 else ["--user", "--map-current-user"]
    return ["setpriv", "--pdeathsig", "KILL", "unshare", *as_user, "--pid", "--fork", "--kill-child", "--mount-proc",
            "sh", "-c", '"$@"; exit $?', "sh"]


def read_as(account, path):
    """What `account` reads at `path` (a file in a folder of that account's, where it could put a
    link to any file): read with its rights, not root's. None when it cannot be read."""
    read = subprocess.run(as_account(account) + ["cat", "--", path], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace")
    return read.stdout if read.returncode == 0 else None


def account_session(account, home, scripts, script, korvane, **environment):
    """The command and environment that run `script` (as install_for_account copied it) as `account`,
    on an X server of its own, with Debian's user PATH, given korvane and this test's emulator; all of
    it ends with the test. Its session's files go to `home` too, which the test removes, however the
    session ends."""
    command = contained() + as_account(account) + [
        os.path.join(scripts, "with-x-session"), "/usr/bin/python3", os.path.join(scripts, os.path.basename(script)),
        korvane] + sys.argv[2:]
    env = {"PATH": USER_PATH, "HOME": home, "TMPDIR": home, "USER": account.pw_name, "LOGNAME": account.pw_name,
           "LANG": "C.UTF-8", "LSAN_OPTIONS": leak_options_for_account(scripts), **environment}
    return command, env


def leak_options_for_account(tests_dir):
    """LSAN_OPTIONS as the test got them, with the suppressions read from the copy install_for_account made."""
    options = [option for option in os.environ.get("LSAN_OPTIONS", "").split(":") if option]
    return ":".join(f"suppressions={os.path.join(tests_dir, LEAKS)}" if option.startswith("suppressions=") else option
                    for option in options)
