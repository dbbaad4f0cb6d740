#!/usr/bin/env bash
# Installs what is needed, builds the whole tree and runs every test; then
# rebuilds the tests of code that parses untrusted input under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

# Optimised (-O1, assertions off) but without debug information, which costs
# about 40% of the compile time, and as a unity build: the files of one
# module are compiled together, so the templates they share are instantiated
# and optimised once. Together that halves the compile time of the tests;
# speed is measured by the benchmarks (-O2, built only with
# -DTVL_BUILD_BENCH=ON), not here. ccache, when present, serves unchanged
# objects.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" \
      -DCMAKE_UNITY_BUILD=ON -DTVL_BUILD_BENCH=OFF
cmake --build build -j "$jobs"
# The window tests need a display and a session bus; the helper provides both
# when the machine has none.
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
