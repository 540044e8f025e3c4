"""Reading and clicking windows from outside through the accessibility bus, as assistive technology
would: the host's window tests and the road test's guest (tests/vm/share/drive.py) share this copy."""
import subprocess

import pyatspi


def descendants(node):
    """Every widget under node; one that goes away while it is read is passed over."""
    try:
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # noqa: BLE001 (the bus raises whatever the toolkit's side raised)
        return
    for child in children:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def windows(app_name=None, pid=None):
    """The top-level windows of the applications with this name and process id, where given."""
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or (app_name is not None and app.name != app_name) or \
                    (pid is not None and app.get_process_id() != pid):
                continue
            found = [window for window in app if window is not None]
        except Exception:  # noqa: BLE001 (an application that ended while it was read)
            continue
        yield from found


def find_window(title, pid=None):
    """The top-level frame with this title, of the application with this process id if given."""
    for window in windows(pid=pid):
        if window.name == title:
            return window
    return None


def showing(window):
    try:
        return window.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:  # noqa: BLE001
        return False


def widgets(window, role):
    return [node for node in descendants(window) if node.getRole() == role]


def texts(window, role):
    return [node.name for node in widgets(window, role)]


def button(window, name):
    for found in widgets(window, pyatspi.ROLE_PUSH_BUTTON):
        if found.name == name:
            return found
    raise AssertionError(f"no button {name!r} in {texts(window, pyatspi.ROLE_PUSH_BUTTON)}")


def try_press(window, name):
    """Whether the button took the press. GTK refuses it on a button that is insensitive or hidden, but
    the bridge answers before the toolkit has acted: what it would refuse is not asked of it."""
    found = button(window, name)
    state = found.getState()
    if not (state.contains(pyatspi.STATE_SENSITIVE) and state.contains(pyatspi.STATE_VISIBLE)):
        return False
    return bool(found.queryAction().doAction(0))


def press(window, name):
    if not try_press(window, name):
        raise AssertionError(f"the button {name!r} refused the press (insensitive or hidden)")


def click(window, name):
    """Clicks a button with the pointer, through the X server: unlike press(), the caller does not
    wait for what the click starts (a modal dialog runs until it is answered)."""
    box = button(window, name).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", "--sync", str(box.x + box.width // 2), str(box.y + box.height // 2),
                    "click", "1"], check=True)
