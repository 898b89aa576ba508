#!/usr/bin/env bash
# Installs what is needed, builds everything and starts ArdevoChanloom.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release

if [ ! -x build/release/app/ardevochanloom ]; then
  echo "ArdevoChanloom is not built yet: its main window does not exist in this tree."
  exit 0
fi
exec build/release/app/ardevochanloom
