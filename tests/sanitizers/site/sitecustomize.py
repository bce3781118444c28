"""Loaded by every interpreter of the ASan+UBSan Python stage (scripts/sanitize.sh puts this folder
on PYTHONPATH, and the tests hand their path on to the processes they start): sends UBSan's
reports to the log_path that UBSAN_OPTIONS names.

UBSan's runtime sets its own report file from that option through __sanitizer_set_report_path,
and that call binds to the ASan runtime preloaded before it, whose function of that name sets
ASan's report file instead: UBSan's reports go to standard error, which a test captures for its
children and drops when it passes. This sets UBSan's own report file by the function looked up in
its own library, the one VEXA_UBSAN_RUNTIME names."""
import ctypes
import os


def _log_path():
    for option in os.environ.get("UBSAN_OPTIONS", "").split(":"):
        name, _, value = option.partition("=")
        if name == "log_path" and value:
            return value
    return None


_path = _log_path()
_runtime = os.environ.get("VEXA_UBSAN_RUNTIME")
if _path and _runtime:
    ctypes.CDLL(_runtime).__sanitizer_set_report_path(_path.encode())
