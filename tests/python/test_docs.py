"""The pages a newcomer reads hold as written: every Python example of README.md and
docs/python-api.md runs, and every row of the README's table of failures happens as it says.

An example is a ```python block; the comment on the line above it says how it runs:
`<!-- example: hand kit -->` runs it as a program of its own against the simulated devices it
names (see DEVICES), `<!-- example -->` with none, and `<!-- not a program -->` marks a piece of
one, which is only compiled. A program's mark ends with what a run that went as the page says
prints, `<!-- example: ble; prints: ^connected$ -->`: a pattern that one line of its output
matches, and only that way (a program that prints its failure branch fails the test). An example takes its ports from VEXA_HAND_PORT and VEXA_KIT_PORT and
its image from VEXA_FIRMWARE, which the devices set. The failures table is read from the README
itself: each row's first cell is the text, and FAILURES says how to make it happen."""
import contextlib
import pathlib
import re
import textwrap
import threading

import pytest

from sim_dfu_hand import DfuSimHand
from sim_hand import SimHand
from sim_kit import SimKit
from support.wait_support import WAIT

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", ROOT / "docs" / "python-api.md"]
FENCE = re.compile(r"^```\s*(?:python3?|py)\s*$")  # the fences a page may open a Python block with
MARK = re.compile(r"^<!-- (?:example(?::(?P<devices>[\w ]*))?(?:; prints: (?P<prints>.+?))?"
                  r"|(?P<fragment>not a program)) -->$")


def python_blocks():
    """(page, line, devices or None for a piece of a program, code, what its output shows) of every
    Python block; a block without a mark has devices "unmarked"."""
    found = []
    for page in PAGES:
        lines = page.read_text(encoding="utf-8").splitlines()
        i = 0
        while i < len(lines):
            if not FENCE.match(lines[i].strip()):
                i += 1
                continue
            end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
            mark = MARK.match(lines[i - 1].strip()) if i else None
            prints = mark["prints"] if mark else None
            if mark is None:
                devices = "unmarked"
            elif mark["fragment"]:
                devices = None
            else:
                devices = tuple((mark["devices"] or "").split())
            code = textwrap.dedent("\n".join(lines[i + 1:end]) + "\n")  # a block in a list item is indented
            found.append((page.relative_to(ROOT).as_posix(), i + 1, devices, code, prints))
            i = end + 1
    return found


BLOCKS = python_blocks()


# ---- the simulated devices an example or a failure runs against ------------------------------------

@contextlib.contextmanager
def hand_device(env, checks, request):
    with SimHand(generation="v2", slave_id=1) as hand:
        env["VEXA_HAND_PORT"] = hand.port
        checks.append(("the hand was asked", lambda: bool(hand.requests)))
        yield


@contextlib.contextmanager
def kit_device(env, checks, request):
    with SimKit(interval=0.02) as kit:
        env["VEXA_KIT_PORT"] = kit.port
        checks.append(("the kit was asked", lambda: bool(kit.requests)))
        yield


@contextlib.contextmanager
def upgrade_device(env, checks, request):
    image = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(3000))
    path = request.getfixturevalue("tmp_path") / "firmware.bin"
    path.write_bytes(image)
    with DfuSimHand(generation="v2") as hand:
        env["VEXA_HAND_PORT"], env["VEXA_FIRMWARE"] = hand.port, str(path)
        checks.append(("the hand received the image", lambda: bytes(hand.image) == image))
        yield


PERIPHERAL = "AA:BB:CC:DD:EE:01"


@contextlib.contextmanager
def ble_device(env, checks, request):
    """A mock BlueZ on the tests' private system bus, with an adapter; its one peripheral, which
    advertises manufacturer data, comes in reach once a scan runs, as a real one is found."""
    from support.ble_support import Bluez
    bus = request.getfixturevalue("system_bus")
    bluez = Bluez(bus.address)
    stop = threading.Event()
    added = []

    def come_in_reach():
        while not stop.wait(0.02):
            if bluez.discovering("/org/bluez/hci0"):
                added.append(bluez.add_peripheral(PERIPHERAL, manufacturer={0x5A57: [87, 1]}))
                return

    try:
        bluez.add_adapter()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        thread = threading.Thread(target=come_in_reach)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()
        connected = bool(added) and bool(bluez.calls(added[0]["device"], "Connect"))
        checks.append(("the peripheral was connected", lambda: connected))
    finally:
        bluez.stop()


DEVICES = {"hand": hand_device, "kit": kit_device, "upgrade": upgrade_device, "ble": ble_device}


@contextlib.contextmanager
def devices(names, request):
    """The environment of a program run against the devices `names`, and the checks that it used
    them, to be judged once the devices have stopped."""
    env, checks = {"NO_COLOR": "1"}, []
    with contextlib.ExitStack() as stack:
        for name in names:
            stack.enter_context(DEVICES[name](env, checks, request))
        yield env, checks


# ---- the examples ---------------------------------------------------------------------------------

def test_the_pages_hold_examples_and_each_says_how_it_runs():
    assert len(BLOCKS) >= 6, "no Python blocks found: has the pages' fence changed?"
    unmarked = [f"{page}:{line}" for page, line, devices, *_ in BLOCKS if devices == "unmarked"]
    assert unmarked == [], "blocks without an <!-- example: ... --> or <!-- not a program --> line above"
    unknown = {d for _, _, devices, *_ in BLOCKS if isinstance(devices, tuple) for d in devices} - set(DEVICES)
    assert unknown == set(), "devices no fixture provides"
    unsaid = [f"{page}:{line}" for page, line, devices, _, prints in BLOCKS if isinstance(devices, tuple) and not prints]
    assert unsaid == [], "programs whose mark does not say what a run as the page says prints"


@pytest.mark.parametrize("block", [b for b in BLOCKS if b[2] != "unmarked"],
                         ids=[f"{page}:{line}" for page, line, devices, *_ in BLOCKS if devices != "unmarked"])
def test_example_runs_as_written(block, request, python_run):
    page, line, names, code, prints = block
    if names is None:
        compile(code, f"{page}:{line}", "exec")  # a piece of a program: it must at least be Python
        return
    with devices(names, request) as (env, checks):
        result = python_run(code, env=env, timeout=WAIT * 2)
    assert result.returncode == 0, f"{page}:{line} failed:\n{result.stdout}\n{result.stderr}"
    assert "Traceback" not in result.stderr, result.stderr
    # What the program itself says of its run: the success its page shows, not a failure branch.
    assert re.search(prints, result.stdout, re.M), f"{page}:{line} printed no line like {prints!r}:\n{result.stdout}"
    for what, held in checks:
        assert held(), f"{page}:{line}: {what}\n{result.stdout}"


# ---- the failures table ---------------------------------------------------------------------------

def failure_rows():
    readme = PAGES[0].read_text(encoding="utf-8")
    section = readme.split("\n## When a call fails\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([^`]+)` \|", section, re.M)


# How each row's failure is made: (devices, the body of `case`, a coroutine function unless it
# starts with "def"). The program prints what it raises as Python shows it, and the SDK's records
# of WARNING and up as the last-resort handler does (the text alone).
FAILURES = {
    "TypeError: a coroutine was expected, got <_CallOffFuture ...>": ("hand", """
        client = orvik.PyModbusClient(HAND, 115200, 1)
        asyncio.create_task(client.get_device_info(1))
    """),
    "RuntimeError: no running event loop": ("hand", """def
        orvik.PyModbusClient(HAND, 115200, 1).get_device_info(1)
    """),
    "msg_resp_callback raised RuntimeError: no running event loop": ("hand kit", """
        loop = asyncio.get_running_loop()
        called = threading.Event()

        def on_message(device_id, message):
            called.set()
            asyncio.run_coroutine_threadsafe(orvik.modbus_open(HAND, orvik.Baudrate.Baud115200, 1), loop).result()
        sdk.set_msg_resp_callback(on_message)
        kit = tutel.PyTutelDevice(KIT, 921600)
        await kit.start_data_stream(sdk.MessageParser("kit-1", sdk.MsgType.Tutel))
        await kit.get_dongle_info()
        await asyncio.to_thread(called.wait, 60)
    """),
    "AsyncBreakdown: assertion failed: Self::is_modbus_v1()": ("hand", """
        orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
        await orvik.PyModbusClient(HAND, 115200, 1).get_voltage(1)
    """),
    "AsyncBreakdown: invalid positions length": ("hand", """
        orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
        await orvik.PyModbusClient(HAND, 115200, 1).set_finger_positions(1, [10, 20, 30])
    """),
    "RuntimeError: Error ...: ... failed after 3 attempts": ("hand", """
        await orvik.PyModbusClient(HAND, 115200, 7).get_device_info(7)  # the hand is slave 1
    """),
    "Breakdown: Invalid value for enum Baudrate": ("", """def
        orvik.Baudrate(9)
    """),
    "TypeError: unhashable type: 'builtins.FingerId'": ("", """def
        {orvik.FingerId.Thumb: 300}
    """),
    "Breakdown: could not open ...: port is already open": ("hand", """def
        first = orvik.PyModbusClient(HAND, 115200, 1)
        orvik.PyModbusClient(HAND, 115200, 1)
    """),
    "Breakdown: could not open ...: No such file or directory": ("", """def
        orvik.PyModbusClient("/dev/ttyUSB-none", 115200, 1)
    """),
    "RuntimeError: Failed to open Modbus context: could not open ...": ("", """
        await orvik.modbus_open("/dev/ttyUSB-none", orvik.Baudrate.Baud115200, 1)
    """),
    "TypeError: argument 'baudrate': 'int' object cannot be converted to 'Baudrate'": ("hand", """
        await orvik.modbus_open(HAND, 115200, 1)
    """),
    "Failed to write to serial port: port is not open": ("kit", """
        await tutel.PyTutelDevice(KIT, 921600).get_dongle_info()
    """),
    "Proto header is mismatch, drop the message, buffer: [...]": ("kit", """
        kit = tutel.PyTutelDevice(KIT, 921600)
        await kit.start_data_stream(sdk.MessageParser("kit-1", sdk.MsgType.Orvik))
        await kit.get_dongle_info()
    """),
    "get_force_level: deprecated for current firmware, return normal": ("hand", """
        orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
        await orvik.PyModbusClient(HAND, 115200, 1).get_force_level(1)
    """),
    "RuntimeError: Error starting DFU: file not exists": ("hand", """
        client = orvik.PyModbusClient(HAND, 115200, 1)
        await client.start_dfu(1, "/nonexistent/firmware.bin", 0, print, print)
    """),
    "RuntimeError: No central adapter available.": ("", """
        await ble.start_scan(None)
    """),
    'AsyncBreakdown: Invalid peripheral id "...": ...': ("ble", """
        await ble.init_adapter()
        await ble.connect("Pelw")
    """),
    "Failed to connect to peripheral: Peripheral not found": ("ble", """
        await ble.init_adapter()
        await ble.connect("AA:BB:CC:DD:EE:09")
    """),
}

# The program of one row: it runs `case`, prints what it raised, and waits until the row's text
# has been printed or logged, since records of no call reach logging on a thread of their own.
FAILURE_PROGRAM = """
import asyncio
import logging
import os
import re
import sys
import threading

import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik, tutel

HAND, KIT = os.environ.get("VEXA_HAND_PORT"), os.environ.get("VEXA_KIT_PORT")
PATTERN = re.compile(sys.argv[1])
seen = threading.Condition()
shown = []


class Shown(logging.StreamHandler):
    def emit(self, record):
        super().emit(record)
        with seen:
            shown.append(record.getMessage())
            seen.notify_all()


# As Python's last resort would print the records, and kept to wait for.
logging.getLogger("vexa_device_sdk").addHandler(Shown())
logging.getLogger("vexa_device_sdk").setLevel(logging.WARNING)

{case}

try:
    asyncio.run(case()) if asyncio.iscoroutinefunction(case) else case()
except BaseException as e:
    text = f"{{type(e).__name__}}: {{e}}"
    print(text, flush=True)
    with seen:
        shown.append(text)
with seen:
    seen.wait_for(lambda: any(PATTERN.search(s) for s in shown), {wait})
"""


def pattern_of(text):
    """The row's text as a pattern: `...` stands for any part."""
    return ".*?".join(re.escape(part) for part in text.split("..."))


def test_every_row_of_the_failures_table_has_its_failure_and_none_is_extra():
    rows = failure_rows()
    assert len(rows) >= 10, "the README's table of failures"
    assert sorted(set(rows) - set(FAILURES)) == [], "rows no failure is made for"
    assert sorted(set(FAILURES) - set(rows)) == [], "failures the README does not list"


@pytest.mark.parametrize("text", failure_rows())
def test_the_failure_of_a_row_shows_its_text(text, request, python_run):
    names, body = FAILURES[text]
    body = textwrap.dedent(body).strip("\n")
    if body.startswith("def"):
        head, body = "def case():", body[3:].lstrip("\n")
    else:
        head = "async def case():"
    case = head + "\n" + textwrap.indent(textwrap.dedent(body), "    ")
    program = FAILURE_PROGRAM.format(case=case, wait=WAIT)
    with devices(names.split(), request) as (env, _):
        result = python_run(program, env=env, timeout=WAIT * 2, args=[pattern_of(text)])
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert re.search(pattern_of(text), output), output


# ---- what the pages say that only a process of its own can show -----------------------------------

DELIVERY_LIMIT_PROGRAM = """
import asyncio
import logging
import threading

from support.log_support import keep
from support.wait_support import until

records = keep("vexa_device_sdk", level=logging.WARNING)

import vexa_device_sdk as sdk  # noqa: E402
from sim_kit import APP, DONGLE, kit_frame  # noqa: E402

SOURCES = 1030
lock = threading.Lock()
inside, most, calls = [0], [0], [0]
release = threading.Event()


def on_message(device_id, message):
    with lock:
        inside[0] += 1
        calls[0] += 1
        most[0] = max(most[0], inside[0])
    release.wait(600)
    with lock:
        inside[0] -= 1


async def main():
    sdk.set_msg_resp_callback(on_message)
    frame = kit_frame(b"\\x08\\x05", DONGLE, APP)  # the dongle's reply to message 5
    parsers = [sdk.MessageParser(f"parser-{i}", sdk.MsgType.Tutel) for i in range(SOURCES)]
    for parser in parsers:  # each parser is a source of calls of its own
        parser.start_message_stream()
        parser.receive_data(frame)
    await until(lambda: calls[0] >= 1024, "1024 callables waiting", timeout=240)
    waiting_then = calls[0]
    release.set()
    await until(lambda: calls[0] == SOURCES, "every source called", timeout=240)
    # The record itself waits for a delivery thread, as records of no call do.
    await records.until(lambda got: any(m.startswith("Delivery threads at their limit") for _, _, m in got),
                        "the warning of the limit", timeout=240)
    print(waiting_then, most[0], calls[0])
    print([(n, lvl, m) for n, lvl, m in records.list() if "Delivery" in m])


asyncio.run(main())
"""


def test_sources_past_the_delivery_thread_limit_wait_and_the_runtime_logger_says_so_once(python_run):
    """The Callbacks section: at most 1024 delivery threads at once, the sources beyond them wait,
    and one WARNING of vexa_device_sdk.utils.runtime tells it (which puts that logger in the
    Logging section's table)."""
    result = python_run(DELIVERY_LIMIT_PROGRAM, timeout=600)
    assert result.returncode == 0, result.stderr
    counts, told = result.stdout.splitlines()
    waiting_then, most, calls = map(int, counts.split())
    assert (waiting_then, most, calls) == (1024, 1024, 1030)
    assert told == repr([("vexa_device_sdk.utils.runtime", 30, "Delivery threads at their limit of 1024: "
                          "callbacks of further sources wait for one to free up")])
