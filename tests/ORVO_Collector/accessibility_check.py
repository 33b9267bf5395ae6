"""Looks at the running panel over AT-SPI, as a screen reader would.

Usage: accessibility_check.py SCENE_KIND
  enroll-error: the link field is found by its name, and the error is
                exposed with its text by an object of the alert role.
  announced:    an error that appears while a screen reader listens is
                announced: an object of the alert role with the error's text
                becomes showing, which is what screen readers present.
  collecting:   the tabs are page tabs of one page tab list, one selected;
                the counts are a table whose row and column headers name
                the tier and the count of each cell.
  tray-scope:   the tray's panel, opened by a click on the tray icon, is in
                the application's tree with the scope as a list of its lines.
  on-screen:    once a message has made the panel (shown low on its screen)
                taller, its footer's buttons lie inside the screen.
  keyboard:     in the tray's panel, Tab leaves the counts table and reaches
                "Pause collection" within 20 presses, which is then the only
                focused object (no table cell keeps the focus); Space presses
                it and Return presses it again, and the keyboard stays on it.
  terminal:     enrolled and accepted at the terminal, an agent running:
                the status line says "Collecting", the tabs are there, and
                nothing offers the scope (no "Decline", no "Accept and start").
  new-scope:    a new scope from the firm waits (recorded by the agent): the
                status line says collection waits for it, with its version,
                the scope is offered with "Decline" and "Accept", and no
                line promises a next pass.
  keyring-wait: the agent waits for a locked keyring: the status line says
                "Running, waiting", the agent's own words say it goes on once
                the keyring is unlocked, and no alert asks to "try again".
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
    """Listens until an alert showing the error becomes showing."""
    from gi.repository import GLib

    heard = []

    def listener(event):
        source = event.source
        if source is None or event.detail1 != 1:
            return
        if source.getRole() == pyatspi.ROLE_ALERT and source.name == error:
            heard.append(event.type)
            pyatspi.Registry.stop()

    kinds = ["object:state-changed:showing"]
    pyatspi.Registry.registerEventListener(listener, *kinds)
    GLib.timeout_add(int(limit * 1000), lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(listener, *kinds)
    return bool(heard)


def click_tray_icon(limit=20.0):
    """Clicks the application's tray icon, as a desktop's panel does: the
    Activate call of the status notifier item registered with tray_host.py."""
    import dbus

    bus = dbus.SessionBus()
    end = time.monotonic() + limit
    while time.monotonic() < end:
        watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                            dbus_interface="org.freedesktop.DBus.Properties")
        if items:
            service, _, path = str(items[0]).partition("/")
            item = bus.get_object(service, "/" + (path or "StatusNotifierItem"))
            item.Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
            return True
        time.sleep(0.2)
    return False


def shown_nodes(app, enough, limit=20.0):
    """The showing objects of the application once `enough` holds of them."""
    end = time.monotonic() + limit
    nodes = []
    while time.monotonic() < end:
        nodes = list(walk(app))
        if enough(nodes):
            break
        time.sleep(0.3)
    return nodes


def screen_height():
    """The display's height in pixels, as the X server gives it."""
    import subprocess

    text = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    for line in text.splitlines():
        if line.strip().startswith("Height:"):
            return int(line.split(":")[1])
    return 1024  # virtual-display.sh's screen


def press(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
    time.sleep(0.3)


def focused(app):
    return [n for n in walk(app) if n.getState().contains(pyatspi.STATE_FOCUSED)]


TAB, RETURN, SPACE = 0xFF09, 0xFF0D, 0x0020


def tray_panel(app, failures, enough):
    """Opens the tray's panel and returns its showing objects."""
    if not click_tray_icon():
        failures.append("no tray icon was registered with the tray")
        return []
    nodes = shown_nodes(app, enough)
    if app.childCount == 0:
        failures.append("the opened panel is not in the application's tree (0 children)")
    return nodes


def check_tray_scope(app, failures):
    def lists(nodes):
        return [n for n in nodes if n.getRole() == pyatspi.ROLE_LIST and n.name == "What the firm asks to collect"]

    nodes = tray_panel(app, failures, lambda nodes: bool(lists(nodes)) and lists(nodes)[0].childCount > 0)
    found = lists(nodes)
    if not found:
        failures.append("no list named 'What the firm asks to collect'")
        return nodes
    items = [found[0].getChildAtIndex(i) for i in range(found[0].childCount)]
    read = [(i.getRoleName(), i.name) for i in items]
    if not items or any(i.getRole() != pyatspi.ROLE_LIST_ITEM for i in items):
        failures.append("the scope's lines are not list items: %r" % read)
    # The scene's scope (PanelScreenshots.cpp), each line without its bullet.
    expected = ["Files in ~/Documents", "Files in ~/Desktop", "Files in ~/Projects", "Files in /srv/shared/finance",
                "Files in ~/Mail", "Your mail messages and their attachments (not found on this computer)",
                "Your Contacts (not found on this computer)", "Dated from 2023-01-01 to today"]
    if [i.name for i in items] != expected:
        failures.append("the scope's lines read %r" % read)
    if not any(n.name.endswith("the firm asks to collect from this computer:") for n in nodes):
        failures.append("the scope's heading is not in the tree")
    return nodes


def check_keyboard(app, failures):
    def table(nodes):
        return [n for n in nodes if n.getRole() == pyatspi.ROLE_TABLE and n.name == "Items waiting by tier"]

    nodes = tray_panel(app, failures, lambda nodes: bool(table(nodes)))
    found = table(nodes)
    if not found:
        failures.append("no table named 'Items waiting by tier'")
        return nodes
    def in_table():
        return any(n.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TABLE_CELL) for n in focused(app))

    # Into the table: by the screen reader's focus request, else by Tab from
    # where the panel put the keyboard.
    try:
        found[0].queryComponent().grabFocus()
    except Exception:
        pass
    time.sleep(0.5)
    for _ in range(10):
        if in_table():
            break
        press(TAB)
    if not in_table():
        failures.append("the keyboard never reached the counts table: %r" %
                        [(n.getRoleName(), n.name) for n in focused(app)])
        return nodes
    path = []
    for _ in range(20):
        press(TAB)
        now = focused(app)
        path.append([(n.getRoleName(), n.name) for n in now])
        if any(n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "Pause collection" for n in now):
            break
    else:
        failures.append("20 Tabs from the table never reached 'Pause collection': %r" % path)
        return nodes
    # One object has the keyboard: a screen reader hearing two reads the wrong one.
    now = [(n.getRoleName(), n.name) for n in focused(app)]
    if now != [("push button", "Pause collection")]:
        failures.append("after Tab left the table, focused: %r" % now)

    def pressed(key, was, becomes):
        press(key)
        shown = shown_nodes(app, lambda nodes: any(n.name == becomes for n in nodes), limit=5)
        if not any(n.name == becomes and n.getRole() == pyatspi.ROLE_PUSH_BUTTON for n in shown):
            failures.append("%s on '%s' did not press it (no '%s')" % (
                "Space" if key == SPACE else "Return", was, becomes))
            return shown
        # The keyboard stays on the button just pressed.
        time.sleep(0.5)
        now = [(n.getRoleName(), n.name) for n in focused(app)]
        if now != [("push button", becomes)]:
            failures.append("after %s on '%s', focused: %r" % ("Space" if key == SPACE else "Return", was, now))
        return shown

    pressed(SPACE, "Pause collection", "Resume collection")
    return pressed(RETURN, "Resume collection", "Pause collection")


def read_table(table):
    """Each cell as a screen reader reads it: row header, column header, cell."""
    cells = table.queryTable()
    read = []
    for row in range(cells.nRows):
        for column in range(cells.nColumns):
            row_header = cells.getRowHeader(row)
            column_header = cells.getColumnHeader(column)
            cell = cells.getAccessibleAt(row, column)
            read.append("%s, %s: %s" % (row_header.name if row_header else None,
                                        column_header.name if column_header else None,
                                        cell.name if cell else None))
    return cells.nRows, cells.nColumns, read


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
    if kind in ("tray-scope", "keyboard"):
        nodes = (check_tray_scope if kind == "tray-scope" else check_keyboard)(app, failures)
        for failure in failures:
            print(failure, file=sys.stderr)
        if failures:
            print("seen: %r" % [(n.getRoleName(), n.name) for n in nodes], file=sys.stderr)
        return 1 if failures else 0
    if kind == "on-screen":
        grown = "Collection is paused on this computer until you resume it. Pausing does not pause any duty to " \
                "preserve these items."
        nodes = shown_nodes(app, lambda nodes: any(n.name == grown for n in nodes))
        if not any(n.name == grown for n in nodes):
            failures.append("the message did not show")
        height = screen_height()
        for name in ("Check for Updates\u2026", "Quit Menu"):
            found = [n for n in nodes if n.name == name and n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
            if not found:
                failures.append("no button %r" % name)
                continue
            box = found[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if box.y < 0 or box.y + box.height > height:
                failures.append("%r lies at y %d to %d, outside the screen of height %d"
                                % (name, box.y, box.y + box.height, height))
        for failure in failures:
            print(failure, file=sys.stderr)
        return 1 if failures else 0
    nodes = shown_nodes(app, lambda nodes: len(nodes) > 5)
    roles = [(n.getRoleName(), n.name) for n in nodes]
    if kind == "enroll-error":
        fields = [n for n in nodes if n.name == "Enrollment link"]
        if not fields:
            failures.append("no object named 'Enrollment link'")
        elif fields[0].getRole() not in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT):
            failures.append("'Enrollment link' is a %s, not a text field" % fields[0].getRoleName())
        error = "This link is spent, expired or canceled. Ask the firm for a new one."
        shown = [n for n in nodes if n.name == error]
        if not shown:
            failures.append("the error is not exposed by its text")
        elif shown[0].getRole() != pyatspi.ROLE_ALERT:
            failures.append("the error is a %s, not an alert" % shown[0].getRoleName())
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
        tables = [n for n in nodes if n.getRole() == pyatspi.ROLE_TABLE]
        if len(tables) != 1 or tables[0].name != "Items waiting by tier":
            failures.append("tables: %r" % [t.name for t in tables])
        else:
            rows, columns, read = read_table(tables[0])
            if (rows, columns) != (3, 2):
                failures.append("the table has %d rows and %d columns" % (rows, columns))
            expected = ["%s, %s" % (tier, cell) for tier in ("T1", "T2", "T3")
                        for cell in ("Waiting: 0", "Size: 0 bytes")]
            if read != expected:
                failures.append("the counts read as %r" % read)
    elif kind == "new-scope":
        labels = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_LABEL]
        line = "Collection waits for you to accept the firm's new scope (version 4)"
        if line not in labels:
            failures.append("no status line %r among %r" % (line, labels))
        buttons = sorted(n.name for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                         and n.name in ("Decline", "Accept"))
        if buttons != ["Accept", "Decline"]:
            failures.append("the new scope is not offered: %r" % buttons)
        if any("Next pass" in n.name for n in nodes if n.name):
            failures.append("a next pass is promised")
    elif kind == "asked-again":
        # The scope accepted before, asked for again: offered, and accepted here.
        labels = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_LABEL]
        line = "Collection waits: the firm asks you again to accept its scope (version 3)"
        if line not in labels:
            failures.append("no status line %r among %r" % (line, labels))
        accept = [n for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "Accept"]
        if not accept or not any(n.name == "Decline" for n in nodes):
            failures.append("the scope asked for again is not offered")
        else:
            action = accept[0].queryAction()
            for index in range(action.nActions):
                if action.getName(index) in ("Press", "press", "click"):
                    action.doAction(index)
                    break
            else:
                action.doAction(0)
            after = shown_nodes(app, lambda nodes: any(n.name == "Collecting" for n in nodes))
            if not any(n.name == "Collecting" for n in after):
                failures.append("accepting did not resume collection: %r"
                                % [n.name for n in after if n.getRole() == pyatspi.ROLE_LABEL])
    elif kind in ("terminal", "keyring-wait"):
        labels = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_LABEL]
        line = "Collecting" if kind == "terminal" else "Running, waiting"
        if line not in labels:
            failures.append("no status line %r among %r" % (line, labels))
        tabs = sorted(n.name for n in nodes if n.getRole() == pyatspi.ROLE_PAGE_TAB)
        if tabs != ["Permissions", "Searches", "Status"]:
            failures.append("page tabs: %r" % tabs)
        offered = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                   and n.name in ("Decline", "Accept and start")]
        if offered:
            failures.append("the scope is offered: %r" % offered)
        if any("not collecting" in n.name.lower() for n in nodes if n.name):
            failures.append("something says not collecting")
        alerts = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_ALERT]
        if alerts:
            failures.append("alerts: %r" % alerts)
        if kind == "keyring-wait" and not any(
                name.startswith("The background collector is waiting: ") and
                name.endswith("goes on once the keyring is unlocked.") for name in labels):
            failures.append("the agent's wait is not said: %r" % labels)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print("seen: %r" % roles, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
