#!/usr/bin/python3
"""Every real part: a private system bus with the real polkitd, the real pkexec running the real
rule writer and usermod as root for an unprivileged account whose window is clicked through the
accessibility bus. The account has Debian's PATH for ordinary users, and korvane is upgraded in
place while its window runs. Everything happens in namespaces of its own (tests/support/run-contained)
with a throw-away /etc and /run, so the rules directory, /etc/group and the polkit rule never touch
the host. The account reads the kernel log with the capability for it (CAP_SYSLOG), so the machine's
setting of who may read it stays as it is.
Usage: privileged_buttons.py KORVANE [EMULATOR...]"""
import contextlib
import os
import pwd
import shutil
import subprocess
import sys
import threading

from desktop import (SKIP, TOP, USER_PATH, as_account, can_write_kernel_log, check, install_for_account,
                     leak_options_for_account, limit_time, skip, wait_for, write_kernel_log)

limit_time(580)  # before CTest's own limit, which would end this script alone

ACCOUNT = "korvanetest"
INSIDE = "KORVANE_E2E_CONTAINED"
SCRATCH = "/run/korvane-e2e"


def mount_namespace():
    return os.readlink("/proc/self/ns/mnt")


if not os.environ.get(INSIDE):
    reason = can_write_kernel_log()
    if reason:
        skip(reason)
    korvane, emulator = os.path.abspath(sys.argv[1]), sys.argv[2:]
    if emulator:
        from binfmt import kernel_runs
        emulation = kernel_runs(korvane, emulator[0])
    else:
        emulation = contextlib.nullcontext()
    with emulation:
        status = subprocess.run([os.path.join(TOP, "tests", "support", "run-contained"), sys.executable,
                                 os.path.abspath(__file__), korvane] + emulator,
                                env=dict(os.environ, **{INSIDE: mount_namespace()})).returncode
    sys.exit(status)

# What follows mounts over /etc and /run: only ever as the first process of namespaces of its own,
# never on the strength of an environment variable that anyone can set.
check(os.getpid() == 1 and mount_namespace() != os.environ[INSIDE],
      f"{INSIDE} is set, but this is not the first process of a private process and mount namespace; "
      "nothing is mounted")


def run(*argv):
    subprocess.run(argv, check=True)


# The first process of its own namespaces: whatever it starts ends with it.
run("mount", "-t", "tmpfs", "-o", "mode=0755", "korvane-e2e-run", "/run")
for d in ("upper", "work", "home"):
    os.makedirs(os.path.join(SCRATCH, d))
run("mount", "-t", "overlay", "overlay", "-o", f"lowerdir=/etc,upperdir={SCRATCH}/upper,workdir={SCRATCH}/work",
    "/etc")
os.makedirs("/etc/udev/rules.d", exist_ok=True)
os.makedirs("/run/dbus")

# Installed as a package would be, so that the account can run it and it can be upgraded under the
# running window.
built = os.path.abspath(sys.argv[1])
executable, with_x_session, scripts = install_for_account(built, os.path.join(SCRATCH, "prefix"))


def upgrade():
    """What dpkg does: the new file is unpacked beside the old one and renamed over it."""
    shutil.copy2(built, executable + ".dpkg-new")
    os.rename(executable + ".dpkg-new", executable)


subprocess.run(["userdel", ACCOUNT], capture_output=True)
run("useradd", "--no-create-home", "--shell", "/bin/sh", ACCOUNT)
account = pwd.getpwnam(ACCOUNT)
os.chown(os.path.join(SCRATCH, "home"), account.pw_uid, account.pw_gid)
os.makedirs("/etc/polkit-1/rules.d", exist_ok=True)
with open("/etc/polkit-1/rules.d/00-korvane-test.rules", "w") as rule:
    rule.write('polkit.addRule(function(action, subject) {\n'
               f'  if (action.id == "org.freedesktop.policykit.exec" && subject.user == "{ACCOUNT}")\n'
               '    return polkit.Result.YES;\n});\n')
os.chmod("/etc/polkit-1/rules.d/00-korvane-test.rules", 0o644)

daemons = [subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"])]
wait_for(lambda: os.path.exists("/run/dbus/system_bus_socket"), 10)
daemons.append(subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"]))


def polkit_on_bus():
    answer = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"],
                            capture_output=True, text=True)
    return "boolean true" in answer.stdout


# The account asks for what only root may do through this fifo: "kmsg LINE" writes the kernel
# log, "upgrade" replaces the executable.
requests = os.path.join(SCRATCH, "requests")
os.mkfifo(requests, 0o622)
os.chmod(requests, 0o622)


def serve_requests():
    while True:
        with open(requests) as fifo:
            for request in fifo:
                verb, _, rest = request.rstrip("\n").partition(" ")
                if verb == "kmsg":
                    write_kernel_log(rest)
                elif verb == "upgrade":
                    upgrade()


threading.Thread(target=serve_requests, daemon=True).start()
status = 1
try:
    if not wait_for(polkit_on_bus, 20):
        print("FAILED: polkitd did not come up on the private system bus")
        sys.exit(1)
    home = os.path.join(SCRATCH, "home")
    env = {"PATH": USER_PATH, "HOME": home, "TMPDIR": home, "USER": ACCOUNT, "LOGNAME": ACCOUNT,
           "SHELL": "/bin/sh", "LANG": "C.UTF-8", "KORVANE_REQUESTS": requests,
           "LSAN_OPTIONS": leak_options_for_account(scripts)}
    # The account must read the kernel log to see the device it plugs in: CAP_SYSLOG lets it, as an
    # administrator's sysctl would let every account.
    status = subprocess.run(as_account(account, "--init-groups", "--inh-caps=+syslog", "--ambient-caps=+syslog") +
                            [with_x_session, "/usr/bin/python3", os.path.join(scripts, "privileged_buttons_user.py"),
                             executable] + sys.argv[2:],
                            env=env, cwd=env["HOME"], stdin=subprocess.DEVNULL).returncode
finally:
    for daemon in daemons:
        daemon.terminate()
sys.exit(status if status != SKIP else 1)
