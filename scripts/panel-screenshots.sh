#!/usr/bin/env bash
# Screenshots of the tray application's panel in every phase (and the failure,
# revoked, paused and small-screen states), light and dark, at scale 1 and 2,
# rendered on a virtual X display (Xvfb). Configures and builds what it needs,
# also in a fresh clone. The PNG files go to the folder given (default:
# build/screenshots), in scale-1/ and scale-2/, which stay out of the repository.
#   scripts/panel-screenshots.sh [output-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/screenshots}
build=${ORVO_BUILD_DIR:-$here/build/test}

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$here" -B "$build" "${generator[@]}" -DORVO_TESTS=ON >/dev/null
fi
cmake --build "$build" --target orvo_panel_screenshots -j "${ORVO_JOBS:-3}" >/dev/null
# No leak report for Qt's own process-lifetime allocations in a sanitised build.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
for scale in 1 2; do
  mkdir -p "$out/scale-$scale"
  xvfb-run -a -s "-screen 0 2560x2048x24" \
    env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" "$build/tests/orvo_panel_screenshots" "$out/scale-$scale"
done
