#!/usr/bin/env bash
# Runs one diagnostics fuzz target for a bounded time on a seed corpus.
# Usage: run_fuzz.sh <fuzz binary> <work dir> <seed maker> [seed maker args...]
# The seed maker is run once as `<seed maker> [args...] <corpus dir>`. A
# crash, a sanitizer report or a slow input fails the run; the reproducer is
# left in <work dir>/artifacts.
set -euo pipefail
# An UndefinedBehaviorSanitizer report ends the process without libFuzzer
# noticing unless it aborts; the abort's signal makes libFuzzer leave the
# input in the artifacts folder. These come last, so a caller's options
# cannot turn that off.
ubsan="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}abort_on_error=1:print_stacktrace=1"
target="$1"
work="$2"
shift 2
seconds="${TVL_FUZZ_SECONDS:-10}"
name="$(basename "$target")"

mkdir -p "$work/artifacts"
if [ ! -f "$work/seeds/.stamp" ]; then
  mkdir -p "$work/seeds"
  "$@" "$work/seeds" >/dev/null
  touch "$work/seeds/.stamp"
fi
mkdir -p "$work/corpus"
# Large inputs slow each run down without adding structure.
find "$work/seeds" -type f ! -name .stamp -size -64k -exec cp -n {} "$work/corpus/" \;
echo "$name: ${seconds}s on $(ls "$work/corpus" | wc -l) inputs"
if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="$ubsan" "$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=131072 \
    -artifact_prefix="$work/artifacts/$name-" -print_final_stats=1 "$work/corpus" >"$work/$name.log" 2>&1; then
  echo "$name failed; see $work/$name.log"
  tail -40 "$work/$name.log"
  exit 1
fi
