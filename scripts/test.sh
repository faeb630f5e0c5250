#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with CTest (its summary closes the output).
# BUILD_DIR and CMAKE_ARGS choose another build (CI uses them for the sanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/install-deps.sh
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 ${CTEST_ARGS:-}
