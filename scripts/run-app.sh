#!/usr/bin/env bash
# Installs what is needed, builds the application in the configuration the
# tests check (scripts/configure.sh) and starts it (under Xvfb when the
# machine has no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure.sh
cmake --build build -j "$(nproc)" --target tolvane
exec scripts/with-display.sh build/tolvane "$@"
