#!/usr/bin/python3
"""The whole road of one event on a real Debian machine, driven from outside: a Debian guest of
RELEASE under QEMU (TCG) with systemd, logind, udev and polkitd, lightdm's X11 session of the
desktop account alice with openbox and a graphical polkit agent (ci/guest/guest-image), bob as
administrator, and the korvane package installed with apt. An FTDI serial adapter (0403:6001) is
plugged in through QEMU's monitor; the window and the agent's dialog are read and answered through
the accessibility bus inside the session. QEMU runs sandboxed, as a user id of its own that no
account has.
Screenshots go to OUT_DIR. KORVANE_VM_PLANT=policy|group|agent|plugdev|timeout plants a fault that must fail.
Usage: road.py RELEASE KORVANE_DEB OUT_DIR   (as root)"""
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop import TOP, check, limit_time, scaled, skip, wait_for  # noqa: E402

RULE_FILE = "/etc/udev/rules.d/45-plimo-permissions.rules"
RULE = 'SUBSYSTEM=="usb", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", MODE="0664", GROUP="plugdev"'
PASSWORD = "korvane-admin"
UPDATE = "update rule for vid : pid"
# What GNOME's agent and MATE's say of a wrong password.
REFUSED = {"Authentication Failure", "Your authentication attempt was unsuccessful. Please try again."}
# What pkexec says when polkitd finds no agent in the session to ask: with no terminal of its own to
# ask on, it cannot stand in for one.
NO_AGENT = ("No authentication agent found", "Error creating textual authentication agent")
with open(os.path.join(TOP, "data", "io.korvane.Korvane.policy.in")) as policy:
    MESSAGE = policy.read().split("<message>")[1].split("</message>")[0]
# The status of a guest probe that ran and found nothing; any other failure fails the test.
NOTHING = 100
# QEMU's own user and group id: in no account's range (systemd leaves 65536-524287 unused) and checked
# to be nobody's, so that nothing another account made can be QEMU's.
QEMU_ID = 409600
SCRATCH_PREFIX = "/var/tmp/korvane-vm"
plant = os.environ.get("KORVANE_VM_PLANT", "")
stages = []


def usermod_asks(group):
    # pkexec's own message; Debian 13's polkit names the whole command line.
    return ("Authentication is needed to run `/usr/sbin/usermod' as the super user",
            f"Authentication is needed to run `/usr/sbin/usermod -a -G {group} alice' as the super user")


def within(condition, seconds, step=2):
    return wait_for(condition, scaled(seconds), step)


def stage(name, since):
    stages.append((name, time.monotonic() - since))
    print(f"--- {name}: {stages[-1][1]:.0f} s", flush=True)
    return time.monotonic()


class Guest:
    def __init__(self, scratch):
        self.scratch = scratch
        self.own = os.path.join(scratch, "qemu")  # QEMU's, written after it has no root
        self.agent = None
        self.qmp = None
        self.serial = 0
        self.plugged = False

    def socket_of_qemu(self, name):
        """The path of a socket QEMU made in its folder, once it is one and QEMU's: a link planted
        there must not lead root's connection elsewhere."""
        path = os.path.join(self.own, name)
        found = os.lstat(path)
        check(stat.S_ISSOCK(found.st_mode) and found.st_uid == QEMU_ID, f"{path} is not QEMU's own socket")
        return path

    def connect(self):
        self.agent = socket.socket(socket.AF_UNIX)
        self.agent.connect(self.socket_of_qemu("agent.sock"))
        self.agent_lines = self.agent.makefile("r")
        self.qmp = socket.socket(socket.AF_UNIX)
        self.qmp.settimeout(60)
        self.qmp.connect(self.socket_of_qemu("qmp.sock"))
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
        """The status and output of a request; status -1 when the agent or runner could not carry it out."""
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

    def must(self, *argv, timeout=60):
        status, out = self.run(*argv, timeout=timeout)
        check(status == 0, lambda: f"{' '.join(argv)} failed in the guest (status {status}): {out}")
        return out

    def session(self, *argv, background=False, timeout=60):
        return self.request(argv=list(argv), session=True, background=background, timeout=timeout)

    def drive(self, *argv):
        """drive.py's answer; a drive.py that failed fails the test, with its log."""
        status, out = self.session("python3", "/mnt/share/drive.py", *argv)
        try:
            answer = json.loads(out.strip().splitlines()[-1]) if status == 0 else None
        except (ValueError, IndexError):
            answer = None
        check(isinstance(answer, dict), lambda: f"drive.py {' '.join(argv)} failed (status {status}):\n{out[-3000:]}")
        return answer


def screenshot(guest, out_dir, name):
    """QEMU, which has no root, writes into its own folder; the copy is made without following links."""
    made = os.path.join(guest.own, name)
    reply = guest.monitor("screendump", filename=made, format="png")
    check("error" not in reply, lambda: f"no screenshot: {reply}")
    source = os.open(made, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        found = os.fstat(source)
        check(stat.S_ISREG(found.st_mode) and found.st_uid == QEMU_ID, f"{made} is not QEMU's own file")
        path = os.path.join(out_dir, name)
        with open(source, "rb", closefd=False) as png, open(path, "wb") as copy:
            shutil.copyfileobj(png, copy)
    finally:
        os.close(source)
        os.unlink(made)
    print(f"screenshot: {path}", flush=True)
    return path


def rule(guest):
    """The rule file's inode and text; None when it is not there."""
    status, out = guest.run("python3", "/mnt/share/probe.py", "file", RULE_FILE)
    if status == NOTHING:
        return None
    check(status == 0, lambda: f"could not read {RULE_FILE} in the guest (status {status}): {out}")
    return tuple(out.split("\n", 1))


def node(guest):
    """The adapter's device node; None when the adapter is not there."""
    status, out = guest.sh('for d in /sys/bus/usb/devices/*; do [ "$(cat "$d/idVendor" 2>/dev/null)" = 0403 ] || '
                           'continue; printf "/dev/bus/usb/%03d/%03d\\n" "$(cat "$d/busnum")" "$(cat "$d/devnum")"; '
                           "done")
    check(status == 0, lambda: f"could not look for the adapter in the guest (status {status}): {out}")
    return out.strip() or None


def node_access(guest):
    path = within(lambda: node(guest), 30, step=1)
    check(path is not None, "the adapter never showed in the guest")
    guest.must("udevadm", "settle")
    return guest.must("stat", "-c", "%G %a", path).strip()


def groups(guest):
    return guest.must("id", "-nG", "alice").split()


def open_as_account(guest, path):
    """What opening the node for reading and writing in alice's session gives: opened, or the error's name."""
    status, out = guest.session("python3", "/mnt/share/probe.py", "open", path)
    check(status == 0, lambda: f"could not try to open {path} in the session: {out}")
    return out.strip()


def acl(guest, path):
    """The node's access ACL as hex; '' when it has none."""
    status, out = guest.run("python3", "/mnt/share/probe.py", "acl", path)
    if status == NOTHING:
        return ""
    check(status == 0, lambda: f"could not read the ACL of {path} (status {status}): {out}")
    return out.strip()


def plug(guest):
    reply = guest.monitor("device_add", driver="usb-serial", id="ftdi", bus="xhci.0", chardev="ftdi-line")
    check("error" not in reply, f"QEMU did not plug the adapter in: {reply}")
    guest.plugged = True


def unplug(guest):
    reply = guest.monitor("device_del", id="ftdi")
    check("error" not in reply, f"QEMU did not unplug the adapter: {reply}")
    check(within(lambda: node(guest) is None, 30, step=1), "the adapter is still there after it was unplugged")
    guest.plugged = False


def replug(guest):
    if guest.plugged:
        unplug(guest)
    plug(guest)


def korvane_pid(guest):
    # alice's window only: the rule writer that pkexec runs as root has the same name.
    status, out = guest.run("pgrep", "-u", "alice", "-x", "korvane")
    if status == 1:
        return None
    check(status == 0 and len(out.split()) == 1, lambda: f"pgrep korvane (status {status}): {out}")
    return int(out)


def end_korvane(guest):
    """Ends alice's korvane, and the stalled output's holder, and waits until they are gone."""
    for argv in (("pkill", "-u", "alice", "-x", "korvane"), ("pkill", "-f", "/mnt/share/stalled.py")):
        status, out = guest.run(*argv)
        check(status in (0, 1), lambda: f"{' '.join(argv)} (status {status}): {out}")
    check(within(lambda: korvane_pid(guest) is None, 30, step=1), "the old korvane does not end")


def start_korvane(guest, command=("gtk-launch", "io.korvane.Korvane")):
    """Starts korvane in the session once the old one has ended; its process id, once its window shows."""
    end_korvane(guest)
    status, out = guest.session(*command, background=True)
    check(status == 0, f"{' '.join(command)}: {out}")
    pid = within(lambda: korvane_pid(guest), 60, step=1)
    check(pid, f"no korvane runs after {' '.join(command)}")
    check(within(lambda: guest.drive("window", str(pid)), 120), f"no Korvane window of process {pid} on the "
                                                                  "accessibility bus")
    return pid


def shows_device(guest, pid):
    window = guest.drive("window", str(pid))
    return window if {"vid = 0x0403", "pid = 0x6001"} <= set(window.get("labels", [])) and \
        UPDATE in window.get("buttons", []) else None


def follow_device(guest, pid):
    """Plugs the adapter in until the window shows it: the window shows no sign of the moment its old
    log is dropped and it follows the log, so an adapter plugged in before that is plugged in again."""
    end = time.monotonic() + scaled(120)
    while True:
        replug(guest)
        if within(lambda: shows_device(guest, pid), 15):
            return
        check(time.monotonic() < end, lambda: f"the window of {pid} does not show 0403:6001: "
                                              f"{guest.drive('window', str(pid))}")
        print("the window did not show the adapter yet; plugged in again", flush=True)


def pkexec_of(guest, pid):
    """The pkexec commands that the window of pid started and that have not ended."""
    status, out = guest.run("pgrep", "-P", str(pid), "-x", "pkexec")
    check(status in (0, 1), lambda: f"pgrep pkexec (status {status}): {out}")
    return out.split()


def press(guest, pid, caption):
    answer = guest.drive("press", caption, str(pid))
    check(answer["pressed"], f"the button {caption!r} refused the press: {answer}")


def close_window(guest, pid):
    answer = guest.drive("close", str(pid), str(scaled(20)))
    check(answer["closed"], f"the window of {pid} did not close: {answer}")


def session_id(guest):
    """The logind session of alice's display; None while there is none."""
    status, out = guest.run("loginctl", "show-user", "alice", "-p", "Display", "--value")
    return out.strip() if status == 0 and out.strip() else None


def runner_session(guest):
    status, out = guest.session("sh", "-c", 'echo "$XDG_SESSION_ID"')
    return out.strip() if status == 0 else None


def session_up(guest, old=None, seconds=180):
    """Waits for a display session other than old, with the runner of that very session answering."""
    new = within(lambda: session_id(guest) not in (None, old) and session_id(guest), seconds)
    check(new, f"no new session of alice after {old}")
    check(within(lambda: runner_session(guest) == new, seconds), f"the runner of session {new} never answered")
    return new


def new_session(guest):
    old = session_id(guest)
    check(old, "alice has no session to end")
    guest.must("systemctl", "restart", "lightdm", timeout=120)
    return session_up(guest, old)


def authenticate(guest, messages=(MESSAGE,), out_dir=None, shot=None):
    dialog = within(lambda: guest.drive("dialog"), 60)
    check(dialog, "no authentication dialog appeared")
    if out_dir:
        screenshot(guest, out_dir, shot)
    check(set(messages) & set(dialog["labels"]), f"the dialog does not show {messages[0]!r}: {dialog['labels']}")
    answered = guest.drive("answer", PASSWORD)
    check(answered["pressed"], f"the dialog did not take the answer: {answered}")


def written_anew(guest, before):
    """The rule file once it is a new file (a rule is written to a new file, then renamed over the old)."""
    return within(lambda: (now := rule(guest)) is not None and (before is None or now[0] != before[0]) and now, 60)


def log_mark(guest):
    """Where the session's log and the journal end now, to read what comes after."""
    size = guest.must("stat", "-c", "%s", "/home/alice/korvane-session.log").strip()
    cursor = guest.must("journalctl", "-b", "-n", "1", "-o", "cat", "--show-cursor").splitlines()[-1]
    check(cursor.startswith("-- cursor: "), f"no cursor from journalctl: {cursor}")
    return int(size), cursor[len("-- cursor: "):]


def said_since(guest, mark):
    size, cursor = mark
    return guest.must("sh", "-c", f"tail -c +{size + 1} /home/alice/korvane-session.log; "
                      f"journalctl -b --no-pager -o cat --after-cursor '{cursor}'")


def no_access_yet(guest, path):
    """Before the plugdev group: alice is not in it, cannot open the node, and has no ACL on it."""
    check("plugdev" not in groups(guest), "alice is in plugdev before the click")
    check(open_as_account(guest, path) == "EACCES", lambda: f"before the group, opening {path} as alice gave "
                                                            f"{open_as_account(guest, path)}, not EACCES")
    check(acl(guest, path) == "", lambda: f"{path} has an ACL: {acl(guest, path)}")


def refused_without_agent(guest, pid):
    """The click in a session with no agent: pkexec is started and says it found none; no dialog, no rule."""
    status, out = guest.run("pgrep", "-a", "-f", "polkit-(gnome|mate)-authentication-agent-1")
    check(status == 1, f"an agent runs in the session without one (pgrep status {status}): {out}")
    mark = log_mark(guest)
    press(guest, pid, UPDATE)
    check(within(lambda: any(words in said_since(guest, mark) for words in NO_AGENT), 60),
          lambda: f"pkexec never said it found no agent; what came since the click:\n{said_since(guest, mark)[-3000:]}")
    check(not guest.drive("dialog"), "a dialog appeared with no agent running")
    check(rule(guest) is None, "a rule was written without authentication")
    check(shows_device(guest, pid), "the window no longer answers")


def road(guest, out_dir):
    t = time.monotonic()
    # 1. From the menu, with no terminal; the adapter plugged in.
    pid = start_korvane(guest)
    follow_device(guest, pid)
    screenshot(guest, out_dir, "vm-window.png")
    t = stage("step 1: menu launch, device shown", t)

    # 2. The click, the agent's dialog with the policy's message, the administrator's password.
    press(guest, pid, UPDATE)
    authenticate(guest, out_dir=out_dir, shot="vm-agent-dialog.png")
    written = written_anew(guest, None)
    check(written and written[1] == RULE + "\n", f"rule file: {written}")
    replug(guest)
    check(within(lambda: node_access(guest) == "plugdev 664", 30),
          lambda: f"after a replug the node is {node_access(guest)}, not plugdev 664")
    t = stage("step 2: dialog, password, rule, node plugdev 0664", t)

    # 3. Within the keep time: written again, no dialog.
    check(within(lambda: shows_device(guest, pid), 60), "the device is not shown after the replug")
    press(guest, pid, UPDATE)
    again = written_anew(guest, written)
    check(again and again[1] == RULE + "\n", f"the second click did not write the rule again: {again}")
    check(not guest.drive("dialog"), "a dialog was shown although the authorization was kept")
    t = stage("step 3: second click, kept authorization", t)

    # 4. A new process, so that nothing kept applies: a wrong password, then Cancel.
    pid = start_korvane(guest)
    follow_device(guest, pid)
    before = rule(guest)
    press(guest, pid, UPDATE)
    check(within(lambda: guest.drive("dialog"), 60), "no dialog for the new process")
    check(pkexec_of(guest, pid), "no pkexec of the window runs while its dialog is shown")
    answered = guest.drive("answer", "not-the-password")
    check(answered["pressed"], f"the dialog did not take the wrong password: {answered}")
    check(within(lambda: REFUSED & set(guest.drive("dialog").get("labels", [])), 60),
          lambda: f"the dialog did not refuse the wrong password: {guest.drive('dialog')}")
    # The agent takes its buttons back once PAM's delay after a failure is over: until then it
    # refuses the press, and it is pressed again.
    cancels = []
    check(within(lambda: cancels.append(guest.drive("cancel")) or cancels[-1]["pressed"], 30),
          lambda: f"the dialog's Cancel never took the press: {cancels[-1]}")
    check(within(lambda: not guest.drive("dialog"), 60), "the dialog stayed after Cancel")
    # Whatever it would write, pkexec has written once it has ended.
    check(within(lambda: not pkexec_of(guest, pid), 60, step=1), "pkexec did not end after Cancel")
    check(rule(guest) == before, lambda: f"the rule file changed without authorization: {rule(guest)} (was {before})")
    check(shows_device(guest, pid), "the window no longer answers after the refused authorization")
    t = stage("step 4: wrong password, then Cancel", t)

    # 4a. A group asked for with the window's output stalled, and the window closed at once: the
    # click is not lost.
    pid = start_korvane(guest, ("python3", "/mnt/share/stalled.py"))
    check("dialout" not in groups(guest), "alice is in dialout before the click")
    press(guest, pid, 'add self to  "dialout"  group')
    time.sleep(scaled(0.3))  # the press is carried out on the window's next turn
    close_window(guest, pid)
    authenticate(guest, usermod_asks("dialout"))
    check(within(lambda: "dialout" in groups(guest), 30), lambda: f"alice is not in dialout: {groups(guest)}")
    t = stage("step 4a: dialout with the output stalled and the window closed at once", t)

    # 5. The plugdev group, a new login, the node opened as the account; before, it cannot be.
    pid = start_korvane(guest)
    follow_device(guest, pid)
    no_access_yet(guest, node(guest))
    press(guest, pid, 'add self to  "plugdev"  group')
    authenticate(guest, usermod_asks("plugdev"))
    check(within(lambda: "plugdev" in groups(guest), 30), "the account is not in plugdev")
    new_session(guest)
    path = node(guest)
    check(open_as_account(guest, path) == "opened", lambda: f"the account cannot open {path} for reading and "
                                                            f"writing: {open_as_account(guest, path)}")
    t = stage("step 5: plugdev group, new login, node opened", t)

    # 5a. The window closed while the dialog waits for the password: the rule is still written.
    pid = start_korvane(guest)
    follow_device(guest, pid)
    before = rule(guest)
    press(guest, pid, UPDATE)
    check(within(lambda: guest.drive("dialog"), 60), "no dialog for the update")
    close_window(guest, pid)
    authenticate(guest)
    written = written_anew(guest, before)
    check(written and written[1] == RULE + "\n", f"the rule was not written after the window closed: {written}")
    t = stage("step 5a: window closed before the password, rule written", t)

    # 5b. The window closed and the dialog left unanswered past korvane's wait (shortened here): korvane
    # ends the pkexec and says so, the agent's dialog goes away with it, and nothing is written.
    pid = start_korvane(guest, ("env", "KORVANE_TEST_CLOSED_WINDOW_WAIT_MS=5000", "korvane"))
    follow_device(guest, pid)
    before = rule(guest)
    mark = log_mark(guest)
    press(guest, pid, UPDATE)
    check(within(lambda: guest.drive("dialog"), 60), "no dialog for the update")
    close_window(guest, pid)
    check(within(lambda: korvane_pid(guest) is None, 60, step=1), "korvane did not end after its wait")
    # pkexec gone, and its agent still there: a dialog that went with a crashed agent is no proof.
    check(within(lambda: guest.run("pgrep", "-x", "pkexec")[0] == 1, 30),
          lambda: f"pkexec still runs after korvane ended: {guest.run('pgrep', '-a', '-x', 'pkexec')}")
    check(within(lambda: not guest.drive("dialog"), 30), "the dialog stayed open after korvane ended")
    status, out = guest.run("pgrep", "-f", "polkit-(gnome|mate)-authentication-agent-1")
    check(status == 0, f"the agent is gone (pgrep status {status}: {out}), so the closed dialog proves nothing")
    check("korvane: gave up waiting for the password of \"pkexec " in said_since(guest, mark),
          lambda: f"korvane did not say it gave up the update; what came since the click:\n"
                  f"{said_since(guest, mark)[-3000:]}")
    check(rule(guest) == before, lambda: f"the rule file changed though nobody answered: {rule(guest)}")
    t = stage("step 5b: dialog unanswered past the wait, ended and said so", t)

    # 6. Erase: a new window knows no device.
    pid = start_korvane(guest)
    check(within(lambda: "erase existing rule" in guest.drive("window", str(pid)).get("buttons", []), 30),
          "the new window does not offer to erase")
    press(guest, pid, "erase existing rule")
    authenticate(guest)
    check(within(lambda: rule(guest) is None, 60), "the rule file is still there")
    replug(guest)
    check(within(lambda: node_access(guest) == "root 664", 30),
          lambda: f"after the erase and a replug the node is {node_access(guest)}, not Debian's root 664")
    t = stage("step 6: erase, node back to the default", t)

    # 7. No agent in the session: pkexec says so and nothing is written; pkexec's own prompt on a terminal.
    guest.must("touch", "/etc/korvane-test/no-agent")
    new_session(guest)
    pid = start_korvane(guest)
    follow_device(guest, pid)
    refused_without_agent(guest, pid)
    pid = start_korvane(guest, ("tmux", "new-session", "-d", "-s", "road", "-x", "160", "-y", "50", "korvane"))
    follow_device(guest, pid)
    press(guest, pid, UPDATE)
    pane = lambda: guest.session("tmux", "capture-pane", "-p", "-t", "road")[1]  # noqa: E731
    check(within(lambda: "Password:" in pane(), 60), lambda: f"no password prompt on the terminal: {pane()}")
    check(MESSAGE in " ".join(pane().split()),
          lambda: f"the terminal prompt does not show the policy's message: {pane()}")
    # pkexec's own agent of polkit before 124 registers as root, so that polkitd turns the password
    # down with "No session for cookie" (polkit's bug, mended in 124): Debian 12 has 122.
    polkit = guest.must("dpkg-query", "-W", "-f", "${Version}", "polkitd")
    if guest.run("dpkg", "--compare-versions", polkit, "ge", "124")[0] == 0:
        guest.session("tmux", "send-keys", "-t", "road", PASSWORD, "Enter")
        written = written_anew(guest, None)
        check(written is not None and written[1] == RULE + "\n",
              lambda: f"the terminal's password did not write the rule: {pane()}")
    else:
        print(f"NOTE: polkitd {polkit} turns down the password typed at pkexec's own prompt (polkit's bug, "
              "mended in 124); the prompt itself was checked", flush=True)
    stage("step 7: no agent; pkexec's text prompt", t)


def diagnose(what, get):
    """One diagnostic after a failure: what cannot be had is said, and hides nothing else."""
    try:
        print(f"=== {what} ===\n{get()}", flush=True)
    except (Exception, SystemExit) as error:  # noqa: BLE001 (whatever it was, the report goes on)
        print(f"=== {what}: could not be had: {error!r}", flush=True)


def read_own(path, tail):
    """The end of a file QEMU wrote, read without following a link."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    with open(fd, errors="replace") as f:
        check(stat.S_ISREG(os.fstat(fd).st_mode), f"{path} is not a file")
        return f.read()[-tail:]


def qemu_account():
    """QEMU's ids, once it is sure that no account, group or process has them."""
    for database in ("passwd", "group"):
        found = subprocess.run(["getent", database, str(QEMU_ID)], capture_output=True, text=True).stdout
        check(not found, f"id {QEMU_ID}, meant for QEMU alone, is taken: {found}")
    users = subprocess.run(["ps", "-e", "-o", "uid=", "-o", "gid="], capture_output=True, text=True,
                           check=True).stdout.split()
    check(str(QEMU_ID) not in users, f"a process runs with id {QEMU_ID}, meant for QEMU alone (another run's?)")
    return ["setpriv", f"--reuid={QEMU_ID}", f"--regid={QEMU_ID}", "--clear-groups"]


def boot(guest, image, deb, lock):
    """Starts QEMU with no root, in a sandbox; what it needs of root's it gets open."""
    scratch = guest.scratch
    share = os.path.join(scratch, "share")
    os.mkdir(share)
    for name in ("agent.py", "session_runner.py", "drive.py", "probe.py", "stalled.py"):
        shutil.copy(os.path.join(TOP, "tests", "vm", "share", name), share)
    for name in ("accessible.py", "full_pipe.py"):
        shutil.copy(os.path.join(TOP, "tests", "e2e", name), share)
    shutil.copy(deb, os.path.join(share, "korvane.deb"))
    subprocess.run(["mkfs.ext4", "-q", "-L", "korvane-share", "-d", share, os.path.join(scratch, "share.img"),
                    "64M"], check=True, stdout=subprocess.DEVNULL)
    as_qemu = qemu_account()
    os.mkdir(guest.own, 0o700)
    os.chown(guest.own, QEMU_ID, QEMU_ID)
    os.chmod(scratch, 0o711)  # QEMU reaches its folder, and reads nothing else of root's by name
    # Opened here, read-only: the disk's changes go to snapshot=on's file in QEMU's folder. The kernel
    # and the initrd are read through /dev/fd, which takes no search right on root's folders.
    opened = [os.open(path, os.O_RDONLY) for path in
              (f"{image}/disk.img", f"{scratch}/share.img", f"{image}/vmlinuz", f"{image}/initrd.img")]
    disk, share_img, kernel, initrd = opened
    own = guest.own
    try:
        return subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", *as_qemu, "qemu-system-x86_64", "-nodefaults",
             "-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny",
             "-machine", "q35,accel=tcg", "-cpu", "max", "-smp", "2", "-m", "2048", "-display", "none", "-vga", "std",
             "-kernel", f"/dev/fd/{kernel}", "-initrd", f"/dev/fd/{initrd}",
             "-append", "root=/dev/vda rw console=ttyS0 quiet",
             "-add-fd", f"fd={disk},set=1", "-drive", "file=/dev/fdset/1,if=virtio,format=raw,snapshot=on",
             "-add-fd", f"fd={share_img},set=2", "-drive", "file=/dev/fdset/2,if=virtio,format=raw,readonly=on",
             "-device", "virtio-serial", "-chardev", f"socket,id=agent,path={own}/agent.sock,server=on,wait=off",
             "-device", "virtserialport,chardev=agent,name=korvane.agent",
             "-qmp", f"unix:{own}/qmp.sock,server=on,wait=off",
             # The adapter's line must be an open one: on a null one QEMU never attaches the adapter.
             "-chardev", f"file,id=ftdi-line,path={own}/ftdi.out",
             "-device", "qemu-xhci,id=xhci", "-serial", f"file:{own}/serial.log"],
            env=dict(os.environ, TMPDIR=own), pass_fds=(lock, *opened), cwd=own)
    finally:
        for fd in opened:
            os.close(fd)


def lock_taken(path):
    """Whether the folder's lock is taken (by this run's descriptor 7)."""
    return subprocess.run(["flock", "-n", path, "true"]).returncode != 0


def scratch_from_shell(argv):
    """This run's folder, made and locked (descriptor 7) by the shell tools' sweep (ci/run/scratch.sh),
    which this script and QEMU inherit: road.py starts itself again through it."""
    scratch = os.environ.get("KORVANE_VM_SCRATCH")
    if scratch is None:
        os.execv("/bin/sh", ["sh", "-c", 'cd "$KORVANE_TOP" && . ci/run/scratch.sh && scratch_folder "$KORVANE_PREFIX" '
                             '&& KORVANE_VM_SCRATCH=$scratch exec "$@"', "road.py", sys.executable,
                             os.path.abspath(__file__), *argv])
    try:
        found, held = os.lstat(scratch), os.fstat(7)
    except OSError as error:
        check(False, f"{scratch} and descriptor 7 are not this run's folder and its lock: {error}")
    check(stat.S_ISDIR(found.st_mode) and found.st_uid == 0 and found.st_dev == held.st_dev and
          found.st_ino == held.st_ino and lock_taken(scratch), f"{scratch} is not root's folder locked on descriptor 7")
    return scratch, 7


def main():
    if os.geteuid() != 0:
        skip("booting the guest needs root (a disk image of root-owned files, and /dev/kvm-free QEMU)")
    release, deb, out_dir = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.environ.update(KORVANE_TOP=TOP, KORVANE_PREFIX=SCRATCH_PREFIX)
    scratch, lock = scratch_from_shell([release, deb, out_dir])
    os.makedirs(out_dir, exist_ok=True)
    for old in os.listdir(out_dir):
        if old.startswith("vm-") and old.endswith(".png"):
            os.remove(os.path.join(out_dir, old))  # an earlier run's, a failure's among them, would mislead
    t = time.monotonic()
    qemu = None
    guest = Guest(scratch)
    failed = True
    try:
        image = subprocess.run([os.path.join(TOP, "ci", "guest", "guest-image"), release], cwd=TOP, check=True,
                               stdout=subprocess.PIPE, text=True).stdout.strip()
        t = stage("image", t)
        # The image is made first: how long that takes depends on the network, not on korvane.
        # Before CTest's or make's limit, which would end this script alone. QEMU is ended below, once
        # the screen and the journal have told why the time ran out.
        limit_time(60 if plant == "timeout" else scaled(1800), end_started=False)
        qemu = boot(guest, image, deb, lock)
        check(within(lambda: os.path.exists(f"{guest.own}/qmp.sock"), 30, step=0.2), "QEMU did not start")
        guest.connect()
        # The request waits in QEMU until the agent opens its port.
        check(guest.run("true", timeout=scaled(400))[0] == 0, "the guest's agent did not answer")
        ps = subprocess.run(["ps", "-o", "uid=,cmd=", "-p", str(qemu.pid)], capture_output=True, text=True).stdout
        check(ps.split()[:2] == [str(QEMU_ID), "qemu-system-x86_64"], f"QEMU does not run as {QEMU_ID}: {ps}")
        print(f"QEMU runs as: {ps.strip()[:60]}", flush=True)
        t = stage("boot", t)
        status, out = guest.run("apt-get", "install", "-y", "--no-install-recommends", "/mnt/share/korvane.deb",
                                timeout=scaled(300))
        check(status == 0, f"apt could not install korvane: {out}")
        if plant == "policy":
            guest.must("sed", "-i", "s|/usr/bin/korvane<|/usr/bin/korvane-elsewhere<|",
                       "/usr/share/polkit-1/actions/io.korvane.Korvane.policy")
        elif plant == "group":
            guest.must("python3", "-c", "p='/usr/bin/korvane'; b=open(p,'rb').read(); "
                       "open(p,'wb').write(b.replace(b'GROUP=\"plugdev\"', b'GROUP=\"dialout\"'))")
        elif plant == "plugdev":
            guest.must("usermod", "-a", "-G", "plugdev", "alice")  # before the login: the session has it
        session_up(guest, seconds=300)
        if plant == "agent":
            guest.must("touch", "/etc/korvane-test/no-agent")
            new_session(guest)
        t = stage("session", t)
        road(guest, out_dir)
        failed = False
    except BaseException:
        if guest.qmp is not None:
            guest.qmp.settimeout(20)
            diagnose("the screen", lambda: screenshot(guest, out_dir, "vm-failure.png"))
        if guest.agent is not None:
            diagnose("the guest's journal", lambda: guest.run("journalctl", "-b", "--no-pager", "-n", "400",
                                                              timeout=20)[1])
            diagnose("the session's log", lambda: guest.sh("cat /home/alice/.xsession-errors "
                                                           "/home/alice/korvane-session.log | tail -c 20000",
                                                           timeout=20)[1])
        raise
    finally:
        if qemu is not None:
            qemu.kill()
            qemu.wait()
        if failed:
            diagnose("the guest's console", lambda: read_own(f"{guest.own}/serial.log", 4000))
        shutil.rmtree(scratch, ignore_errors=True)
        print("stages: " + ", ".join(f"{name} {seconds:.0f} s" for name, seconds in stages), flush=True)
    print(f"PASSED: the road of one event in Debian's {release}, from the plug to the device node")


if __name__ == "__main__":
    main()
