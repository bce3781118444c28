"""The process of the test whose slot's previous object sets the slot again from its finalizer,
run as `python -m children.finalizer_child <setter>`: prints what the finalizer recorded (["del"] once it
has run, and the setter did not deadlock on its own slot)."""
import sys

import vexa_device_sdk as sdk

setter = getattr(sdk, sys.argv[1])
seen = []


class Reenter:
    def __call__(self, *a):
        pass

    def __del__(self):
        setter(print)
        seen.append("del")


setter(Reenter())
setter(None)
print(seen)
