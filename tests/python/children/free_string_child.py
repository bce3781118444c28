"""The process of the free_string test, run as `python -m children.free_string_child`: free_string(None),
then free_string of a 4096-byte block from malloc; prints how much less of the heap is in use after
that free than before it.

A fresh process, so that nothing else allocates between the two readings of the heap. A block above
the thread cache's sizes goes straight back to the heap, where mallinfo2 sees it. Under
AddressSanitizer (scripts/sanitize.sh) malloc is its allocator, which counts for itself."""
import ctypes

import vexa_device_sdk as sdk


class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                               "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
if hasattr(libc, "__sanitizer_get_current_allocated_bytes"):
    libc.__sanitizer_get_current_allocated_bytes.restype = ctypes.c_size_t
    in_use = libc.__sanitizer_get_current_allocated_bytes
else:
    libc.mallinfo2.restype = MallInfo2

    def in_use():
        return libc.mallinfo2().uordblks

lib = ctypes.CDLL(sdk.__file__)
lib.free_string.argtypes = [ctypes.c_void_p]
lib.free_string.restype = None
lib.free_string(None)
p = libc.malloc(4096)
ctypes.memmove(p, b"hello\0", 6)
before = in_use()
lib.free_string(p)
print(before - in_use())
