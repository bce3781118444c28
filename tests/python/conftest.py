"""Shared test set-up: where the built extension lives, and a helper for subprocess checks."""
import os
import subprocess
import sys
import textwrap

import pytest

# Assertions in the shared helper module report their operands as the tests' own do.
pytest.register_assert_rewrite("hand_support")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_PY = os.path.join(os.environ.get("VEXA_BUILD_DIR", os.path.join(ROOT, "build")), "python")
if BUILD_PY not in sys.path:
    sys.path.insert(0, BUILD_PY)


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter that can import the extension; returns the result."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = BUILD_PY + os.pathsep + full_env.get("PYTHONPATH", "")
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, timeout=timeout,
    )


@pytest.fixture
def python_run():
    return run_python


@pytest.fixture
def client(hand):
    """A client of the module's simulated `hand` at 115200 baud, slave 1."""
    from hand_support import client_of
    return client_of(hand)
