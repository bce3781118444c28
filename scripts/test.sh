#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ unit tests under ctest, then the Python tests.
set -uo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
BUILD_TYPE="${BUILD_TYPE:-Release}" scripts/setup.sh || exit 1
echo "== build: $((SECONDS - start)) s"
build_dir="${BUILD_DIR:-build}"

# The Python tests run in as many processes as this process may use cores (nproc counts those
# that taskset left it), PYTEST_JOBS to choose; each test's bus, ports, children and files are
# its own, so the processes share nothing but the machine. A file's tests stay in one process:
# the rows of a table share the child, the simulated hands and the generated code that the file
# made once for them.
jobs="${PYTEST_JOBS:-$(nproc)}"
status=0
start=$SECONDS
(cd "$build_dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300) || status=1
echo "== C++ tests: $((SECONDS - start)) s"
start=$SECONDS
VEXA_BUILD_DIR="$PWD/$build_dir" /usr/bin/python3 -m pytest -q -n "$jobs" --dist loadfile tests/python || status=1
echo "== Python tests: $((SECONDS - start)) s"
exit $status
