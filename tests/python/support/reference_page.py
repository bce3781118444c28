"""The reference page, docs/python-api.md, read as a table of the module's public names: what the
tests that must meet every public name are driven from.

The page's shape, which this reads: a `## `vexa_device_sdk[.child]`` heading per module; under
it `### class `Name(signature)`` (or `### class `Name`` without a constructor) per class and
`### Enums` for the enum classes; entries are bullets that open with backticked names joined by
", " (`name(params)` for a function, `.name(params)` or `.name` for a class's member; an enum's
bullet `Name`: then `Member` number, ...), continued on indented lines."""
import functools
import pathlib
import re

PAGE = pathlib.Path(__file__).resolve().parents[3] / "docs" / "python-api.md"
CHILDREN = ("orvik", "tutel", "ble", "armband")
MODULES = ("vexa_device_sdk", *(f"vexa_device_sdk.{n}" for n in CHILDREN))
LEADING_NAMES = re.compile(r"`([^`]+)`(?:, `([^`]+)`)*")
NAME = re.compile(r"`([^`]+)`")
MEMBER = re.compile(r"`(\w+)` (-?\d+)")


class Page:
    """What the page documents: per module its names and, per class, its constructor's signature
    (None: no constructor), its members and their signatures, and per enum its members."""

    def __init__(self, text):
        self.names = {m: {} for m in MODULES}  # module -> name -> signature or None
        self.classes = {}  # (module, class) -> {member: signature or None}
        self.enums = {}  # (module, enum) -> {member: number}
        self.bodies = {}  # (module, class, member) -> the text of the member's entry
        module = cls = None
        in_enums = False
        for entry in self._entries(text):
            if entry.startswith("## "):
                module, cls, in_enums = entry[3:].strip("`"), None, False
                assert module in MODULES, f"a section for a module that does not exist: {module}"
            elif entry.startswith("### "):
                heading = entry[4:]
                in_enums, cls = heading == "Enums", None
                if heading.startswith("class "):
                    name, signature = _split(NAME.search(heading).group(1))
                    cls = name
                    self._add(self.names[module], name, signature)
                    self.classes[(module, cls)] = {}
            elif entry.startswith("- `") and module:
                self._bullet(module, cls, in_enums, entry[2:])

    @staticmethod
    def _entries(text):
        """Headings and bullets, each bullet joined with its indented continuation lines."""
        entries = []
        for line in text.splitlines():
            if line.startswith("  ") and entries and entries[-1].startswith("- "):
                entries[-1] += " " + line.strip()
            elif line.startswith(("#", "- ")):
                entries.append(line)
        return entries

    def _bullet(self, module, cls, in_enums, body):
        names = [n for n in LEADING_NAMES.match(body).group(0).split("`") if n.strip(", ")]
        if in_enums:
            (enum,) = names
            members = {}
            for member, number in MEMBER.findall(body[body.index(":"):]):
                assert member not in members, f"{enum}.{member} listed twice"
                members[member] = int(number)
            self._add(self.names[module], enum, None)
            self.enums[(module, enum)] = members
            return
        for text in names:
            name, signature = _split(text)
            if cls is None:
                assert not name.startswith("."), f"a member outside a class: {text}"
                self._add(self.names[module], name, signature)
            else:
                assert name.startswith("."), f"a module name inside class {cls}: {text}"
                self._add(self.classes[(module, cls)], name[1:], signature)
                self.bodies[(module, cls, name[1:])] = body

    @staticmethod
    def _add(table, name, signature):
        assert name not in table, f"{name} has two entries"
        table[name] = signature


def _split(text):
    """`name(params)` -> (name, "(params)"); a bare name -> (name, None)."""
    name, paren, rest = text.partition("(")
    return name, (paren + rest) if paren else None



@functools.cache
def page():
    return Page(PAGE.read_text(encoding="utf-8"))


def functions_and_classes():
    """(module, name, kind) of every function and class the page lists, kind "function" or
    "class"; enums are left out (their members are plain values)."""
    p = page()
    rows = []
    for module, names in p.names.items():
        enums = {e for (m, e) in p.enums if m == module}
        for name in names:
            if name in enums:
                continue
            rows.append((module, name, "class" if (module, name) in p.classes else "function"))
    return rows
