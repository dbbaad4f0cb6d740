#!/usr/bin/env bash
# Installs what is needed, builds the whole tree and runs every test; then
# rebuilds the tests of code that parses untrusted input under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

# The configuration the run command builds (scripts/configure.sh), so the
# executable the window test starts is build/tolvane exactly as
# scripts/run-app.sh starts it. ccache, when present, serves unchanged
# objects.
bash scripts/configure.sh
cmake --build build -j "$jobs"
# The window tests need a display and a session bus; the helper provides both
# when the machine has none. One of them starts build/tolvane and waits for
# its page's first IPC answer.
scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${TVL_SKIP_SANITIZE:-}" = "" ]; then
  # Line tables are enough for the sanitizers' reports; a unity build here
  # too.
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_SANITIZE=ON \
        "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1" -DCMAKE_UNITY_BUILD=ON \
        -DTVL_BUILD_BENCH=OFF -DTVL_BUILD_APP=OFF
  cmake --build build-sanitize -j "$jobs" --target sanitized_tests
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L sanitize
fi
