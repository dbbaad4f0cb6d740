#!/usr/bin/env bash
# Installs what is needed, builds the whole tree and runs every test; then
# rebuilds the tests of code that parses untrusted input under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# The window tests need a display and a session bus; the helper provides both
# when the machine has none.
scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${TVL_SKIP_SANITIZE:-}" = "" ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_SANITIZE=ON \
        -DTVL_BUILD_BENCH=OFF -DTVL_BUILD_APP=OFF
  cmake --build build-sanitize -j "$jobs" --target sanitized_tests
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L sanitize
fi
