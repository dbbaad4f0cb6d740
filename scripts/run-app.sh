#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it (under Xvfb
# when the machine has no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tolvane
exec scripts/with-display.sh build/tolvane "$@"
