#!/usr/bin/env bash
# in-run ROOT: inside scripts/test.sh's run, every visible neighbour of ROOT
#   is empty; skipped (77) outside that run, or where it could not hide them.
# hides ROOT: a made-up checkout copied beside a folder and a file of its own
#   making reads them freely, and through scripts/checkout-alone.sh cannot;
#   skipped (77) where no mount namespace can be had.
set -euo pipefail
mode="$1"
root="$(cd "$2" && pwd -P)"

case "$mode" in
in-run)
  if [ "${TVL_CHECKOUT_ALONE:-}" != 1 ]; then
    echo "not inside scripts/test.sh's hidden run (TVL_CHECKOUT_ALONE=${TVL_CHECKOUT_ALONE:-unset})"
    exit 77
  fi
  parent="$(dirname "$root")"
  status=0
  for entry in "$parent"/*; do
    [ -e "$entry" ] || continue
    [ "$entry" = "$root" ] && continue
    [ -L "$entry" ] && continue
    if [ -d "$entry" ] && [ -n "$(ls -A "$entry")" ]; then
      echo "beside the checkout and visible to the tests: $entry"
      status=1
    elif [ -f "$entry" ] && [ -s "$entry" ]; then
      echo "beside the checkout and readable by the tests: $entry"
      status=1
    fi
  done
  exit "$status"
  ;;
hides)
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "no private mount namespace here"
    exit 77
  fi
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/clone/scripts" "$work/neighbour/inside"
  cp "$root/scripts/checkout-alone.sh" "$work/clone/scripts/"
  echo fixture >"$work/neighbour/inside/fixture.rar"
  echo note >"$work/notes.txt"
  read_beside='cat "$(dirname "$PWD")/neighbour/inside/fixture.rar" "$(dirname "$PWD")/notes.txt"'
  (cd "$work/clone" && bash -c "$read_beside" >/dev/null) || { echo "the neighbours are not readable to begin with"; exit 1; }
  if out="$(cd "$work/clone" && bash scripts/checkout-alone.sh bash -c "$read_beside" 2>&1)" && [ -n "$out" ]; then
    echo "a read beside the checkout passed through checkout-alone.sh: $out"
    exit 1
  fi
  # What the checkout itself holds stays readable and writable.
  (cd "$work/clone" && bash scripts/checkout-alone.sh bash -c 'echo x >inside.txt && cat scripts/checkout-alone.sh >/dev/null') \
    || { echo "the checkout itself is not usable inside"; exit 1; }
  [ -s "$work/neighbour/inside/fixture.rar" ] || { echo "the neighbour was changed"; exit 1; }
  echo "a neighbour's file is hidden: $out"
  ;;
*)
  echo "usage: check_alone.sh in-run|hides ROOT" >&2
  exit 2
  ;;
esac
