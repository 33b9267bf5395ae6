#!/usr/bin/env bash
# Screenshots of the menu-bar application's panel in each phase, light and
# dark, rendered on a virtual X display (Xvfb). The PNG files go to the folder
# given (default: build/screenshots), which stays out of the repository.
#   scripts/panel-screenshots.sh [output-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/screenshots}
build=${ORVO_BUILD_DIR:-$here/build/test}

cmake --build "$build" --target orvo_panel_screenshots >/dev/null
mkdir -p "$out"
# No leak report for Qt's own process-lifetime allocations in a sanitised build.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$build/tests/orvo_panel_screenshots" "$out"
