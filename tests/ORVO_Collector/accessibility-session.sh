#!/usr/bin/env bash
# Runs inside a private D-Bus session on a virtual display (the caller starts
# both: virtual-display.sh dbus-run-session -- this script). Starts the accessibility
# bus, shows one scene of the panel with Qt's AT-SPI bridge on, and runs the
# AT-SPI check on it; exits with the check's status. With "tray" the display
# gets a system tray (tray_host.py) and the panel is the tray icon's.
#   accessibility-session.sh PANEL_PROGRAM SCENE CHECK_KIND [tray]
set -u
here=$(cd "$(dirname "$0")" && pwd)
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
tray=
mode=--show
if [ "${4:-}" = tray ]; then
  /usr/bin/python3 "$here/tray_host.py" &
  tray=$!
  mode=--tray
  # Qt looks for the tray once, as the icon is made: the host must be there first.
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
fi
"$1" "$mode" "$2" &
panel=$!
/usr/bin/python3 "$here/accessibility_check.py" "$3"
status=$?
kill "$panel" "$launcher" $tray 2>/dev/null
wait 2>/dev/null
exit "$status"
