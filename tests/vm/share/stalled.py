"""Starts korvane in the session with its standard output a pipe that is full from the start and
that nobody reads, as `korvane | less` left unscrolled; stays, holding the pipe, until ended."""
import os
import signal
import subprocess

reader, writer = os.pipe()
os.set_blocking(writer, False)
try:
    while True:
        os.write(writer, b"x" * 4096)
except BlockingIOError:
    pass
os.set_blocking(writer, True)
subprocess.Popen(["korvane"], stdout=writer, stdin=subprocess.DEVNULL)
os.close(writer)
signal.pause()
