#!/usr/bin/env bash
# Runs the RAR header fuzz target for a bounded time on the real RAR
# fixtures. Usage: run_fuzz.sh <fuzz_archive_rar binary> <work dir> [seconds]
# A crash, a sanitizer report or a slow input fails the run; the reproducer
# is left in <work dir>/artifacts.
set -euo pipefail
# An UndefinedBehaviorSanitizer report ends the process without libFuzzer
# noticing unless it aborts; the abort's signal makes libFuzzer leave the
# input in the artifacts folder. These come last, so a caller's options
# cannot turn that off.
ubsan="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}abort_on_error=1:print_stacktrace=1"
target="$1"
work="$2"
seconds="${3:-${TVL_FUZZ_SECONDS:-10}}"
here="$(cd "$(dirname "$0")" && pwd)"

mkdir -p "$work/corpus" "$work/artifacts"
cp -n "$here"/../fixtures/*.rar "$work/corpus/"
echo "fuzz_archive_rar: ${seconds}s on $(ls "$work/corpus" | wc -l) inputs"
if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="$ubsan" "$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
    -artifact_prefix="$work/artifacts/rar-" -print_final_stats=1 "$work/corpus" >"$work/rar.log" 2>&1; then
  echo "fuzz_archive_rar failed; see $work/rar.log"
  tail -40 "$work/rar.log"
  exit 1
fi
