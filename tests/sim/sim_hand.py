#!/usr/bin/python3
"""A simulated hand on a pseudo-terminal: answers Modbus RTU for either register generation.

In-process use (pytest):

    with SimHand(generation="v2", slave_id=1) as hand:
        port = hand.port          # give this path to the SDK
        hand.fault("silent", count=2)               # the next two requests go unanswered
        hand.fault("exception", code=2, address=1001)  # every request for 1001 from now on
        hand.fault("late", count=None, address=3000, delay=0.12)  # 3000 answered 120 ms late
        ...
        hand.requests             # every request seen, oldest first

As a script it prints the port path on the first line and serves until interrupted, writing
each request as a JSON line to --log when given.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import sys
import threading
import time
import tty
from dataclasses import asdict, dataclass, field
from typing import Callable, Optional

__all__ = ["SimHand", "Request", "Fault", "crc16", "frame", "text_registers"]

READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE = 3, 4, 6, 16
BAUD_CODES = {115200: 0, 57600: 1, 19200: 2, 460800: 3}
ACTION_CMD, ACTION_NUM, ACTION_DATA = 1098, 1099, 1100
# How often the hand looks at the line when nothing comes: the bound on how early a request it takes
# up may have arrived, and so on what it can say of its own lateness.
LOOK_EVERY = 0.005
# A partial frame followed by this much silence is dropped (RTU's inter-frame silence).
FRAME_GAP = 0.02
# Lateness of the hand's own beyond which it calls itself held up: far more than its looks and a
# frame's handling take (a few ms), far less than a client's 50 ms attempt limit.
HELD_UP = 0.015


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(body: bytes) -> bytes:
    """`body` followed by its CRC-16, low byte first."""
    return body + crc16(body).to_bytes(2, "little")


def text_registers(text: str, count: int = 10) -> list[int]:
    """Two characters per register, high byte first, zero-padded to `count` registers."""
    raw = text.encode("latin-1").ljust(count * 2, b"\0")[: count * 2]
    return [(raw[i] << 8) | raw[i + 1] for i in range(0, len(raw), 2)]


@dataclass
class Request:
    slave: int
    function: int
    address: int = 0
    count: int = 0
    values: list[int] = field(default_factory=list)
    crc_ok: bool = True
    answered: bool = False
    fault: Optional[str] = None
    time: float = 0.0
    # By the hand's own clock: how much later than it should have its answer went out, beyond the
    # delay a fault asked for (None while unanswered). It counts from the last moment the hand knew
    # the line to hold nothing of the request, so it bounds the hand's own part from above.
    late_by: Optional[float] = None

    @property
    def held_up(self) -> bool:
        """Whether the hand itself answered late, beyond what the test asked of it."""
        return self.late_by is not None and self.late_by > HELD_UP


@dataclass
class Fault:
    """What the hand does wrong, for the next `count` matching requests (None: for ever).

    `late` answers `delay` seconds after the hand took the request up. The hand serves one request
    at a time, as on a real bus: requests sent meanwhile wait behind the late one, and their own
    time counts from when the hand gets to them.
    """

    kind: str  # silent | late | exception | short | few | bad_crc | other_slave
    count: Optional[int] = 1
    address: Optional[int] = None
    function: Optional[int] = None
    code: int = 4
    delay: float = 0.3
    keep: int = 3
    slave: Optional[int] = None
    skip: int = 0  # matching requests served normally before the fault starts
    values: Optional[list[int]] = None  # only writes of these values

    KINDS = ("silent", "late", "exception", "short", "few", "bad_crc", "other_slave")

    def matches(self, req: Request) -> bool:
        return (
            (self.address is None or self.address == req.address)
            and (self.function is None or self.function == req.function)
            and (self.values is None or self.values == req.values)
        )


def _image(generation: str, sku: int, serial_number: str, firmware: str, slave_id: int, baud_code: int):
    """Holding and input register images of a freshly powered hand."""
    holding: dict[int, int] = {}
    inputs: dict[int, int] = {}
    for a in range(900, 1200):
        holding[a] = 0
    holding[901] = sku
    holding[1000] = slave_id
    holding[1001] = baud_code
    if generation == "v1":
        for i in range(6):
            holding[942 + i] = 200  # PwmSmall
            holding[948 + i] = 500  # PwmNormal
            holding[954 + i] = 1000  # PwmFull
            holding[1016 + i] = 500  # Speed
        holding[1002] = 1  # Force: normal
        holding[1033] = 1  # AutoCalibration
        for a in range(4100, 4115):
            holding[a] = 0
        holding.update({4110 + i: 1 for i in range(5)})  # touch sensors enabled
    else:
        for i in range(6):
            holding[946 + i] = 0  # FingerMinPositionRead
            holding[952 + i] = 1000  # FingerMaxPositionRead
            holding[958 + i] = 1000  # FingerMaxSpeedRead
            holding[964 + i] = 1000  # FingerMaxCurrentRead
        holding[1068] = 1  # AutoCalibration
    for a in range(2000, 2026):
        inputs[a] = 0
    for i in range(6):
        inputs[2000 + i] = 10 * (i + 1)  # positions
        inputs[2018 + i] = 0  # motor states: idle
    if generation == "v1":
        inputs[2024] = 12000  # voltage
        for a in range(4000, 4069):  # touch status block, read with one spare register
            inputs[a] = 0
        for sensor in range(5):  # one firmware version per touch sensor, ten registers each
            for i, reg in enumerate(text_registers(f"T1.0.{sensor + 3}")):
                inputs[4200 + 10 * sensor + i] = reg
        for a in range(4300, 4410):
            inputs[a] = (a - 4300) % 97
    for i, reg in enumerate(text_registers(firmware)):
        inputs[3000 + i] = reg
    for i, reg in enumerate(text_registers(serial_number)):
        inputs[3010 + i] = reg
    return holding, inputs


class SimHand:
    def __init__(
        self,
        generation: str = "v2",
        slave_id: int = 1,
        baudrate: int = 115200,
        sku: int = 1,
        serial_number: str = "VXH-SIM-000123",
        firmware: Optional[str] = None,
        answer_reboot: bool = True,
        log_path: Optional[str] = None,
    ):
        if generation not in ("v1", "v2"):
            raise ValueError("generation must be 'v1' or 'v2'")
        self.generation = generation
        self.slave_id = slave_id
        self.answer_reboot = answer_reboot
        self.firmware = firmware or ("V1.4.2-sim" if generation == "v1" else "V2.1.0-sim")
        self.holding, self.inputs = _image(
            generation, sku, serial_number, self.firmware, slave_id, BAUD_CODES.get(baudrate, 0)
        )
        self.requests: list[Request] = []
        self.reboots = 0
        # Stored gestures: action id -> rows of 20 registers, moved through the ActionData window
        # between a start and a finish command; `runs` lists the ids given the Run command.
        self.sequences: dict[int, list[list[int]]] = {}
        self.runs: list[int] = []
        self._action: Optional[tuple[str, int, list[list[int]]]] = None
        self._faults: list[Fault] = []
        self._lock = threading.Lock()
        self._log_path = log_path
        self._master = self._slave = -1
        self.port = ""
        self._thread: Optional[threading.Thread] = None
        self._stop = threading.Event()
        self._started = 0.0
        # The hand's own clock (see _serve): the last moment the line held nothing unread, when it
        # was last free of a request, from when the request at hand counts, and the bytes read
        # but not yet taken up as requests.
        self._clear_at = self._free_at = self._arrived_after = self._due_from = 0.0
        self._unread = bytearray()

    # ---- control ----------------------------------------------------------------------------

    def start(self) -> str:
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.port = os.ttyname(self._slave)
        self._started = time.monotonic()
        self._stop.clear()
        self._thread = threading.Thread(target=self._serve, name="sim-hand", daemon=True)
        self._thread.start()
        return self.port

    def stop(self) -> None:
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
            self._thread = None
        for fd in (self._master, self._slave):
            if fd >= 0:
                os.close(fd)
        self._master = self._slave = -1

    def __enter__(self) -> "SimHand":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def fault(self, kind: str, count: Optional[int] = 1, **match) -> Fault:
        """Queue a misbehaviour: see Fault. `count=None` keeps it for every matching request."""
        if kind not in Fault.KINDS:
            raise ValueError(f"unknown fault {kind!r}")
        f = Fault(kind, count, **match)
        with self._lock:
            self._faults.append(f)
        return f

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def seen(self, **match) -> list[Request]:
        """Requests whose fields equal the given ones, e.g. seen(function=6, address=1009)."""
        with self._lock:
            return [r for r in self.requests if all(getattr(r, k) == v for k, v in match.items())]

    def wait_for_requests(self, n: int, timeout: float = 10.0) -> list[Request]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.requests) >= n:
                    return list(self.requests)
            time.sleep(0.005)
        with self._lock:
            return list(self.requests)

    # ---- serving ----------------------------------------------------------------------------

    def _serve(self) -> None:
        buf = bytearray()
        # The last moment the line was known to hold nothing unread: whatever the hand reads next
        # arrived after it. A thread of a busy interpreter may be held up anywhere in this loop;
        # this bound is what lets the hand tell its own lateness from a client's.
        self._clear_at = self._free_at = time.monotonic()
        heard = self._clear_at
        while not self._stop.is_set():
            looked = time.monotonic()
            ready, _, _ = select.select([self._master], [], [], LOOK_EVERY)
            if not ready:
                self._clear_at = looked
                if buf and looked - heard >= FRAME_GAP:
                    buf.clear()  # a silent gap ends whatever partial frame there is
                continue
            reading = time.monotonic()
            try:
                chunk = os.read(self._master, 1024)
            except OSError:
                continue
            heard = time.monotonic()
            # Bytes that came while the hand was busy with an earlier request waited for it, as
            # on a real bus: their time counts from when it was free again.
            self._arrived_after = max(self._clear_at, self._free_at)
            if len(chunk) < 1024:
                self._clear_at = reading
            self._on_bytes(buf, chunk)

    def _on_bytes(self, buf: bytearray, chunk: bytes) -> None:
        """Takes the Modbus requests that `chunk` completes (a sibling may read another protocol)."""
        taken_up = time.monotonic()
        due_from = self._arrived_after
        buf.extend(chunk)
        while True:
            size = self._frame_size(buf)
            if size == 0 or len(buf) < size:
                break
            raw = bytes(buf[:size])
            del buf[:size]
            self._unread = buf
            self._due_from = due_from
            self._handle(raw, taken_up)
            # The next request waited behind this one: its own time counts from when the hand
            # gets to it, as on a real bus where the hand serves one request at a time.
            taken_up = due_from = self._free_at = time.monotonic()
            if size < 0:
                break

    @staticmethod
    def _frame_size(buf: bytearray) -> int:
        if len(buf) < 2:
            return 0
        fn = buf[1]
        if fn in (READ_HOLDING, READ_INPUT, WRITE_SINGLE):
            return 8
        if fn == WRITE_MULTIPLE:
            return 9 + buf[6] if len(buf) >= 7 else 0
        return 0  # unknown: wait for the silent gap to drop it

    def _handle(self, raw: bytes, taken_up: float) -> None:
        fn = raw[1]
        req = Request(slave=raw[0], function=fn, address=int.from_bytes(raw[2:4], "big"), time=time.monotonic() - self._started)
        req.crc_ok = crc16(raw[:-2]) == int.from_bytes(raw[-2:], "little")
        if fn in (READ_HOLDING, READ_INPUT):
            req.count = int.from_bytes(raw[4:6], "big")
        elif fn == WRITE_SINGLE:
            req.count = 1
            req.values = [int.from_bytes(raw[4:6], "big")]
        elif fn == WRITE_MULTIPLE:
            req.count = int.from_bytes(raw[4:6], "big")
            req.values = [int.from_bytes(raw[7 + 2 * i : 9 + 2 * i], "big") for i in range(raw[6] // 2)]
        addressed = req.slave == self.slave_id
        fault = self._take_fault(req) if addressed and req.crc_ok else None
        req.fault = fault.kind if fault else None
        reply = None
        if req.crc_ok and (addressed or req.slave == 0):
            reply = self._execute(req, fault)
            if req.slave == 0:
                reply = None  # nobody answers a broadcast
        self._record(req)
        if reply is None or (fault and fault.kind == "silent"):
            return
        if fault:
            if fault.kind == "bad_crc":
                reply = reply[:-2] + bytes([reply[-2] ^ 0x5A, reply[-1]])
            elif fault.kind == "short":
                reply = reply[: fault.keep]
            elif fault.kind == "few" and req.function in (READ_HOLDING, READ_INPUT) and reply[1] == req.function:
                # A whole, well-checked reply that carries only `keep` of the registers asked for.
                reply = frame(bytes([reply[0], reply[1], 2 * fault.keep]) + reply[3 : 3 + 2 * fault.keep])
            elif fault.kind == "other_slave":
                other = fault.slave if fault.slave is not None else (self.slave_id % 247) + 1
                reply = frame(bytes([other]) + reply[1:-2])
            elif fault.kind == "late":
                time.sleep(max(0.0, fault.delay - (time.monotonic() - taken_up)))
        asked = fault.delay if fault and fault.kind == "late" else 0.0
        req.late_by = max(0.0, time.monotonic() - self._due_from - asked)
        if req.held_up and self._superseded():
            # A later request is on the line and this answer is late by the hand's own doing, not
            # by the test's asking: sent now, it would pass for the later request's. It is lost on
            # the line instead. An answer on time goes out whatever follows it, as a real hand's.
            return
        req.answered = True
        os.write(self._master, reply)

    def _superseded(self) -> bool:
        """Whether a later request is already on the line, read or not."""
        return bool(self._unread) or bool(select.select([self._master], [], [], 0)[0])

    def _take_fault(self, req: Request) -> Optional[Fault]:
        with self._lock:
            for f in self._faults:
                if f.matches(req):
                    if f.skip > 0:
                        f.skip -= 1
                        continue
                    if f.count is not None:
                        f.count -= 1
                        if f.count <= 0:
                            self._faults.remove(f)
                    return f
        return None

    def _execute(self, req: Request, fault: Optional[Fault]) -> bytes:
        head = bytes([req.slave])
        if fault and fault.kind == "exception":
            return frame(head + bytes([req.function | 0x80, fault.code]))
        if req.function == READ_HOLDING and req.address == ACTION_DATA:
            self._next_action_row()
        if req.function in (READ_HOLDING, READ_INPUT):
            table = self.holding if req.function == READ_HOLDING else self.inputs
            if not 1 <= req.count <= 125:
                return frame(head + bytes([req.function | 0x80, 3]))
            with self._lock:
                if any(a not in table for a in range(req.address, req.address + req.count)):
                    return frame(head + bytes([req.function | 0x80, 2]))
                data = b"".join(table[a].to_bytes(2, "big") for a in range(req.address, req.address + req.count))
            return frame(head + bytes([req.function, len(data)]) + data)
        if req.function in (WRITE_SINGLE, WRITE_MULTIPLE):
            with self._lock:
                if any(req.address + i not in self.holding for i in range(len(req.values))):
                    return frame(head + bytes([req.function | 0x80, 2]))
                for i, v in enumerate(req.values):
                    self.holding[req.address + i] = v
                self._move_fingers(req.address, req.values)
            self._action_write(req)
            if req.function == WRITE_SINGLE and req.address == 1009 and req.values == [1]:
                self._reboot()
                if not self.answer_reboot:
                    return None  # type: ignore[return-value]
            second = req.values[0] if req.function == WRITE_SINGLE else req.count
            return frame(head + bytes([req.function]) + req.address.to_bytes(2, "big") + second.to_bytes(2, "big"))
        return frame(head + bytes([req.function | 0x80, 1]))

    def _action_write(self, req: Request) -> None:
        """The action-sequence machinery: commands to ActionCmd, rows into ActionData."""
        if req.address == ACTION_CMD and len(req.values) == 1:
            command, action_id = req.values[0] >> 8, req.values[0] & 0xFF
            with self._lock:
                if command == 1:  # SetStart
                    self._action = ("set", action_id, [])
                elif command == 2 and self._action and self._action[0] == "set":  # SetFinish
                    self.sequences[action_id] = self._action[2]
                    self._action = None
                elif command == 3:  # ReadStart
                    rows = [list(r) for r in self.sequences.get(action_id, [])]
                    self._action = ("read", action_id, rows)
                    self.holding[ACTION_NUM] = len(rows)
                elif command == 4:  # ReadFinish
                    self._action = None
                elif command == 6:  # Run
                    self.runs.append(action_id)
        elif req.address == ACTION_DATA and req.function == WRITE_MULTIPLE:
            with self._lock:
                if self._action and self._action[0] == "set":
                    self._action[2].append(list(req.values))

    def _next_action_row(self) -> None:
        with self._lock:
            if self._action and self._action[0] == "read" and self._action[2]:
                row = self._action[2].pop(0)
                for i, v in enumerate(row[:20]):
                    self.holding[ACTION_DATA + i] = v

    def _move_fingers(self, address: int, values: list[int]) -> None:
        """Target positions reach the live positions at once (called with the lock held)."""
        targets: dict[int, int] = {}
        if self.generation == "v1":
            targets = {a - 1010: v for a, v in zip(range(address, address + len(values)), values) if 1010 <= a < 1016}
        elif address == 1070:  # packed: two fingers a register, the first in the low byte
            for k, word in enumerate(values[:3]):
                targets[2 * k], targets[2 * k + 1] = word & 0xFF, word >> 8
        elif address in (1052, 1055) and len(values) >= 2 and values[0] < 6:  # one finger: index, position
            targets[values[0]] = values[1]
        elif address in (1010, 1022):  # six (position, time or speed) pairs
            targets = {i: values[2 * i] for i in range(min(6, len(values) // 2))}
        for finger, position in targets.items():
            self.inputs[2000 + finger] = position

    def _reboot(self) -> None:
        with self._lock:
            self.reboots += 1
            new_id = self.holding.get(1000, self.slave_id) & 0xFF
        if 1 <= new_id <= 247:
            self.slave_id = new_id

    def _record(self, req: Request) -> None:
        with self._lock:
            self.requests.append(req)
        if self._log_path:
            with open(self._log_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(asdict(req)) + "\n")


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--generation", choices=("v1", "v2"), default="v2")
    parser.add_argument("--slave-id", type=int, default=1)
    parser.add_argument("--baudrate", type=int, default=115200)
    parser.add_argument("--log", help="append each request as a JSON line to this file")
    args = parser.parse_args(argv)
    hand = SimHand(args.generation, args.slave_id, args.baudrate, log_path=args.log)
    print(hand.start(), flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        hand.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
