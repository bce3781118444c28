"""Programs that a test starts as a process of its own, `python -m children.<name> ...`, because
what it looks at needs a fresh interpreter: records from before the module's import, state that
nothing has touched yet, a setting read once per process, an exit with work in flight. Each
prints what its test checks; none holds tests."""
