#!/usr/bin/env bash
# Runs inside a private D-Bus session on a virtual display (the caller starts
# both: virtual-display.sh dbus-run-session -- this script). Starts the accessibility
# bus, shows one scene of the panel with Qt's AT-SPI bridge on, and runs the
# AT-SPI check on it; exits with the check's status.
#   accessibility-session.sh PANEL_PROGRAM SCENE CHECK_KIND
set -u
here=$(cd "$(dirname "$0")" && pwd)
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
"$1" --show "$2" &
panel=$!
/usr/bin/python3 "$here/accessibility_check.py" "$3"
status=$?
kill "$panel" "$launcher" 2>/dev/null
wait 2>/dev/null
exit "$status"
