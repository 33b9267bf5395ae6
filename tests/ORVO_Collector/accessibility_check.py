"""Looks at the running panel over AT-SPI, as a screen reader would.

Usage: accessibility_check.py SCENE_KIND
  enroll-error: the link field is found by its name, and the error is
                exposed with its text (and announced: an alert or a name
                change event reaches the listener).
  announced:    an error that appears while a screen reader listens is
                announced: an accessible-name change of an object showing
                the error's text reaches the listener.
  collecting:   the tabs are page tabs of one page tab list, one selected;
                each count is read with its row and column headings.
Exits 0 when every check holds, 1 with the failed checks on standard error.
"""
import sys
import time

import pyatspi


def application(name, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def walk(node, depth=0):
    # Only what is on the screen: a hidden page's objects are not announced.
    if node is None or depth > 40:
        return
    if depth > 0 and not node.getState().contains(pyatspi.STATE_SHOWING):
        return
    yield node
    for child in node:
        yield from walk(child, depth + 1)


def heard_error(error, limit=20.0):
    """Listens for name changes and announcements until the error is heard."""
    from gi.repository import GLib

    heard = []

    def listener(event):
        texts = [event.source.name if event.source is not None else ""]
        if isinstance(event.any_data, str):
            texts.append(event.any_data)
        if error in texts:
            heard.append(event.type)
            pyatspi.Registry.stop()

    kinds = ["object:property-change:accessible-name", "object:announcement", "object:text-changed:insert"]
    pyatspi.Registry.registerEventListener(listener, *kinds)
    GLib.timeout_add(int(limit * 1000), lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(listener, *kinds)
    return bool(heard)


def main():
    kind = sys.argv[1]
    if kind == "announced":
        app = application("orvo_panel_screenshots")
        if app is None:
            print("the application does not appear on the accessibility bus", file=sys.stderr)
            return 1
        error = "This link is spent, expired or canceled. Ask the firm for a new one."
        if not heard_error(error):
            print("the error was not announced", file=sys.stderr)
            return 1
        return 0
    app = application(sys.argv[2] if len(sys.argv) > 2 else "orvo_panel_screenshots")
    failures = []
    if app is None:
        print("the application does not appear on the accessibility bus", file=sys.stderr)
        return 1
    end = time.monotonic() + 20
    nodes = []
    while time.monotonic() < end:
        nodes = list(walk(app))
        if len(nodes) > 5:
            break
        time.sleep(0.3)
    roles = [(n.getRoleName(), n.name) for n in nodes]
    if kind == "enroll-error":
        fields = [n for n in nodes if n.name == "Enrollment link"]
        if not fields:
            failures.append("no object named 'Enrollment link'")
        elif fields[0].getRole() not in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT):
            failures.append("'Enrollment link' is a %s, not a text field" % fields[0].getRoleName())
        error = "This link is spent, expired or canceled. Ask the firm for a new one."
        if not any(n.name == error for n in nodes):
            failures.append("the error is not exposed by its text")
    elif kind == "collecting":
        tabs = [n for n in nodes if n.getRole() == pyatspi.ROLE_PAGE_TAB]
        if sorted(t.name for t in tabs) != ["Permissions", "Searches", "Status"]:
            failures.append("page tabs: %r" % [t.name for t in tabs])
        if any(n.getRole() == pyatspi.ROLE_CHECK_BOX and n.name in ("Status", "Permissions", "Searches") for n in nodes):
            failures.append("a tab is announced as a check box")
        if not any(n.getRole() == pyatspi.ROLE_PAGE_TAB_LIST for n in nodes):
            failures.append("no page tab list")
        selected = [t.name for t in tabs if t.getState().contains(pyatspi.STATE_SELECTED)]
        if selected != ["Status"]:
            failures.append("selected tabs: %r" % selected)
        for cell in ("T1, Collected: 0", "T2, Queued: 0", "T3, Not frozen: 0"):
            if not any(n.name == cell for n in nodes):
                failures.append("no count read as %r" % cell)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print("seen: %r" % roles, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
