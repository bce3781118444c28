#!/usr/bin/env bash
# Sets up, builds the extension (nothing else: the demo runs no test code), and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo
PYTHONPATH="$PWD/${BUILD_DIR:-build}/python" exec /usr/bin/python3 examples/demo.py "$@"
