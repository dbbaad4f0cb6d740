#!/usr/bin/env bash
# Runs a command as if the checkout were alone in its parent folder: in a
# private mount namespace, every other entry there is hidden behind an empty,
# read-only folder (a file behind an empty file). A user's own clone has
# nothing beside it, so a test, script or build step that reads a path beside
# the checkout fails here as it would there, instead of passing on a machine
# that happens to hold that path.
#
# Hidden entries (".name") are left visible: a checkout in a home folder or
# in /tmp shares its parent with the caches and sockets the tools use, and no
# project file is ever kept under such a name. Symbolic links are left too: a
# mount over one would land on whatever it points at.
#
# Only root gets a mount namespace here (a user namespace would make every
# test run as its root, which changes what permission checks see). Without
# root or unshare, or with the checkout directly under "/", the command runs
# as it is, with a note on standard error.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
parent="$(dirname "$root")"

if [ "${TVL_CHECKOUT_ALONE:-}" = "inside" ]; then
  for entry in "$parent"/*; do
    [ -e "$entry" ] || continue
    [ "$entry" = "$root" ] && continue
    [ -L "$entry" ] && continue
    if [ -d "$entry" ]; then
      mount -t tmpfs -o ro,size=4k,mode=0555 tolvane-hidden "$entry"
    else
      mount --bind -o ro /dev/null "$entry"
    fi
  done
  export TVL_CHECKOUT_ALONE=1
  exec "$@"
fi

# TVL_CHECKOUT_ALONE=0 says the neighbours could not be hidden.
if [ "$parent" = "/" ]; then
  echo "checkout-alone: the checkout is directly under /; running without hiding its neighbours" >&2
  TVL_CHECKOUT_ALONE=0 exec "$@"
fi

run_inside=(env TVL_CHECKOUT_ALONE=inside bash "$root/scripts/checkout-alone.sh" "$@")
if command -v unshare >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private "${run_inside[@]}"
  fi
fi
echo "checkout-alone: no private mount namespace here; running without hiding the checkout's neighbours" >&2
TVL_CHECKOUT_ALONE=0 exec "$@"
