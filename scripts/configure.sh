#!/usr/bin/env bash
# Configures build/ the one way that both scripts/run-app.sh and
# scripts/test.sh build it, so the tree the tests check is the tree the run
# command starts, and running one after the other rebuilds nothing. Extra
# arguments go to cmake (-DTVL_BUILD_BENCH=ON, for example).
#
# -O2 without debug information, as a release package is built: what users
# run is what CI tests. -O2 compiles a module 10-40% slower than -O1, and
# test files (two thirds of the compile time) stay at -O0, so the whole run
# grows by under a tenth; -O3 would cost more again for a program that
# mostly waits on files and the network. A unity build (a module's files compiled together) halves the
# compile time; whether each file compiles on its own includes is checked by
# a build with -DCMAKE_UNITY_BUILD=OFF -DTVL_PCH=OFF (README's "Working on
# it"). Test files are compiled at -O0 (cmake/TolvaneModules.cmake says why);
# benchmarks are built only when asked for (-DTVL_BUILD_BENCH=ON). The
# browser tests need `tolvane-automation`, the test copy of the window that
# accepts WebDriver (-DTVL_WINDOW_AUTOMATION=ON); `tolvane` itself, which
# the run command starts, never does.
set -euo pipefail
cd "$(dirname "$0")/.."
exec cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON -DTVL_PCH=ON -DTVL_BUILD_BENCH=OFF -DTVL_BUILD_TESTS=ON -DTVL_BUILD_APP=ON \
  -DTVL_SANITIZE=OFF -DTVL_WINDOW_AUTOMATION=ON "$@"
