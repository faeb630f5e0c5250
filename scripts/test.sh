#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with CTest (its summary closes the output).
# BUILD_DIR and CMAKE_ARGS choose another build (CI uses them for the sanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# ccache (when installed) keys on paths relative to the checkout, so any clone reuses earlier compiles.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1

bash scripts/install-deps.sh
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 ${CTEST_ARGS:-}
