"""Lets the kernel itself start 32-bit x86 executables through an emulator, for as long as a test
needs it: pkexec starts the rule writer by its path, so no emulator can be put in front of it."""
import contextlib
import errno
import fcntl
import glob
import os
import subprocess
import uuid

from desktop import MACHINE_STATE, skip

ROOT = "/proc/sys/fs/binfmt_misc"
# Entries of our own, never one the machine already had, and one per run: each is held by a lock
# of its run, which a run that is killed lets go of.
PREFIX = "korvane-test-i386"
# 32-bit little-endian ELF executables for x86, as the emulator's own registration matches them.
MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
MASK = r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"


def starts_by_itself(executable):
    """Whether the kernel runs it; in rule-writer mode, a bad id ends it with status 1 at once."""
    try:
        return subprocess.run([executable, "abc", "1"], capture_output=True).returncode == 1
    except OSError as error:
        if error.errno == errno.ENOEXEC:
            return False
        raise


def remove_entry(name):
    entry = os.path.join(ROOT, name)
    if os.path.exists(entry):
        with open(entry, "w") as f:
            f.write("-1")


def remove_entries_left_behind():
    """Entries whose run is gone: their lock is free (or was never made)."""
    for entry in glob.glob(os.path.join(ROOT, PREFIX + "*")):
        name = os.path.basename(entry)
        lock_path = os.path.join(MACHINE_STATE, name + ".lock")
        with open(lock_path, "a") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue  # its run is still going
            remove_entry(name)
        os.remove(lock_path)


@contextlib.contextmanager
def kernel_runs(executable, emulator):
    """While inside, the kernel runs `executable` (through `emulator` when it cannot itself)."""
    if starts_by_itself(executable):
        yield
        return
    mounted_here = False
    if not os.path.exists(os.path.join(ROOT, "register")):
        mount = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", ROOT], capture_output=True, text=True)
        if mount.returncode != 0:
            skip(f"binfmt_misc cannot be mounted, so the kernel cannot start {os.path.basename(executable)} "
                 f"through {emulator}: {mount.stderr.strip()}")
        mounted_here = True
    name = f"{PREFIX}-{uuid.uuid4().hex[:12]}"
    os.makedirs(MACHINE_STATE, exist_ok=True)
    lock_path = os.path.join(MACHINE_STATE, name + ".lock")
    try:
        with open(lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            remove_entries_left_behind()
            try:
                # F: the emulator is opened now, so it is found from inside any mount namespace too.
                with open(os.path.join(ROOT, "register"), "w") as register:
                    register.write(f":{name}:M::{MAGIC}:{MASK}:{os.path.realpath(emulator)}:F")
            except OSError as error:
                skip(f"binfmt_misc does not take an entry for {emulator}: {error}")
            try:
                if not starts_by_itself(executable):
                    raise RuntimeError(f"{executable} does not start even with {emulator} registered")
                yield
            finally:
                remove_entry(name)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(lock_path)
        if mounted_here:
            subprocess.run(["umount", ROOT])
