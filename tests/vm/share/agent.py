"""Runs in the guest as root: carries out the host's requests, one JSON line each, over a virtio
serial port, and answers each with one JSON line. A request with "session" goes on to the runner
inside the desktop account's session. Usage: agent.py PORT"""
import json
import os
import socket
import subprocess
import sys

RUNNER = "/run/user/{uid}/korvane-runner.sock"


def carry_out(request):
    if request.get("session"):
        uid = int(subprocess.run(["id", "-u", "alice"], capture_output=True, text=True).stdout)
        try:
            with socket.socket(socket.AF_UNIX) as runner:
                runner.settimeout(request.get("timeout", 60) + 10)
                runner.connect(RUNNER.format(uid=uid))
                runner.sendall(json.dumps(request).encode() + b"\n")
                return json.loads(runner.makefile().readline())
        except (OSError, ValueError) as error:
            return {"status": -1, "out": f"no session runner: {error}"}
    try:
        done = subprocess.run(request["argv"], input=request.get("input"), capture_output=True, text=True,
                              timeout=request.get("timeout", 60))
        return {"status": done.returncode, "out": done.stdout + done.stderr}
    except (OSError, subprocess.TimeoutExpired) as error:
        return {"status": -1, "out": str(error)}


port = os.open(sys.argv[1], os.O_RDWR)
pending = b""
while True:
    chunk = os.read(port, 65536)
    if not chunk:
        continue  # the host has not connected yet
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        request = json.loads(line)
        answer = dict(carry_out(request), id=request.get("id"))
        reply = json.dumps(answer).encode() + b"\n"
        while reply:  # the port takes a long answer a piece at a time
            reply = reply[os.write(port, reply):]
