"""Runs inside the desktop account's X11 session, started by its autostart: starts the test's
commands there, so that they belong to the session as a program started from the menu does."""
import json
import os
import socket
import subprocess
import threading

path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "korvane-runner.sock")
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX)
server.bind(path)
os.chmod(path, 0o600)
server.listen(4)
log = open(os.path.expanduser("~/korvane-session.log"), "a")
while True:
    connection, _ = server.accept()
    with connection:
        request = json.loads(connection.makefile().readline())
        try:
            if request.get("background"):
                child = subprocess.Popen(request["argv"], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=False)
                # Reaped as it ends: a child left a zombie still counts as running to pgrep.
                threading.Thread(target=child.wait, daemon=True).start()
                answer = {"status": 0, "out": str(child.pid)}
            else:
                done = subprocess.run(request["argv"], capture_output=True, text=True,
                                      timeout=request.get("timeout", 60))
                answer = {"status": done.returncode, "out": done.stdout + done.stderr}
        except (OSError, subprocess.TimeoutExpired) as error:
            answer = {"status": -1, "out": str(error)}
        connection.sendall(json.dumps(answer).encode() + b"\n")
