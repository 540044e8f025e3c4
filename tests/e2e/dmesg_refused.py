#!/usr/bin/python3
"""Where ordinary users may not read the kernel log (kernel.dmesg_restrict=1, Debian's default),
the log reader's own refusal reaches korvane's standard error, where a user who starts it from a
terminal reads it. Runs korvane as an ordinary account on a private X server; the setting is put
back at the end. Usage: dmesg_refused.py KORVANE [EMULATOR...]"""
import os
import pwd
import subprocess
import sys
import tempfile

from desktop import (account_session, check, close_window, dmesg_restrict, install_for_account, limit_time,
                     read_as, skip, wait_for)

ACCOUNT = "nobody"
AS_ACCOUNT = "KORVANE_E2E_STDERR"

if os.environ.get(AS_ACCOUNT):
    # The account's half, on its own X server: open the window, wait for the refusal, close.
    with open(os.environ[AS_ACCOUNT], "w") as stderr:
        korvane = subprocess.Popen(sys.argv[2:] + [sys.argv[1]], stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        def refused():
            with open(os.environ[AS_ACCOUNT]) as f:
                return "Operation not permitted" in f.read()
        wait_for(refused, 60)
        mapped = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(korvane.pid),
                                 "--name", "^Korvane$"], capture_output=True, timeout=60)
        check(mapped.returncode == 0, "the window did not open")
        close_window(korvane.pid, "Korvane")
        check(korvane.wait(timeout=30) == 0, "korvane did not end with status 0")
    finally:
        if korvane.poll() is None:
            korvane.kill()
    sys.exit(0)

limit_time(580)  # before CTest's own limit, which would end this script alone
if os.geteuid() != 0:
    skip("setting kernel.dmesg_restrict and becoming another account need root (CI runs as root)")
account = pwd.getpwnam(ACCOUNT)
with tempfile.TemporaryDirectory(prefix="korvane-stderr-") as scratch:
    prefix = os.path.join(scratch, "prefix")
    korvane, _, scripts = install_for_account(os.path.abspath(sys.argv[1]), prefix)
    os.chown(scratch, account.pw_uid, account.pw_gid)
    caught = os.path.join(scratch, "stderr")
    command, env = account_session(account, scratch, scripts, __file__, korvane, **{AS_ACCOUNT: caught})
    with dmesg_restrict("1"):
        run = subprocess.run(command, env=env, cwd=scratch, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    # The folder is the account's: what is there is read as the account.
    printed = read_as(account, caught)
    check(printed is not None, f"the window as {ACCOUNT} never started korvane (status {run.returncode}):\n"
                               f"{run.stdout}{run.stderr}")
check(run.returncode == 0, f"the window as {ACCOUNT} failed (status {run.returncode}):\n{run.stdout}{run.stderr}"
                           f"korvane's standard error:\n{printed}")
check("dmesg: " in printed and "Operation not permitted" in printed,
      f"dmesg's refusal is not on korvane's standard error; it holds:\n{printed}")
print("PASSED")
