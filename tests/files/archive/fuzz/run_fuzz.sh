#!/usr/bin/env bash
# Runs each archive fuzz target for a bounded time on a seed corpus made from
# the test fixtures. Usage: run_fuzz.sh <dir with fuzz_archive_*> <work dir> [seconds per target]
# A crash, a sanitizer report or a timeout of one input fails the run; the
# reproducer is left in <work dir>/artifacts.
set -euo pipefail
# An UndefinedBehaviorSanitizer report ends the process without libFuzzer
# noticing unless it aborts; the abort's signal makes libFuzzer leave the
# input in the artifacts folder. These come last, so a caller's options
# cannot turn that off.
ubsan="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}abort_on_error=1:print_stacktrace=1"
bin="$1"
work="$2"
seconds="${3:-${TVL_FUZZ_SECONDS:-10}}"
here="$(cd "$(dirname "$0")" && pwd)"

mkdir -p "$work"
generator="$here/../fixtures/make_fixtures.py"
if [ ! -f "$work/fixtures/.stamp" ] || [ "$generator" -nt "$work/fixtures/.stamp" ]; then
  python3 "$generator" "$work/fixtures" >/dev/null
  touch "$work/fixtures/.stamp"
fi
mkdir -p "$work/artifacts"
status=0
for format in zip 7z tar; do
  corpus="$work/corpus-$format"
  mkdir -p "$corpus"
  case "$format" in
    zip) pattern='*.zip' ;;
    7z) pattern='*.7z' ;;
    tar) pattern='*.tar*' ;;
  esac
  # Seeds: the small seed archives and every crafted fixture below 64 KiB
  # (large inputs slow each run down without adding structure).
  find "$work/fixtures/seeds" "$work/fixtures/good" "$work/fixtures/bad" -name "$pattern" -size -64k \
    -exec cp -n {} "$corpus/" \;
  echo "fuzz_archive_$format: ${seconds}s on $(ls "$corpus" | wc -l) inputs"
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="$ubsan" "$bin/fuzz_archive_$format" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
      -artifact_prefix="$work/artifacts/$format-" -print_final_stats=1 "$corpus" >"$work/$format.log" 2>&1; then
    echo "fuzz_archive_$format failed; see $work/$format.log"
    tail -40 "$work/$format.log"
    status=1
  fi
done
exit "$status"
