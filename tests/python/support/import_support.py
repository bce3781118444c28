"""Imports of modules a test generates into a directory of its own (protoc output)."""
import importlib
import sys


def import_from(directory, *names):
    """The modules `names` from `directory`, leaving the import path as it was."""
    sys.path.insert(0, str(directory))
    try:
        importlib.invalidate_caches()
        return [importlib.import_module(name) for name in names]
    finally:
        sys.path.remove(str(directory))
