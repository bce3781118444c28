#!/usr/bin/env bash
# Sets up, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PYTHONPATH="$PWD/${BUILD_DIR:-build}/python" exec /usr/bin/python3 examples/demo.py "$@"
