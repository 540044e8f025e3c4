#!/usr/bin/python3
"""Every real part: a private system bus with the real polkitd, the real pkexec running the real
rule writer and usermod as root for an unprivileged account whose window is clicked through the
accessibility bus. Runs inside a private mount namespace with a throw-away /etc and /run, so the
rules directory, /etc/group and the polkit rule never touch the host; the one global setting it
changes (who may read the kernel log) is put back at the end.
Usage: privileged_buttons.py KORVANE [EMULATOR...]"""
import os
import pwd
import subprocess
import sys
import tempfile
import threading
import time

from desktop import SKIP, can_write_kernel_log, skip, wait_for, write_kernel_log

HERE = os.path.dirname(os.path.abspath(__file__))
ACCOUNT = "korvanetest"
INSIDE = "KORVANE_E2E_PRIVATE_NAMESPACE"

reason = can_write_kernel_log()
if reason:
    skip(reason)
if len(sys.argv) > 2 and not os.path.exists("/proc/sys/fs/binfmt_misc/qemu-i386"):
    skip("pkexec starts the executable itself, and this kernel cannot run it without an emulator "
         "registered for its architecture (binfmt_misc)")
if not os.environ.get(INSIDE):
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        skip("no private mount namespaces here: " + probe.stderr.decode().strip())
    # The mount point is made out here, so that it can be removed once the namespace is gone.
    with tempfile.TemporaryDirectory(prefix="korvane-e2e-") as mount_point:
        env = dict(os.environ, **{INSIDE: mount_point})
        status = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv,
                                env=env).returncode
    sys.exit(status)


def run(*argv):
    subprocess.run(argv, check=True)


scratch = os.environ[INSIDE]
run("mount", "-t", "tmpfs", "korvane-e2e", scratch)
for d in ("upper", "work"):
    os.mkdir(os.path.join(scratch, d))
run("mount", "-t", "overlay", "overlay", "-o",
    f"lowerdir=/etc,upperdir={scratch}/upper,workdir={scratch}/work", "/etc")
run("mount", "-t", "tmpfs", "korvane-e2e-run", "/run")
os.makedirs("/etc/udev/rules.d", exist_ok=True)
os.makedirs("/run/dbus")

subprocess.run(["userdel", ACCOUNT], capture_output=True)
run("useradd", "--no-create-home", "--shell", "/bin/sh", ACCOUNT)
account = pwd.getpwnam(ACCOUNT)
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


restrict_path = "/proc/sys/kernel/dmesg_restrict"
with open(restrict_path) as f:
    restrict = f.read().strip()
# The account writes the device lines it needs through this fifo; only root may write the log.
requests = os.path.join(scratch, "kmsg-requests")
os.mkfifo(requests, 0o622)
os.chmod(requests, 0o622)


def pass_requests():
    while True:
        with open(requests) as fifo:
            for line in fifo:
                write_kernel_log(line.rstrip("\n"))


threading.Thread(target=pass_requests, daemon=True).start()
status = 1
try:
    if not wait_for(polkit_on_bus, 20):
        print("FAILED: polkitd did not come up on the private system bus")
        sys.exit(1)
    with open(restrict_path, "w") as f:
        f.write("0")
    os.chmod(scratch, 0o755)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": scratch, "USER": ACCOUNT, "LOGNAME": ACCOUNT,
           "SHELL": "/bin/sh", "LANG": "C.UTF-8", "KORVANE_KMSG_REQUESTS": requests,
           "LSAN_OPTIONS": os.environ.get("LSAN_OPTIONS", "")}
    status = subprocess.run(["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--init-groups",
                             os.path.join(HERE, "..", "..", "tools", "with-x-session"), "/usr/bin/python3",
                             os.path.join(HERE, "privileged_buttons_user.py"), os.path.abspath(sys.argv[1])]
                            + sys.argv[2:],
                            env=env, cwd=scratch).returncode
finally:
    with open(restrict_path, "w") as f:
        f.write(restrict)
    for daemon in daemons:
        daemon.terminate()
sys.exit(status if status != SKIP else 1)
