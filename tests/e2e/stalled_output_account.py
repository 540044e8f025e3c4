#!/usr/bin/python3
"""korvane run as an ordinary account whose standard output is a pipe that root made and nobody
reads (sudo -u user korvane | less, left unscrolled): such a pipe cannot be opened again by the
account, so nothing may rely on that. 200 kB of kernel log go by, then a device is attached; the
window must still show it and answer. The account's half runs on its own X server and reports in a
file, since its standard output is the stalled pipe. Usage: stalled_output_account.py KORVANE [EMULATOR...]"""
import os
import pwd
import subprocess
import sys
import tempfile

from desktop import (FLOODING_DMESG, USER_PATH, account_session, check, end_group, install_for_account, limit_time,
                     read_as, skip, stand_in_dmesg, wait_for)

ACCOUNT = "nobody"
AS_ACCOUNT = "KORVANE_E2E_STALLED_ACCOUNT"
def account_half(report):
    import time

    import pyatspi

    from desktop import end_with_descendants, find_window, program, texts

    def fail(message):
        with open(report, "w") as f:
            f.write(f"FAILED: {message}\n")
        sys.exit(1)

    stand_in = os.path.dirname(report)
    korvane = program([], sys.argv[1:], env={"PATH": f"{stand_in}:{USER_PATH}"})  # its output: the pipe
    try:
        window = wait_for(lambda: find_window("Korvane", korvane.pid), 60)
        if window is None:
            fail("no window titled Korvane on the accessibility bus")
        if not wait_for(lambda: os.path.exists(os.path.join(stand_in, "started")), 30):
            active = window.getState().contains(pyatspi.STATE_ACTIVE)
            fail(f"the log reader never started (the window is {'' if active else 'not '}active)")
        time.sleep(2.0)  # past the first activation, whose old log is dropped until its reader pauses
        open(os.path.join(stand_in, "flood"), "w").close()
        # The scanner takes the log in at its own pace (127 bytes a tick): about 25 s for 200 kB.
        if not wait_for(lambda: {"vid = 0x0483", "pid = 0xDF11"} <= set(texts(window, pyatspi.ROLE_LABEL)),
                        120, step=0.5):
            fail(f"the device attached after 200 kB of log was not shown: {texts(window, pyatspi.ROLE_LABEL)}")
        if not wait_for(lambda: "update rule for vid : pid" in texts(window, pyatspi.ROLE_PUSH_BUTTON), 5):
            fail("Button1 caption did not follow the device")
        if korvane.poll() is not None:
            fail(f"korvane ended with status {korvane.returncode}")
    finally:
        end_with_descendants(korvane)
    with open(report, "w") as f:
        f.write("PASSED\n")


if os.environ.get(AS_ACCOUNT):
    account_half(os.environ[AS_ACCOUNT])
    sys.exit(0)

limit_time(580)  # before CTest's own limit, which would end this script alone
if os.geteuid() != 0:
    skip("becoming another account needs root (CI runs as root)")
account = pwd.getpwnam(ACCOUNT)
with tempfile.TemporaryDirectory(prefix="korvane-stalled-account-") as scratch:
    prefix = os.path.join(scratch, "prefix")
    korvane, _, scripts = install_for_account(os.path.abspath(sys.argv[1]), prefix)
    stand_in = os.path.join(scratch, "stand-in")
    os.mkdir(stand_in)
    stand_in_dmesg(stand_in, FLOODING_DMESG)
    os.chown(stand_in, account.pw_uid, account.pw_gid)
    os.chmod(scratch, 0o755)
    report = os.path.join(stand_in, "report")
    reader, writer = os.pipe()  # root's: the account may write to it, but not open it again
    command, env = account_session(account, stand_in, scripts, __file__, korvane, **{AS_ACCOUNT: report})
    with open(os.path.join(scratch, "stderr"), "w") as stderr:
        half = subprocess.Popen(command, env=env, cwd=stand_in, stdin=subprocess.DEVNULL, stdout=writer, stderr=stderr,
                                start_new_session=True)
    os.close(writer)
    try:
        status = half.wait(timeout=240)
    except subprocess.TimeoutExpired:
        status = None
    finally:
        # Read at last, so that whatever still writes to it can end.
        os.set_blocking(reader, False)
        try:
            while os.read(reader, 65536):
                pass
        except BlockingIOError:
            pass
        end_group(half)
        os.close(reader)
    check(status is not None, f"the window as {ACCOUNT} did not end within 240 s")
    said = read_as(account, report) or ""  # the account's folder: read as the account
    errors = open(os.path.join(scratch, "stderr")).read()
    check(said.startswith("PASSED"), f"as {ACCOUNT}, on root's stalled pipe: {said or 'no report'} "
                                     f"(status {status}); its standard error:\n{errors[-3000:]}")
print("PASSED")
