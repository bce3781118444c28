#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ unit tests under ctest, then the Python tests.
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD_TYPE="${BUILD_TYPE:-Release}" scripts/setup.sh || exit 1
build_dir="${BUILD_DIR:-build}"

status=0
(cd "$build_dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300) || status=1
VEXA_BUILD_DIR="$PWD/$build_dir" /usr/bin/python3 -m pytest -q tests/python || status=1
exit $status
