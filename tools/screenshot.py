#!/usr/bin/python3
"""Takes a picture of korvane's window. Usage (under tools/with-x-session): screenshot.py KORVANE OUT.png"""
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

korvane, out = sys.argv[1], sys.argv[2]
program = subprocess.Popen([korvane], stdout=subprocess.DEVNULL)
try:
    for _ in range(200):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid), "--name", "^Korvane$"],
                               capture_output=True, text=True).stdout.split()
        if found:
            break
        time.sleep(0.05)
    else:
        sys.exit("the window never appeared")
    time.sleep(0.5)  # the first ticks set the caption
    window = Gdk.get_default_root_window()
    # The frame the window manager drew around it, with a small margin.
    x, y, width, height = 716 - 8, 225 - 8, 320 + 16, 240 + 60
    picture = Gdk.pixbuf_get_from_window(window, x, y, width, height)
    picture.savev(out, "png", [], [])
finally:
    program.terminate()
print(f"saved {out}")
