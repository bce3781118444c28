"""Builds a benchmark's native helper (a fast simulated device, one C++ file in bench/) into
build-bench/ (or $BENCH_BUILD_DIR), again only when its source is newer than the binary."""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def build_helper(name):
    """The path of the binary built from bench/<name>.cpp."""
    out = os.path.join(ROOT, os.environ.get("BENCH_BUILD_DIR", "build-bench"))
    os.makedirs(out, exist_ok=True)
    source = os.path.join(HERE, name + ".cpp")
    binary = os.path.join(out, name)
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        subprocess.run(["g++", "-std=c++20", "-O2", "-I" + HERE, source, "-o", binary], check=True)
    return binary
