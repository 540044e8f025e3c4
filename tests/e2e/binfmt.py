"""Lets the kernel itself start 32-bit x86 executables through an emulator, for as long as a test
needs it: pkexec starts the rule writer by its path, so no emulator can be put in front of it."""
import contextlib
import errno
import os
import subprocess

from desktop import skip

ROOT = "/proc/sys/fs/binfmt_misc"
# Our own entry, never one the machine already had.
NAME = "korvane-test-i386"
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


def remove_entry():
    entry = os.path.join(ROOT, NAME)
    if os.path.exists(entry):
        with open(entry, "w") as f:
            f.write("-1")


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
    try:
        remove_entry()  # left by a run that was killed
        try:
            # F: the emulator is opened now, so it is found from inside any mount namespace too.
            with open(os.path.join(ROOT, "register"), "w") as register:
                register.write(f":{NAME}:M::{MAGIC}:{MASK}:{os.path.realpath(emulator)}:F")
        except OSError as error:
            skip(f"binfmt_misc does not take an entry for {emulator}: {error}")
        if not starts_by_itself(executable):
            raise RuntimeError(f"{executable} does not start even with {emulator} registered")
        yield
    finally:
        remove_entry()
        if mounted_here:
            subprocess.run(["umount", ROOT])
