#!/usr/bin/python3
"""What the tests keep of machine-wide state: a folder that any account could make first, a
setting that must come back however a test ends, and the account processes' terminal."""
import contextlib
import io
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import desktop  # noqa: E402


class StateFolder(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="korvane-state-")
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.folder = os.path.join(self.scratch, "state")

    def assertRefused(self):
        said = io.StringIO()
        with self.assertRaises(SystemExit) as stopped, contextlib.redirect_stdout(said):
            desktop.machine_state_folder(self.folder)
        self.assertEqual(stopped.exception.code, 1)
        self.assertIn(f"FAILED: {self.folder} is ", said.getvalue())

    def test_made_closed_to_everyone_else(self):
        old = os.umask(0)
        try:
            desktop.machine_state_folder(self.folder)
        finally:
            os.umask(old)
        self.assertEqual(os.stat(self.folder).st_mode & 0o7777, 0o700)

    def test_planted_folders_are_refused(self):
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.mkdir(elsewhere, 0o700)
        plants = {
            "a link to a folder": lambda: os.symlink(elsewhere, self.folder),
            "a folder open to others": lambda: (os.mkdir(self.folder), os.chmod(self.folder, 0o777)),
            "a file": lambda: open(self.folder, "w").close(),
        }
        if os.geteuid() == 0:
            plants["another account's folder"] = lambda: (os.mkdir(self.folder, 0o700),
                                                          os.chown(self.folder, 65534, 65534))
        for kind, plant in plants.items():
            with self.subTest(kind):
                plant()
                self.assertRefused()
                if os.path.islink(self.folder) or not os.path.isdir(self.folder):
                    os.remove(self.folder)
                else:
                    os.rmdir(self.folder)

    def test_links_inside_are_not_followed(self):
        desktop.machine_state_folder(self.folder)
        victim = os.path.join(self.scratch, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        for name in ("dmesg_restrict.lock", "dmesg_restrict.saved.new"):
            os.symlink(victim, os.path.join(self.folder, name))
        with self.assertRaises(OSError):
            with desktop.machine_state_lock("dmesg_restrict", self.folder):
                pass
        with self.assertRaises(OSError):
            desktop.write_state("dmesg_restrict.saved", "0", self.folder)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")


class DmesgRestrict(unittest.TestCase):
    """Against a stand-in for the sysctl: the same code as for the real one."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="korvane-sysctl-")
        self.addCleanup(scratch.cleanup)
        self.folder = os.path.join(scratch.name, "state")
        self.sysctl = os.path.join(scratch.name, "dmesg_restrict")
        self.set("0")

    def set(self, value):
        with open(self.sysctl, "w") as f:
            f.write(value + "\n")

    def value(self):
        with open(self.sysctl) as f:
            return f.read().strip()

    def restricted(self, value):
        return desktop.dmesg_restrict(value, self.sysctl, self.folder)

    def test_changed_inside_and_put_back_after(self):
        with self.restricted("1"):
            self.assertEqual(self.value(), "1")
            self.assertEqual(desktop.read_state("dmesg_restrict.saved", self.folder), "0")
        self.assertEqual(self.value(), "0")
        self.assertIsNone(desktop.read_state("dmesg_restrict.saved", self.folder))

    def test_a_value_already_right_is_not_touched(self):
        self.set("1")
        with self.restricted("1"):
            self.assertIsNone(desktop.read_state("dmesg_restrict.saved", self.folder))
            self.set("0")  # another run, elsewhere, puts its own back meanwhile
        self.assertEqual(self.value(), "0")

    def child_inside(self, limit=None):
        """A child inside restricted("1"), under a time limit of `limit` seconds if given, until it is
        ended; returned once it is inside. It exits with 7 where the limit or a signal ended it."""
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reader)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # what the limit says of itself
            try:
                if limit:
                    desktop.limit_time(limit)
                with self.restricted("1"):
                    os.write(writer, b"in")
                    signal.pause()
            except desktop.Ended:
                os._exit(7)
            os._exit(0)
        os.close(writer)
        self.assertEqual(os.read(reader, 2), b"in")
        os.close(reader)
        return child

    @staticmethod
    def ended(child):
        _, status = os.waitpid(child, 0)
        return os.waitstatus_to_exitcode(status)

    def test_a_time_limit_puts_it_back(self):
        """A limit that strikes inside: every finally runs on the way out."""
        self.assertEqual(self.ended(self.child_inside(limit=1)), 7)
        self.assertEqual(self.value(), "0")

    def test_sigterm_puts_it_back(self):
        child = self.child_inside(limit=60)
        os.kill(child, signal.SIGTERM)
        self.assertEqual(self.ended(child), 7)
        self.assertEqual(self.value(), "0")

    def test_the_next_run_puts_back_what_a_sigkill_left(self):
        child = self.child_inside()
        os.kill(child, signal.SIGKILL)
        self.ended(child)
        self.assertEqual(self.value(), "1")
        with self.restricted("2"):
            self.assertEqual(desktop.read_state("dmesg_restrict.saved", self.folder), "0")
        self.assertEqual(self.value(), "0")

    def test_a_planted_saved_value_is_refused(self):
        desktop.write_state("dmesg_restrict.saved", "0; reboot", self.folder)
        with self.assertRaises(RuntimeError):
            with self.restricted("1"):
                pass
        self.assertEqual(self.value(), "0")


@unittest.skipUnless(os.geteuid() == 0, "becoming another account needs root (CI runs as root)")
class AccountTerminal(unittest.TestCase):
    def test_another_account_gets_no_controlling_terminal(self):
        """Run from a terminal (script gives the command one), as root's shell would run it."""
        import pwd
        probe = "if true </dev/tty 2>/dev/null; then echo has-terminal; else echo no-terminal; fi"
        for command, expected in ((["sh", "-c", probe], "has-terminal"),  # the probe itself sees one
                                  (desktop.as_account(pwd.getpwnam("nobody")) + ["sh", "-c", probe], "no-terminal")):
            with self.subTest(command[0]):
                said = subprocess.run(["script", "-qec", shlex.join(command), "/dev/null"],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
                self.assertIn(expected, said)


if __name__ == "__main__":
    if os.environ.get("CI") == "true" and os.geteuid() != 0:
        sys.exit("FAILED: skipped in CI, where every test must run: these tests need root")
    unittest.main()
