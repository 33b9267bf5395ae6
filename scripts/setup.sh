#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and
# the npm test peers into tests/peers. Idempotent: installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libicu-dev libsqlite3-dev zlib1g-dev
  nlohmann-json3-dev
  python3 python3-aiohttp python3-cryptography python3-vobject python3-icalendar
  zip unzip bzip2 openssl openssh-client sqlite3 attr curl time iproute2 strace
  libplist-dev libdeflate-dev libboost-dev libical-dev
  libebook1.2-dev libecal2.0-dev evolution-data-server dbus
  libsecret-1-dev libsystemd-dev dbus-daemon dbus-user-session gnome-keyring python3-dbus python3-gi
  python3-pyatspi gir1.2-atspi-2.0 at-spi2-core
  qt6-base-dev xvfb xauth
  libexpat1-dev libpoppler-cpp-dev libtesseract-dev tesseract-ocr-eng libseccomp-dev
  libgmime-3.0-dev
  poppler-utils pandoc python3-reportlab python3-openpyxl imagemagick procmail
  dpkg-dev librsvg2-bin lintian desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come with its own npm (not Debian's package); take Debian's only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm peers, pinned by the lock file, installed into the project only.
if [ ! -d "$here/tests/peers/node_modules" ] || [ "$here/tests/peers/package-lock.json" -nt "$here/tests/peers/node_modules" ]; then
  (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$here/tests/peers/node_modules"
fi
