"""Starts korvane in the session with its standard output a pipe that is full from the start and
that nobody reads, as `korvane | less` left unscrolled; stays, holding the pipe, until ended."""
import os
import signal
import subprocess

from full_pipe import full_pipe

reader, writer = full_pipe()
subprocess.Popen(["korvane"], stdout=writer, stdin=subprocess.DEVNULL)
os.close(writer)
signal.pause()
