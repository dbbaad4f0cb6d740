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
  # The sanitizer build writes some five gigabytes (objects, the compilers'
  # temporary files, executables) while the tests below run, and a sync of
  # the file engine waits for all the dirty pages of its filesystem: beside a
  # steady writer the command tests took a quarter longer. Unless
  # the checkout has a build-sanitize folder of its own (an incremental
  # build, README's "Working on it"), the build goes into a private folder of
  # the memory filesystem when there is room, and is removed once its tests
  # pass; a failure leaves it in place, its fuzz reproducers with it.
  sdir=build-sanitize
  in_memory=""
  shm_free=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
  mem_free=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)
  if [ ! -e build-sanitize ] && [ "${shm_free:-0}" -ge $((8 << 20)) ] && [ "${mem_free:-0}" -ge $((12 << 20)) ]; then
    if in_memory=$(mktemp -d /dev/shm/tolvane-sanitize.XXXXXXXX 2>/dev/null); then
      sdir="$in_memory"
      mkdir "$sdir/tmp"
    else
      in_memory=""
    fi
  fi
  # Line tables are enough for the sanitizers' reports; a unity build here
  # too. The modules the sanitized tests link directly are compiled again
  # with the sanitizers, but for those they name as fixtures; the others are
  # linked from the main build just made (tvl_link_prebuilt_modules).
  sanitize_configure=(cmake -S . -B "$sdir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_SANITIZE=ON
        "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1" -DCMAKE_UNITY_BUILD=ON
        -DTVL_BUILD_BENCH=OFF -DTVL_BUILD_APP=OFF "-DTVL_SANITIZE_PREBUILT=$PWD/build")
  # The sanitizer build runs beside the tests below and takes only the CPU
  # time they leave idle: the tests spend much of theirs waiting on windows,
  # peers and the disk, so a two-core machine finishes both in far less than
  # one after the other. Its compilers run under the idle scheduling policy,
  # in the tests' own session: a test woken from a wait then takes the core
  # at once. A build in a session of its own (setsid), even at nice 19, was
  # scheduled as a group beside the tests' and held every woken test until
  # its time slice ended, which made the tests up to six times slower. Job
  # control gives it a process group of its own, so that a failing test run
  # can end the compilers.
  idle=(nice -n 19)
  if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0 "${idle[@]}"); fi
  build_env=()
  [ -z "$in_memory" ] || build_env=(env "TMPDIR=$sdir/tmp")
  # Its configure step, some seconds of one core, runs there too rather
  # than before the tests start.
  mkdir -p "$sdir"
  set -m
  "${build_env[@]}" "${idle[@]}" bash -c 'dir=$1 jobs=$2; shift 2; "$@" && cmake --build "$dir" -j "$jobs" --target sanitized_tests' \
    sanitize "$sdir" "$jobs" "${sanitize_configure[@]}" >"$sdir/build.log" 2>&1 &
  sanitize_build=$!
  set +m
  trap 'kill -- "-$sanitize_build" 2>/dev/null || true' EXIT
fi

# The window tests need a display and a session bus; the helper provides both
# when the machine has none. One of them starts build/tolvane and waits for
# its page's first IPC answer.
scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs"

if [ -n "$sanitize" ]; then
  if ! wait "$sanitize_build"; then
    tail -n 200 "$sdir/build.log"
    echo "test.sh: the sanitizer build failed ($sdir/build.log)" >&2
    exit 1
  fi
  trap - EXIT
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$sdir" --output-on-failure -j "$jobs" -L sanitize || {
      [ -n "$in_memory" ] && echo "test.sh: the sanitizer build and its tests' output stay in $sdir (in memory: remove it when done)" >&2
      exit 1
    }
  [ -z "$in_memory" ] || rm -rf "$in_memory"
fi
