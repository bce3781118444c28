"""docs/python-api.md against the module: every public name has an entry with the module's own
signature, every enum its members with their numbers, and the page names nothing the module lacks.

The page's shape, which this reads: a `## `vexa_device_sdk[.child]`` heading per module; under
it `### class `Name(signature)`` (or `### class `Name`` without a constructor) per class and
`### Enums` for the enum classes; entries are bullets that open with backticked names joined by
", " (`name(params)` for a function, `.name(params)` or `.name` for a class's member; an enum's
bullet `Name`: then `Member` number, ...), continued on indented lines."""
import pathlib
import re
import types

import pytest

import vexa_device_sdk as sdk

from support.reference_page import CHILDREN, PAGE, Page, _split  # noqa: F401

MODULES = {"vexa_device_sdk": sdk, **{f"vexa_device_sdk.{n}": getattr(sdk, n) for n in CHILDREN}}


def _signature(obj):
    """The signature as `inspect` shows it, without `$self`: "(a, b)"."""
    text = getattr(obj, "__text_signature__", None)
    return text and text.replace("$self, ", "").replace("$self", "")


def _is_enum(cls):
    return any(isinstance(v, cls) for v in vars(cls).values())


def _public_names(module):
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith("_")]
    return [n for n in names if not isinstance(getattr(module, n), types.ModuleType)]


def _enum_members(cls):
    return {n: int(v) for n, v in vars(cls).items() if isinstance(v, cls)}


@pytest.fixture(scope="module")
def page():
    return Page(PAGE.read_text(encoding="utf-8"))


def test_the_readme_links_the_reference():
    readme = (PAGE.parents[1] / "README.md").read_text(encoding="utf-8")
    assert "(docs/python-api.md)" in readme


@pytest.mark.parametrize("module_name", list(MODULES))
def test_every_public_name_of_a_module_has_an_entry_and_no_entry_is_extra(page, module_name):
    module = MODULES[module_name]
    public = set(_public_names(module))
    documented = set(page.names[module_name])
    assert sorted(public - documented) == [], "names without an entry"
    assert sorted(documented - public) == [], "entries for names the module does not have"


@pytest.mark.parametrize("module_name", list(MODULES))
def test_functions_and_constructors_carry_the_modules_signatures(page, module_name):
    module = MODULES[module_name]
    wrong = {}
    for name, signature in page.names[module_name].items():
        obj = getattr(module, name, None)
        if obj is None or (isinstance(obj, type) and _is_enum(obj)):
            continue  # a missing name is the test above's; enums are checked by their members
        if _signature(obj) != signature:
            wrong[name] = (signature, _signature(obj))
    assert wrong == {}, "name: (page, module)"


def _classes():
    return [(m, n) for m, module in MODULES.items() for n in _public_names(module)
            if isinstance(getattr(module, n), type)]


@pytest.mark.parametrize("module_name, class_name", _classes())
def test_every_member_of_a_class_has_an_entry_with_its_signature(page, module_name, class_name):
    cls = getattr(MODULES[module_name], class_name)
    if _is_enum(cls):
        members = page.enums.get((module_name, class_name))
        assert members == _enum_members(cls)
        extra = sorted(n for n, v in vars(cls).items() if not n.startswith("_") and not isinstance(v, cls))
        for name in extra:  # what every enum has besides its members (`int_value`)
            assert f"`.{name}`" in PAGE.read_text(encoding="utf-8"), f"{class_name}.{name} is not described"
        return
    assert (module_name, class_name) in page.classes, f"no class heading for {class_name}"
    documented = page.classes[(module_name, class_name)]
    public = {n: v for n, v in vars(cls).items() if not n.startswith("_")}
    assert sorted(set(public) - set(documented)) == [], "members without an entry"
    assert sorted(set(documented) - set(public)) == [], "entries for members the class does not have"
    wrong = {n: (s, _signature(public[n])) for n, s in documented.items()
             if callable(public[n]) and _signature(public[n]) != s}
    assert wrong == {}, "member: (page, module)"
    fields = [n for n, s in documented.items() if not callable(public[n]) and s is not None]
    assert fields == [], "a field documented as a call"


GENERATIONS = ("**both**", "**1st**", "**2nd**", "**touch**")


def test_every_hand_method_says_which_generations_it_serves(page):
    methods = [n for n in vars(sdk.orvik.PyModbusClient) if not n.startswith("_")]
    unmarked = [n for n in methods
                if not any(g in page.bodies.get(("vexa_device_sdk.orvik", "PyModbusClient", n), "")
                           for g in GENERATIONS)]
    assert unmarked == []
