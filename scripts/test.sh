#!/usr/bin/env bash
# Installs what is needed, builds the whole tree and runs every test; then
# rebuilds the tests of code that parses untrusted input, and the modules
# they check, under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# them again.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything after the install runs as if the checkout were alone in its
# parent folder (scripts/checkout-alone.sh): a user's clone has nothing beside
# it, so a test or build step that reads beside the checkout must fail here
# too, not only there.
if [ -z "${TVL_CHECKOUT_ALONE:-}" ]; then
  bash scripts/install-deps.sh
  exec bash scripts/checkout-alone.sh bash scripts/test.sh "$@"
fi
jobs="$(nproc)"

# The configuration the run command builds (scripts/configure.sh), so the
# executable the window test starts is build/tolvane exactly as
# scripts/run-app.sh starts it. ccache, when present, serves unchanged
# objects.
bash scripts/configure.sh
cmake --build build -j "$jobs"

sanitize=""
if [ "${TVL_SKIP_SANITIZE:-}" = "" ]; then
  sanitize=1
  # Line tables are enough for the sanitizers' reports; a unity build here
  # too. The modules the sanitized tests link directly are compiled again
  # with the sanitizers, but for those they name as fixtures; the others are
  # linked from the main build just made (tvl_link_prebuilt_modules).
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_SANITIZE=ON \
        "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1" -DCMAKE_UNITY_BUILD=ON \
        -DTVL_BUILD_BENCH=OFF -DTVL_BUILD_APP=OFF "-DTVL_SANITIZE_PREBUILT=$PWD/build"
  # The sanitizer build runs beside the tests below, at the lowest priority:
  # the tests spend much of their time waiting on windows, peers and the
  # disk, and the build takes only the cores they leave idle, so a two-core
  # machine finishes both in far less than one after the other.
  # setsid gives the build a session of its own, and where the kernel groups
  # processes by session for scheduling (autogroup), a nice value counts only
  # within its group: the two groups would share the cores evenly and the
  # tests would wait on the compilers. The group's own nice value, where the
  # kernel has one, puts the whole session behind the tests.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
                  exec nice -n 19 "$@"' sanitize-build \
    cmake --build build-sanitize -j "$jobs" --target sanitized_tests \
    >build-sanitize/build.log 2>&1 &
  sanitize_build=$!
  # Its own process group, so that a failing test run ends the compilers too.
  trap 'kill -- "-$sanitize_build" 2>/dev/null || true' EXIT
fi

# The window tests need a display and a session bus; the helper provides both
# when the machine has none. One of them starts build/tolvane and waits for
# its page's first IPC answer.
scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs"

if [ -n "$sanitize" ]; then
  if ! wait "$sanitize_build"; then
    tail -n 200 build-sanitize/build.log
    echo "test.sh: the sanitizer build failed (build-sanitize/build.log)" >&2
    exit 1
  fi
  trap - EXIT
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L sanitize
fi
