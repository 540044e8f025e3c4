#!/usr/bin/python3
"""The whole road of one event on a real Debian machine, driven from outside: a Debian guest of
RELEASE under QEMU (TCG) with systemd, logind, udev and polkitd, lightdm's X11 session of the
desktop account alice with openbox and a graphical polkit agent (tools/guest-image), bob as
administrator, and the korvane package installed with apt. An FTDI serial adapter (0403:6001) is
plugged in through QEMU's monitor; the window and the agent's dialog are read and answered through
the accessibility bus inside the session.
Screenshots go to OUT_DIR. KORVANE_VM_PLANT=policy|group|agent plants a fault that must fail.
Usage: road.py RELEASE KORVANE_DEB OUT_DIR   (as root)"""
import fcntl
import glob
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop import TOP, check, limit_time, skip, wait_for  # noqa: E402

limit_time(1500)  # before CTest's or make's limit, which would end this script alone

RULE_FILE = "/etc/udev/rules.d/45-plimo-permissions.rules"
RULE = 'SUBSYSTEM=="usb", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", MODE="0664", GROUP="plugdev"'
PASSWORD = "korvane-admin"
# What GNOME's agent and MATE's say of a wrong password.
REFUSED = {"Authentication Failure", "Your authentication attempt was unsuccessful. Please try again."}
with open(os.path.join(TOP, "data", "io.korvane.Korvane.policy.in")) as policy:
    MESSAGE = policy.read().split("<message>")[1].split("</message>")[0]
plant = os.environ.get("KORVANE_VM_PLANT", "")
stages = []


def stage(name, since):
    stages.append((name, time.monotonic() - since))
    print(f"--- {name}: {stages[-1][1]:.0f} s", flush=True)
    return time.monotonic()


class Guest:
    def __init__(self, scratch):
        self.scratch = scratch
        self.agent = None
        self.qmp = None
        self.serial = 0

    def connect(self):
        self.agent = socket.socket(socket.AF_UNIX)
        self.agent.connect(os.path.join(self.scratch, "agent.sock"))
        self.agent_lines = self.agent.makefile("r")
        self.qmp = socket.socket(socket.AF_UNIX)
        self.qmp.connect(os.path.join(self.scratch, "qmp.sock"))
        self.qmp_lines = self.qmp.makefile("r")
        self.qmp_lines.readline()
        self.monitor("qmp_capabilities")

    def monitor(self, command, **arguments):
        self.qmp.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = json.loads(self.qmp_lines.readline())
            if "return" in reply or "error" in reply:
                return reply

    def request(self, timeout=60, **request):
        self.serial += 1
        request.update(id=self.serial, timeout=timeout)
        self.agent.settimeout(timeout + 30)
        self.agent.sendall(json.dumps(request).encode() + b"\n")
        while True:
            reply = json.loads(self.agent_lines.readline())
            if reply.get("id") == self.serial:
                return reply["status"], reply["out"]

    def run(self, *argv, timeout=60):
        return self.request(argv=list(argv), timeout=timeout)

    def sh(self, script, timeout=60):
        return self.run("sh", "-c", script, timeout=timeout)

    def session(self, *argv, background=False, timeout=60):
        return self.request(argv=list(argv), session=True, background=background, timeout=timeout)

    def drive(self, *argv):
        status, out = self.session("python3", "/mnt/share/drive.py", *argv)
        try:
            if status == 0:
                return json.loads(out.strip().splitlines()[-1])
        except (ValueError, IndexError):
            pass
        print(f"drive.py {' '.join(argv)}: {out[-500:]}", flush=True)  # the log of a failure
        return {}


def screenshot(guest, out_dir, name):
    path = os.path.join(out_dir, name)
    guest.monitor("screendump", filename=path, format="png")
    print(f"screenshot: {path}", flush=True)


def rule(guest):
    status, out = guest.sh(f"[ -e {RULE_FILE} ] && stat -c %i {RULE_FILE} && cat {RULE_FILE}")
    return tuple(out.split("\n", 1)) if status == 0 else None


def node(guest):
    status, out = guest.sh('for d in /sys/bus/usb/devices/*; do [ "$(cat "$d/idVendor" 2>/dev/null)" = 0403 ] || '
                           'continue; printf "/dev/bus/usb/%03d/%03d\\n" "$(cat "$d/busnum")" "$(cat "$d/devnum")"; '
                           "done")
    return out.strip() if status == 0 and out.strip() else None


def node_access(guest):
    path = wait_for(lambda: node(guest), 30, step=1)
    check(path is not None, "the adapter never showed in the guest")
    guest.run("udevadm", "settle")
    return guest.run("stat", "-c", "%G %a", path)[1].strip()


def plug(guest):
    reply = guest.monitor("device_add", driver="usb-serial", id="ftdi", bus="xhci.0", chardev="ftdi-line")
    check("error" not in reply, f"QEMU did not plug the adapter in: {reply}")


def unplug(guest):
    guest.monitor("device_del", id="ftdi")
    check(wait_for(lambda: node(guest) is None, 30, step=1), "the adapter is still there after it was unplugged")


def replug(guest):
    unplug(guest)
    plug(guest)


def start_korvane(guest):
    guest.run("pkill", "-x", "korvane")
    status, out = guest.session("gtk-launch", "io.korvane.Korvane", background=True)
    check(status == 0, f"gtk-launch: {out}")
    window = wait_for(lambda: guest.drive("window"), 120, step=2)
    check(window, "no Korvane window on the accessibility bus")
    time.sleep(2)  # past the first activation, whose old log is dropped
    return window


def shows_device(guest):
    window = guest.drive("window")
    return window if {"vid = 0x0403", "pid = 0x6001"} <= set(window.get("labels", [])) and \
        "update rule for vid : pid" in window.get("buttons", []) else None


def new_session(guest):
    guest.run("systemctl", "restart", "lightdm")
    time.sleep(3)
    check(wait_for(lambda: guest.session("true")[0] == 0, 180, step=2), "the new session never came up")


def authenticate(guest, messages=(MESSAGE,), out_dir=None, shot=None):
    dialog = wait_for(lambda: guest.drive("dialog"), 60, step=2)
    check(dialog, "no authentication dialog appeared")
    if out_dir:
        screenshot(guest, out_dir, shot)
    check(set(messages) & set(dialog["labels"]), f"the dialog does not show {messages[0]!r}: {dialog['labels']}")
    answered = guest.drive("answer", PASSWORD)
    check(answered.get("pressed"), f"could not answer the dialog: {answered}")


def scratch_folder(prefix="/var/tmp/korvane-vm"):
    """This run's folder and the descriptor that locks it for as long as the run or its QEMU lives.
    Folders that killed runs left (root's own, their lock free) are removed first; one run at a time
    sweeps, under the lock that tools/scratch.sh takes, so that no sweep sees a folder before its lock."""
    locks = "/var/cache/korvane-debian"
    os.makedirs(locks, mode=0o755, exist_ok=True)
    found = os.lstat(locks)
    check(stat.S_ISDIR(found.st_mode) and found.st_uid == 0, f"{locks} is not root's own folder")
    with open(os.path.join(locks, "scratch.lock"), "w") as sweeping:
        fcntl.flock(sweeping, fcntl.LOCK_EX)
        for old in glob.glob(prefix + ".*"):
            found = os.lstat(old)
            if not stat.S_ISDIR(found.st_mode) or found.st_uid != 0:
                continue  # another account's name, or a link: not ours
            held = os.open(old, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
            try:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                print(f"found {old}, left by a run that was killed", flush=True)
                shutil.rmtree(old)  # nothing is ever mounted there; links are removed, not followed
            except BlockingIOError:
                pass  # a run that lives
            except OSError as error:
                print(f"could not remove {old}: {error}; it is left in place", flush=True)
            finally:
                os.close(held)
        scratch = tempfile.mkdtemp(prefix=os.path.basename(prefix) + ".", dir=os.path.dirname(prefix))
        lock = os.open(scratch, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(lock, fcntl.LOCK_EX)
    return scratch, lock


def road(guest, out_dir):
    t = time.monotonic()
    # 1. From the menu, with no terminal; the adapter plugged in.
    start_korvane(guest)
    plug(guest)
    check(wait_for(lambda: shows_device(guest), 60, step=2), f"the window does not show 0403:6001: {guest.drive('window')}")
    screenshot(guest, out_dir, "vm-window.png")
    t = stage("step 1: menu launch, device shown", t)

    # 2. The click, the agent's dialog with the policy's message, the administrator's password.
    check(guest.drive("press", "update rule for vid : pid").get("pressed"), "could not press the update button")
    authenticate(guest, out_dir=out_dir, shot="vm-agent-dialog.png")
    written = wait_for(lambda: rule(guest), 60, step=2)
    check(written is not None and written[1] == RULE + "\n", f"rule file: {written}")
    replug(guest)
    check(wait_for(lambda: node_access(guest) == "plugdev 664", 30, step=2),
          f"after a replug the node is {node_access(guest)}, not plugdev 664")
    t = stage("step 2: dialog, password, rule, node plugdev 0664", t)

    # 3. Within the keep time: written again, no dialog.
    check(wait_for(lambda: shows_device(guest), 60, step=2), "the device is not shown after the replug")
    check(guest.drive("press", "update rule for vid : pid").get("pressed"), "could not press the update button")
    again = wait_for(lambda: (rule(guest) or ("", ""))[0] != written[0] and rule(guest), 30, step=1)
    check(again and again[1] == RULE + "\n", "the second click did not write the rule again")
    check(not guest.drive("dialog"), "a dialog was shown although the authorization was kept")
    t = stage("step 3: second click, kept authorization", t)

    # 4. A new process, so that nothing kept applies: a wrong password, then Cancel.
    start_korvane(guest)
    replug(guest)
    check(wait_for(lambda: shows_device(guest), 60, step=2), "the new window does not show the device")
    before = rule(guest)
    check(guest.drive("press", "update rule for vid : pid").get("pressed"), "could not press the update button")
    check(wait_for(lambda: guest.drive("dialog"), 60, step=2), "no dialog for the new process")
    check(guest.drive("answer", "not-the-password").get("pressed"), "could not answer the dialog")
    check(wait_for(lambda: REFUSED & set(guest.drive("dialog").get("labels", [])), 60, step=2),
          f"the dialog did not refuse the wrong password: {guest.drive('dialog')}")
    # The agent takes its buttons back once PAM's delay after a failure is over.
    check(wait_for(lambda: guest.drive("cancel").get("pressed"), 30, step=2),
          f"could not cancel the dialog: {guest.drive('cancel')}")
    check(wait_for(lambda: not guest.drive("dialog"), 60, step=2), "the dialog stayed after Cancel")
    time.sleep(3)
    check(rule(guest) == before, f"the rule file changed without authorization: {rule(guest)} (was {before})")
    check(shows_device(guest), "the window no longer answers after the refused authorization")
    t = stage("step 4: wrong password, then Cancel", t)

    # 5. The plugdev group, a new login, the node opened as the account.
    check(guest.drive("press", 'add self to  "plugdev"  group').get("pressed"), "could not press the plugdev button")
    # pkexec's own message; Debian 13's polkit names the whole command line.
    authenticate(guest, ("Authentication is needed to run `/usr/sbin/usermod' as the super user",
                         "Authentication is needed to run `/usr/sbin/usermod -a -G plugdev alice' as the super user"))
    check(wait_for(lambda: "plugdev" in guest.run("id", "-nG", "alice")[1].split(), 30, step=2),
          "the account is not in plugdev")
    new_session(guest)
    path = node(guest)
    status, out = guest.session("python3", "-c", f"open({path!r}, 'r+b').close(); print('opened')")
    check(status == 0 and "opened" in out, f"the account cannot open {path} for reading and writing: {out}")
    t = stage("step 5: plugdev group, new login, node opened", t)

    # 6. Erase: a new window knows no device.
    start_korvane(guest)
    check(wait_for(lambda: "erase existing rule" in guest.drive("window").get("buttons", []), 30, step=2),
          "the new window does not offer to erase")
    check(guest.drive("press", "erase existing rule").get("pressed"), "could not press the erase button")
    authenticate(guest)
    check(wait_for(lambda: rule(guest) is None, 60, step=2), "the rule file is still there")
    replug(guest)
    check(wait_for(lambda: node_access(guest) == "root 664", 30, step=2),
          f"after the erase and a replug the node is {node_access(guest)}, not Debian's root 664")
    t = stage("step 6: erase, node back to the default", t)

    # 7. No agent in the session: nothing from the menu; pkexec's own prompt on a terminal.
    guest.run("touch", "/etc/korvane-test/no-agent")
    new_session(guest)
    start_korvane(guest)
    replug(guest)
    check(wait_for(lambda: shows_device(guest), 60, step=2), "the window without an agent does not show the device")
    check(guest.drive("press", "update rule for vid : pid").get("pressed"), "could not press the update button")
    time.sleep(10)
    check(not guest.drive("dialog"), "a dialog appeared with no agent running")
    check(rule(guest) is None, "a rule was written without authentication")
    check(shows_device(guest), "the window no longer answers")
    guest.run("pkill", "-x", "korvane")
    status, out = guest.session("tmux", "new-session", "-d", "-s", "road", "-x", "160", "-y", "50", "korvane")
    check(status == 0, f"tmux: {out}")
    check(wait_for(lambda: guest.drive("window"), 120, step=2), "no window from the terminal")
    time.sleep(2)
    replug(guest)
    check(wait_for(lambda: shows_device(guest), 60, step=2), "the window from the terminal does not show the device")
    check(guest.drive("press", "update rule for vid : pid").get("pressed"), "could not press the update button")
    pane = lambda: guest.session("tmux", "capture-pane", "-p", "-t", "road")[1]  # noqa: E731
    check(wait_for(lambda: "Password:" in pane(), 60, step=2), f"no password prompt on the terminal: {pane()}")
    check(MESSAGE in " ".join(pane().split()), f"the terminal prompt does not show the policy's message: {pane()}")
    # pkexec's own agent of polkit before 124 registers as root, so that polkitd turns the password
    # down with "No session for cookie" (polkit's bug, mended in 124): Debian 12 has 122.
    polkit = guest.run("dpkg-query", "-W", "-f", "${Version}", "polkitd")[1]
    if guest.run("dpkg", "--compare-versions", polkit, "ge", "124")[0] == 0:
        guest.session("tmux", "send-keys", "-t", "road", PASSWORD, "Enter")
        written = wait_for(lambda: rule(guest), 60, step=2)
        check(written is not None and written[1] == RULE + "\n",
              f"the terminal's password did not write the rule: {pane()}")
    else:
        print(f"NOTE: polkitd {polkit} turns down the password typed at pkexec's own prompt (polkit's bug, "
              "mended in 124); the prompt itself was checked", flush=True)
    stage("step 7: no agent; pkexec's text prompt", t)


def main():
    if os.geteuid() != 0:
        skip("booting the guest needs root (a disk image of root-owned files, and /dev/kvm-free QEMU)")
    release, deb, out_dir = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.makedirs(out_dir, exist_ok=True)
    for old in glob.glob(os.path.join(out_dir, "vm-*.png")):
        os.remove(old)  # an earlier run's, a failure's among them, would mislead whoever looks
    t = time.monotonic()
    image = subprocess.run([os.path.join(TOP, "tools", "guest-image"), release], cwd=TOP, check=True,
                           stdout=subprocess.PIPE, text=True).stdout.strip()
    t = stage("image", t)
    scratch, lock = scratch_folder()
    qemu = None
    guest = Guest(scratch)
    failed = True
    try:
        share = os.path.join(scratch, "share")
        os.mkdir(share)
        for name in ("agent.py", "session_runner.py", "drive.py"):
            shutil.copy(os.path.join(TOP, "tests", "vm", "share", name), share)
        shutil.copy(deb, os.path.join(share, "korvane.deb"))
        subprocess.run(["mkfs.ext4", "-q", "-L", "korvane-share", "-d", share, os.path.join(scratch, "share.img"),
                        "64M"], check=True, stdout=subprocess.DEVNULL)
        qemu = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "qemu-system-x86_64", "-machine", "q35,accel=tcg", "-cpu", "max",
             "-smp", "2", "-m", "2048", "-display", "none", "-vga", "std", "-nic", "none",
             "-kernel", f"{image}/vmlinuz", "-initrd", f"{image}/initrd.img",
             "-append", "root=/dev/vda rw console=ttyS0 quiet",
             "-drive", f"file={image}/disk.img,if=virtio,format=raw,snapshot=on",
             "-drive", f"file={scratch}/share.img,if=virtio,format=raw,readonly=on",
             "-device", "virtio-serial", "-chardev", f"socket,id=agent,path={scratch}/agent.sock,server=on,wait=off",
             "-device", "virtserialport,chardev=agent,name=korvane.agent",
             # The adapter's line must be an open one: on a null one QEMU never attaches the adapter.
             "-qmp", f"unix:{scratch}/qmp.sock,server=on,wait=off", "-chardev", f"file,id=ftdi-line,path={scratch}/ftdi.out",
             "-device", "qemu-xhci,id=xhci", "-serial", f"file:{scratch}/serial.log"],
            env=dict(os.environ, TMPDIR=scratch), pass_fds=(lock,))
        check(wait_for(lambda: os.path.exists(f"{scratch}/qmp.sock"), 30, step=0.2), "QEMU did not start")
        guest.connect()
        # The request waits in QEMU until the agent opens its port.
        check(guest.run("true", timeout=400)[0] == 0, "the guest's agent did not answer")
        t = stage("boot", t)
        status, out = guest.run("apt-get", "install", "-y", "--no-install-recommends", "/mnt/share/korvane.deb",
                                timeout=300)
        check(status == 0, f"apt could not install korvane: {out}")
        if plant == "policy":
            guest.sh("sed -i 's|/usr/bin/korvane<|/usr/bin/korvane-elsewhere<|' "
                     "/usr/share/polkit-1/actions/io.korvane.Korvane.policy")
        elif plant == "group":
            guest.run("python3", "-c", "p='/usr/bin/korvane'; b=open(p,'rb').read(); "
                      "open(p,'wb').write(b.replace(b'GROUP=\"plugdev\"', b'GROUP=\"dialout\"'))")
        if plant == "agent":
            guest.run("touch", "/etc/korvane-test/no-agent")
            guest.run("systemctl", "restart", "lightdm")
        check(wait_for(lambda: guest.session("true")[0] == 0, 300, step=2), "the desktop session never came up")
        t = stage("session", t)
        road(guest, out_dir)
        failed = False
    except BaseException:
        if guest.qmp is not None:
            screenshot(guest, out_dir, "vm-failure.png")
        if guest.agent is not None:
            try:
                print("=== the guest's journal ===\n" + guest.run("journalctl", "-b", "--no-pager", "-n", "400")[1])
                print("=== the session's log ===\n" + guest.sh(
                    "cat /home/alice/.xsession-errors /home/alice/korvane-session.log")[1])
            except (OSError, ValueError):
                pass
        raise
    finally:
        if qemu is not None:
            qemu.kill()
            qemu.wait()
        if failed and os.path.exists(f"{scratch}/serial.log"):
            with open(f"{scratch}/serial.log", errors="replace") as serial:
                print("=== the guest's console ===\n" + serial.read()[-4000:])
        shutil.rmtree(scratch, ignore_errors=True)
        print("stages: " + ", ".join(f"{name} {seconds:.0f} s" for name, seconds in stages))
    print(f"PASSED: the road of one event in Debian's {release}, from the plug to the device node")


if __name__ == "__main__":
    main()
