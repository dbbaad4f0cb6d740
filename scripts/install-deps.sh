#!/usr/bin/env bash
# The one place that installs what Tolvane needs to build, test and run on
# Debian 12. Idempotent: packages already present are left alone, and the
# package lists are refreshed at most once per run.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates ccache
  # the linker the build uses when present (CMakeLists.txt, TVL_LLD)
  lld
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libFuzzer's runtime for the archive readers' fuzz targets (sanitizer build)
  libclang-rt-14-dev
  # archive fixtures are made by the real tools (Info-ZIP zip, zstd)
  zip zstd
  # yardstick of the event-stream decoder benchmark (bench/agent/sse_bench.cpp)
  jq
  # anchor of the loopback stream benchmarks (curl -N)
  curl
  # core libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libboost-dev libboost-system-dev libpugixml-dev libre2-dev libpcre2-dev
  libspdlog-dev libfmt-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
  # Unicode properties and case mapping (src/base/unicode)
  libicu-dev
  # window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  # browser tests of the pages drive the real window through WebDriver
  webkit2gtk-driver
  # archive program shipped beside the executable
  7zip
  # headless display and session bus for running the window without a desktop
  xvfb xauth dbus dbus-x11
  # screenshots of the window (README)
  imagemagick x11-apps
  # a font with Chinese, Japanese and Korean glyphs, so the pages in those
  # locales (and their screenshots) show text rather than empty boxes
  fonts-noto-cjk
  # loopback peers used by tests (HTTP server, MCP SDK)
  python3
  # the browser the web search script drives (and its end-to-end test)
  chromium
)

# Node.js: some machines carry a vendor build that bundles npm and conflicts
# with Debian's npm package; take Debian's only where no node/npm exists.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: everything is installed"
fi

# Node packages, each folder pinned by its own lock file: scripts/npm holds
# the MCP SDK that the tests start as a real MCP peer and playwright-core for
# the browser runtime the build bundles; web/ holds what builds and tests the
# window's pages (Vue, Vite, vue-tsc, Vitest, the WebDriver client). Each is
# installed again only when its lock file changed. The two installs wait
# mostly on the registry, so they run side by side; a failed one fails the
# script once both have ended.
ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
npm_installs=()
for NPM_DIR in "$ROOT_DIR/scripts/npm" "$ROOT_DIR/web"; do
  stamp="$NPM_DIR/node_modules/.tolvane-lock"
  if ! cmp -s "$NPM_DIR/package-lock.json" "$stamp" 2>/dev/null; then
    echo "install-deps: installing Node packages in $NPM_DIR"
    (cd "$NPM_DIR" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error &&
       cp "$NPM_DIR/package-lock.json" "$stamp") &
    npm_installs+=("$!:$NPM_DIR")
  else
    echo "install-deps: Node packages in $NPM_DIR are installed"
  fi
done
npm_failed=""
for install in "${npm_installs[@]}"; do
  wait "${install%%:*}" || npm_failed+=" ${install#*:}"
done
if [ -n "$npm_failed" ]; then
  echo "install-deps: npm ci failed in$npm_failed" >&2
  exit 1
fi
