#!/usr/bin/env bash
# Installs what is needed, builds everything and starts ArdevoChanloom.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release

# Without a desktop the program runs offscreen, reachable through its virtual ports.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi
exec build/release/app/ardevochanloom
