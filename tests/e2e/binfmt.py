"""Lets the kernel itself start 32-bit x86 executables through an emulator, for as long as a test
needs it: pkexec starts the rule writer by its path, so no emulator can be put in front of it."""
import contextlib
import errno
import glob
import os
import subprocess
import uuid

from desktop import MACHINE_STATE, machine_state_lock, read_state, skip, write_state

ROOT = "/proc/sys/fs/binfmt_misc"
# Entries of our own, never one the machine already had. One run at a time holds an entry, under a
# lock that also covers mounting and unmounting binfmt_misc, so that no run unmounts it under another.
PREFIX = "korvane-test-i386"
# 32-bit little-endian ELF executables for x86, as the emulator's own registration matches them.
MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
MASK = r"\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
# Set while binfmt_misc is mounted by a run, so that the next run unmounts what a killed one mounted.
MOUNTED_BY_US = "binfmt_misc.mounted"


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


def put_back_what_a_killed_run_left():
    """Holding the lock, every entry of ours and a mount of ours are what a run left that is gone."""
    for entry in glob.glob(os.path.join(ROOT, PREFIX + "*")):
        remove_entry(os.path.basename(entry))
    if read_state(MOUNTED_BY_US) is not None:
        subprocess.run(["umount", ROOT], capture_output=True)
        os.remove(os.path.join(MACHINE_STATE, MOUNTED_BY_US))


@contextlib.contextmanager
def kernel_runs(executable, emulator):
    """While inside, the kernel runs `executable` (through `emulator` when it cannot itself)."""
    if starts_by_itself(executable):
        yield
        return
    with machine_state_lock("binfmt_misc"):
        put_back_what_a_killed_run_left()
        mounted_here = False
        if not os.path.exists(os.path.join(ROOT, "register")):
            write_state(MOUNTED_BY_US, "1")
            mount = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", ROOT], capture_output=True, text=True)
            if mount.returncode != 0:
                os.remove(os.path.join(MACHINE_STATE, MOUNTED_BY_US))
                skip(f"binfmt_misc cannot be mounted, so the kernel cannot start {os.path.basename(executable)} "
                     f"through {emulator}: {mount.stderr.strip()}")
            mounted_here = True
        name = f"{PREFIX}-{uuid.uuid4().hex[:12]}"
        try:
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
            if mounted_here:
                subprocess.run(["umount", ROOT])
                os.remove(os.path.join(MACHINE_STATE, MOUNTED_BY_US))
