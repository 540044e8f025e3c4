"""Reads and drives the windows of the session through the accessibility bus; prints one JSON
answer. Usage: drive.py window | press CAPTION | dialog | answer PASSWORD | cancel"""
import json
import sys
import time

import pyatspi


def nodes(node):
    try:
        children = [child for child in node if child is not None]
    except Exception:  # a widget that went away while it was read
        return
    for child in children:
        yield child
        yield from nodes(child)


def app_windows(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            yield from (window for window in app if window is not None)


def of_role(window, role):
    return [node for node in nodes(window) if node.getRole() == role]


def korvane():
    for window in app_windows("korvane"):
        if window.name == "Korvane":
            return window
    return None


# GNOME's agent (Debian 12) and MATE's (Debian 13), a fork of it with the same dialog.
AGENTS = ("polkit-gnome-authentication-agent-1", "polkit-mate-authentication-agent-1")


def agent_dialog():
    for window in (window for name in AGENTS for window in app_windows(name)):
        try:
            if window.getState().contains(pyatspi.STATE_SHOWING):
                return window
        except Exception:
            continue
    return None


def press(window, caption):
    for button in of_role(window, pyatspi.ROLE_PUSH_BUTTON):
        if button.name == caption:
            button.queryAction().doAction(0)
            return True
    return False


command, argument = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None
answer = {}
if command == "window":
    window = korvane()
    if window is not None:
        answer = {"labels": [n.name for n in of_role(window, pyatspi.ROLE_LABEL)],
                  "buttons": [n.name for n in of_role(window, pyatspi.ROLE_PUSH_BUTTON)]}
elif command == "press":
    window = korvane()
    answer = {"pressed": window is not None and press(window, argument)}
elif command == "dialog":
    dialog = agent_dialog()
    if dialog is not None:
        answer = {"title": dialog.name, "labels": [n.name for n in of_role(dialog, pyatspi.ROLE_LABEL)]}
elif command in ("answer", "cancel"):
    dialog = agent_dialog()
    if dialog is not None:
        if command == "answer":
            entries = [n for n in of_role(dialog, pyatspi.ROLE_PASSWORD_TEXT)]
            entries[0].queryEditableText().setTextContents(argument)
            time.sleep(0.2)
            answer = {"pressed": press(dialog, "OK") or press(dialog, "_OK") or press(dialog, "Authenticate")}
        else:
            answer = {"pressed": press(dialog, "Cancel") or press(dialog, "_Cancel")}
        answer["buttons"] = [(n.name, n.getState().contains(pyatspi.STATE_SENSITIVE))
                             for n in of_role(dialog, pyatspi.ROLE_PUSH_BUTTON)]
print(json.dumps(answer))
