"""docs/python-api.md against the module: every public name has an entry with the module's own
signature, every enum its members with their numbers, and the page names nothing the module lacks.

The page's shape, which this reads: a `## `vexa_device_sdk[.child]`` heading per module; under
it `### class `Name(signature)`` (or `### class `Name`` without a constructor) per class and
`### Enums` for the enum classes; entries are bullets that open with backticked names joined by
", " (`name(params)` for a function, `.name(params)` or `.name` for a class's member; an enum's
bullet `Name`: then `Member` number, ...), continued on indented lines."""
import logging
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


def _enum_classes():
    return [(m, n) for m, n in _classes() if _is_enum(getattr(MODULES[m], n))]


def _named(text):
    """The backticked names of a list such as "`A`, `B` and `C`"."""
    return set(re.findall(r"`(\w+)`", text))


def test_int_value_is_on_the_members_of_every_enum_class_the_page_says_and_only_there():
    text = " ".join(PAGE.read_text(encoding="utf-8").split())
    found = re.search(r"The members of every enum class but (.+?) also have `\.int_value`", text)
    assert found, "the page no longer says which enum classes have `.int_value`"
    without = _named(found.group(1))
    classes = _enum_classes()
    assert without <= {n for _, n in classes}, "the page names an enum class the module lacks"
    wrong = {}
    for module_name, class_name in classes:
        for member_name, member in vars(getattr(MODULES[module_name], class_name)).items():
            if not isinstance(member, getattr(MODULES[module_name], class_name)):
                continue
            has = hasattr(member, "int_value")
            if has != (class_name not in without) or (has and member.int_value != int(member)):
                wrong[f"{class_name}.{member_name}"] = getattr(member, "int_value", "no int_value")
    assert wrong == {}


GENERATION_MARK = re.compile(r"\*\*(both|1st|2nd|touch)\*\*")
FW = sdk.orvik.OrvikFirmwareType
MODBUS_TYPES = (FW.V1Standard, FW.V1Touch, FW.V2Standard)


def _types(names):
    return frozenset(getattr(FW, n).int_value for n in names)


def _marks_of_served():
    """The mark a method earns from the Modbus firmware types that it serves (it asks the hand
    rather than breaking down on the firmware check or giving the "deprecated" default), as the
    page's legend of the marks says."""
    text = " ".join(PAGE.read_text(encoding="utf-8").split())
    legend = dict(re.findall(r"\*\*(both|1st|2nd|touch)\*\* \(([^)]*)\)", text))
    assert sorted(legend) == ["1st", "2nd", "both", "touch"], "the page's legend of the marks"
    return {_types(_named(types.split(";")[0])): mark for mark, types in legend.items()}
# A value for each parameter name of the hand methods, so that a method added later is called
# without an entry of its own; one that meets a new name fails here, naming it.
_o = sdk.orvik
ARGUMENTS = {
    "finger_id": _o.FingerId.Index, "position": 10, "positions": [10] * 6, "speed": 10,
    "speeds": [10] * 6, "current": 10, "currents": [10] * 6, "pwm": 10, "pwms": [10] * 6,
    "milliseconds": 100, "durations": [100] * 6, "lock_current": 10, "mode": _o.FingerUnitMode.Normalized,
    "baudrate": _o.Baudrate.Baud115200, "new_id": 1, "enabled": True, "force_level": _o.ForceLevel.Normal,
    "level": _o.ForceLevel.Normal, "led_info": _o.LedInfo(_o.LedColor.R, _o.LedMode.Keep),
    "turbo_config": _o.TurboConfig(1, 1), "bits": 1, "action_id": _o.ActionSequenceId.CustomGesture1,
    "sequences": [[0] * 20], "key": "k", "sn": "s", "sku_type": _o.SkuType.MediumRight,
    "dfu_file_path": "/nonexistent/image.bin", "wait_secs": 0,
    "dfu_state_cb": lambda *a: None, "dfu_progress_cb": lambda *a: None,
}


def _hand_methods():
    return sorted(n for n in vars(sdk.orvik.PyModbusClient) if not n.startswith("_"))


def _arguments(method):
    names = [p.strip() for p in _signature(getattr(sdk.orvik.PyModbusClient, method)).strip("()").split(",")]
    assert names[0] == "slave_id", method
    missing = [n for n in names[1:] if n not in ARGUMENTS]
    assert missing == [], f"{method}: no test value for {missing}"
    return [1] + [ARGUMENTS[n] for n in names[1:]]


async def _what_each_method_does(fw_type):
    """method -> "served", "refused" (the firmware check broke it down, nothing sent) or
    "default" (the WARN "...: deprecated for current firmware", nothing sent), under `fw_type`."""
    from support.hand_support import SimHand, client_of, firmware, generation_of, is_breakdown
    from support.log_support import Records

    records = Records(fields=("levelno", "message"))
    logger = logging.getLogger("vexa_device_sdk")
    logger.addHandler(records)
    outcome = {}
    try:
        with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
            client = client_of(hand)
            for method in _hand_methods():
                records.clear()
                hand.requests.clear()
                try:
                    await getattr(client, method)(*_arguments(method))
                except Exception as e:  # noqa: BLE001 - the hand's own failures still count as served
                    if is_breakdown(e) and "assertion failed: Self::is_modbus" in str(e):
                        assert hand.requests == [], method
                        outcome[method] = "refused"
                        continue
                deprecated = [m for lvl, m in records.list()
                              if lvl == logging.WARNING and "deprecated for current firmware" in m]
                if deprecated:
                    assert hand.requests == [], method
                    outcome[method] = "default"
                else:
                    outcome[method] = "served"
    finally:
        logger.removeHandler(records)
    return outcome


_DOINGS = {}


async def _doings():
    """firmware type's number -> what each method does under it; found once for the module's tests."""
    if not _DOINGS:
        _DOINGS.update({fw.int_value: await _what_each_method_does(fw) for fw in MODBUS_TYPES})
    return _DOINGS


async def test_each_hand_methods_generation_mark_is_what_it_does_under_each_firmware_type(page):
    doings = await _doings()
    mark_of_served = _marks_of_served()
    wrong = {}
    for method in _hand_methods():
        body = page.bodies.get(("vexa_device_sdk.orvik", "PyModbusClient", method), "")
        marks = set(GENERATION_MARK.findall(body))
        served = frozenset(fw for fw, doing in doings.items() if doing[method] == "served")
        earned = mark_of_served.get(served, f"served by firmware types {sorted(served)}")
        if marks != {earned}:
            wrong[method] = (sorted(marks), earned)
        # A method that gives a default where it does not serve says so at its entry.
        if any(doing[method] == "default" for doing in doings.values()) and \
                "deprecated for current firmware" not in body:
            wrong[method] = "gives the deprecated default without saying so"
    assert wrong == {}, "method: (page's marks, what it does)"


async def test_the_readmes_generation_table_lists_the_methods_that_break_down_on_the_other_generation():
    """Each row: the firmware types of a generation, and every method that those types serve and
    every other Modbus type refuses at the firmware check."""
    doings = await _doings()
    readme = (PAGE.parents[1] / "README.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| (?:first|second) generation ([^|]*)\| ([^|]*)\|$", readme, re.M)
    assert len(rows) == 2, "the README's table of the generations"
    for types, listed in rows:
        only = _types(_named(types))
        runs_only_there = {m for m in _hand_methods()
                           if all((doings[fw][m] == "served") == (fw in only) for fw in doings)
                           and all(doings[fw][m] in ("served", "refused") for fw in doings)}
        assert sorted(_named(listed)) == sorted(runs_only_there), types


def _loggers_listed():
    readme = (PAGE.parents[1] / "README.md").read_text(encoding="utf-8")
    logging_section = readme.split("\n### Logging\n", 1)[1].split("\n## ", 1)[0].split("\n### ", 1)[0]
    return set(re.findall(r"`(vexa_device_sdk\.[a-z_.]+)`", logging_section))


def _log_targets():
    header = PAGE.parents[1] / "src" / "utils" / "log_targets.hpp"
    targets = {t.replace("::", ".") for t in re.findall(r'= "(vexa_device_sdk::[a-z_:]+)";', header.read_text())}
    assert len(targets) > 20  # the header was read
    return targets


def test_the_logger_names_listed_are_sources_the_sdk_logs_under():
    assert sorted(_loggers_listed() - _log_targets()) == [], "names listed that no record carries"


def test_the_loggers_listed_are_those_whose_records_the_tests_hear():
    """The README's Logging lists the loggers a program can filter on: every logger whose records
    this run's tests heard through the module, and none that they never heard. Run last (see
    conftest.py), when the run holds every test file."""
    from support.log_support import HEARD
    if not HEARD.whole_run:
        pytest.skip("judges the records of a run of every test file")
    failure = loggers_heard_verdict(HEARD.all_names())
    assert failure is None, failure


def loggers_heard_verdict(heard):
    """What is wrong with the README's list of loggers, given the loggers whose records a run of
    every test file heard; None when nothing is. A run spread over processes judges the union of
    what they heard with this (conftest.py)."""
    listed, heard = _loggers_listed(), set(heard) & _log_targets()
    never_heard, not_listed = sorted(listed - heard), sorted(heard - listed)
    if never_heard:
        return f"loggers listed that the tests never heard a record of: {never_heard}"
    if not_listed:
        return f"loggers heard that the README does not list: {not_listed}"
    return None
