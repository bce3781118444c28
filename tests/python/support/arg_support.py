"""Objects that stand in for arguments of a particular kind in the conversion tests."""


class Index:
    """An object that is usable as an integer, and nothing else."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v
