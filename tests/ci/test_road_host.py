#!/usr/bin/python3
"""The road test's host half runs where only `tools/install-deps vm` was: the accessibility
bindings, which the guest and the window tests have, are not there."""
import importlib.abc
import os
import sys
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ABSENT = ("pyatspi", "gi")


class Absent(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] in ABSENT:
            raise ImportError(f"{name} is not installed by tools/install-deps vm")
        return None


class RoadHost(unittest.TestCase):
    def test_loads_without_the_accessibility_bindings(self):
        for name in [name for name in sys.modules if name.split(".")[0] in ABSENT]:
            del sys.modules[name]
        sys.meta_path.insert(0, Absent())
        sys.path.insert(0, os.path.join(TOP, "tests", "vm"))
        import road  # noqa: E402
        self.assertTrue(callable(road.main))
        self.assertNotIn("pyatspi", sys.modules)


if __name__ == "__main__":
    unittest.main()
