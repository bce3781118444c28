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
import array
import atexit
import fcntl
import itertools
import json
import mmap
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty
from dataclasses import asdict, dataclass, field
from typing import Callable, Optional

__all__ = ["SimHand", "Request", "Fault", "crc16", "frame", "text_registers"]

READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE = 3, 4, 6, 16
BAUD_CODES = {115200: 0, 57600: 1, 19200: 2, 460800: 3}
ACTION_CMD, ACTION_NUM, ACTION_DATA = 1098, 1099, 1100
# A partial frame followed by this much silence is dropped (RTU's inter-frame silence).
FRAME_GAP = 0.02
# The longest a `held` answer waits for the next request.
HELD_AT_MOST = 5.0
# How old a look at the line may be when the hand judges by it whether an answer still goes out
# (see SimHand._fresh_look); a look takes microseconds when the thread is not held up.
FRESH_LOOK = 0.002
# What the hands' reader writes to a hand's pipe for each read of the hand's line: first this
# record, written before the read, the bytes still on the line: when they had come by (the moment
# it counted them), the last moment it had found the line without them (its last look: they came
# after it), and their count; then, once read, the bytes themselves (at most HEARD_MOST, so at most
# PIPE_BUF with nothing else). A byte on its way to the hand's server is thus always on the line,
# or announced in the pipe or in what the server has read of it, whichever moment one looks.
HEARD = struct.Struct("=ddI")
HEARD_MOST = 4000
# How often the reader looks at its lines when none has anything: a stamp's look is at most this
# old when the reader is not held up (looking this often costs its process about 2% of a core).
LOOK_EVERY = 0.01
# What a hand shares with the reader: the count of the hand's bytes it has announced, for tests
# that wait until the hand heard something (the hand itself judges by its pipe alone).
COUNT = struct.Struct("=Q")
# What the SDK's RTU client waits, by its own reckoning of the line (11 bits a character at the
# line's bit rate): each attempt of a request waits for its reply 50 ms plus the line's time for
# the request and its reply, from the moment its frame is out; after an attempt without its own valid reply it writes nothing until the
# line has been silent for its guard time, the port's 100 ms read time-out plus the line's time
# for a longest frame (256 bytes). So a client that settles puts its next request on the line no
# sooner than the guard time after the earlier one was written: the attempt limit and the guard
# time after it when the attempt timed out, the guard time alone when its caller cancelled it as
# soon as the frame was out.
ATTEMPT_LIMIT = 0.05
READ_TIMEOUT = 0.1
LONGEST_FRAME = 256
BITS_PER_CHARACTER = 11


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
    # Seconds since the hand started, by its own clock: the request's first byte came after
    # `arrived_from` (its reader's last look at the line before) and by `arrived` (when its reader
    # counted it); the hand took the request up at `time`. The two stamps are apart by the
    # reader's look interval (LOOK_EVERY) or less, unless the reader was held up.
    arrived_from: float = 0.0
    arrived: float = 0.0
    time: float = 0.0
    # From `arrived` to the moment a hand on time would have answered: the delay a fault asked
    # for, after the wait behind earlier requests answered late as asked (a hand serves one at a
    # time). The rest of any lateness is the hand's own.
    due_after: float = 0.0
    # From `arrived` to the moment the answer went out or was withheld (None when the hand had
    # none to give), and whether a later request was on the line by then (see SimHand._handle).
    # `answered_after` is set last, once the answer is on the line or withheld: a test that sees
    # it sees the rest.
    answered_after: Optional[float] = None
    overtaken: bool = False

    @property
    def size(self) -> int:
        """The request's frame size."""
        return 9 + 2 * len(self.values) if self.function == WRITE_MULTIPLE else 8

    @property
    def reply_size(self) -> int:
        """The size of the reply that a client awaits for the request."""
        return 5 + 2 * self.count if self.function in (READ_HOLDING, READ_INPUT) else 8


@dataclass
class Fault:
    """What the hand does wrong, for the next `count` matching requests (None: for ever).

    `late` answers `delay` seconds after the hand took the request up, each time up to `jitter`
    seconds more or less (drawn from a generator seeded with `seed`). The hand serves one request
    at a time, as on a real bus: requests sent meanwhile wait behind the late one, and their own
    delay counts from when the hand gets to them.

    `held` keeps the answer until the next request is on the line (a client that timed out and
    asked again), sends it then, and answers that next request `delay` seconds after it: the two
    answers of a request written twice, a known time apart, whatever the machine's timing.
    """

    kind: str  # silent | late | exception | short | few | bad_crc | other_slave | held
    count: Optional[int] = 1
    address: Optional[int] = None
    function: Optional[int] = None
    code: int = 4
    delay: float = 0.3
    keep: int = 3
    slave: Optional[int] = None
    skip: int = 0  # matching requests served normally before the fault starts
    values: Optional[list[int]] = None  # only writes of these values
    jitter: float = 0.0
    seed: int = 0
    _draws: random.Random = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        self._draws = random.Random(self.seed)

    def late_by(self) -> float:
        """The delay of one `late` answer."""
        return self.delay + (self._draws.uniform(-self.jitter, self.jitter) if self.jitter else 0.0)

    KINDS = ("silent", "late", "exception", "short", "few", "bad_crc", "other_slave", "held")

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


class Reader:
    """The reader of every simulated hand of this interpreter: a process of its own, which no
    thread here can hold up (the hands are threads of the test's interpreter, and a busy one
    holds a thread up for tens of milliseconds at a time). It hears each hand's line and writes
    what it read to the hand's pipe, stamped with when it had come and with the reader's last look
    before (see HEARD). A stamp is never earlier than the bytes it stamps, nor a look later than
    them: a reader held up stamps late, and the hand knows the bytes came between the two.

    A reader that has ended (killed, or a fault of its own) is replaced for the next hand that
    starts; a hand it served meanwhile says so on its standard error and hears nothing more."""

    _shared: Optional["Reader"] = None
    _starting = threading.Lock()
    _keys = itertools.count(1)

    @classmethod
    def shared(cls) -> "Reader":
        with cls._starting:
            if cls._shared is not None and cls._shared.ended() is not None:
                cls._shared._end()
                cls._shared = None
            if cls._shared is None:
                cls._shared = cls()
            return cls._shared

    def __init__(self) -> None:
        self._socket, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.process = subprocess.Popen(
            [sys.executable, "-I", "-S", os.path.abspath(__file__), "--reader", str(theirs.fileno())],
            pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        theirs.close()
        self._sending = threading.Lock()
        atexit.register(self._end)

    def ended(self) -> Optional[str]:
        """None while the reader runs; once it has ended, how."""
        status = self.process.poll()
        if status is None:
            return None
        how = f"was killed by signal {-status}" if status < 0 else f"exited with status {status}"
        return f"the simulated hands' reader (process {self.process.pid}) {how}"

    def end_of_it(self) -> str:
        """How the reader ended, said once it has (waiting a second for its exit)."""
        try:
            self.process.wait(timeout=1)
        except subprocess.TimeoutExpired:
            return f"the simulated hands' reader (process {self.process.pid}) stopped hearing"
        return self.ended() or ""

    def listen(self, master: int, heard_to: int, shared: int) -> int:
        """Has the reader hear `master` into the pipe `heard_to`, sharing `shared` with the hand
        (see COUNT); the key to forget it by. The reader's first record is an empty one."""
        key = next(self._keys)
        with self._sending:
            try:
                socket.send_fds(self._socket, [b"+" + key.to_bytes(8, "little")], [master, heard_to, shared])
            except OSError as e:
                raise RuntimeError(f"{self.end_of_it()}: it cannot hear a new hand") from e
        return key

    def forget(self, key: int) -> None:
        """Stops hearing a hand; its pipe then ends. Nothing to do for a reader that has ended."""
        with self._sending:
            try:
                self._socket.send(b"-" + key.to_bytes(8, "little"))
            except OSError:
                if self.ended() is None:
                    raise

    def _end(self) -> None:
        self._socket.close()  # the reader ends with its socket
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def read_lines(commands: socket.socket) -> None:
    """The reader's loop (see Reader and HEARD)."""
    hands: dict[int, tuple[int, int, mmap.mmap]] = {}  # key -> line, pipe, shared
    lines: dict[int, int] = {}  # line -> key
    # line -> the reader's last look at it: a moment after which all its bytes not yet read came.
    looked: dict[int, float] = {}
    waiting = array.array("i", [0])

    def forget(key: int) -> None:
        line, pipe, shared = hands.pop(key)
        del lines[line]
        del looked[line]
        for fd in (line, pipe):
            os.close(fd)
        shared.close()

    while True:
        # A line that select does not find ready had nothing new when select looked, which was
        # after this moment.
        before = time.monotonic()
        ready = select.select([commands, *lines], [], [], LOOK_EVERY if lines else None)[0]
        for line in lines:
            if line not in ready:
                looked[line] = before
        for fd in ready:
            if fd is commands:
                message, fds, _, _ = socket.recv_fds(commands, 16, 3)
                if not message:
                    return
                key = int.from_bytes(message[1:9], "little")
                if message[:1] == b"+":
                    line, pipe, shared_fd = fds
                    shared = mmap.mmap(shared_fd, mmap.PAGESIZE)
                    os.close(shared_fd)
                    hands[key], lines[line] = (line, pipe, shared), key
                    looked[line] = time.monotonic()  # nobody has the hand's port yet
                    os.write(pipe, HEARD.pack(0.0, 0.0, 0))
                elif key in hands:
                    forget(key)
                continue
            key = lines.get(fd)
            if key is None:
                continue  # forgotten meanwhile
            line, pipe, shared = hands[key]
            try:
                look = time.monotonic()
                fcntl.ioctl(line, termios.FIONREAD, waiting)
                # The bytes counted had come before this moment, and the read takes those only;
                # any others come after `look`.
                arrived = time.monotonic()
                size = min(waiting[0], HEARD_MOST)
                if size:
                    # Announced before they leave the line (see HEARD).
                    os.write(pipe, HEARD.pack(arrived, looked[line], size))
                    COUNT.pack_into(shared, 0, COUNT.unpack_from(shared, 0)[0] + size)
                    chunk = b""
                    while len(chunk) < size:
                        chunk += os.read(line, size - len(chunk))
                    os.write(pipe, chunk)
                    looked[line] = look
            except OSError:  # a hand gone without a word: the others go on
                forget(key)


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
        self.baudrate = baudrate  # the line's bit rate, by which clients time their waits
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
        self._started = time.monotonic()
        # The hands' reader (see Reader) writes what it heard on the line to `_heard_from`, and
        # counts it in `_reading` for the tests (see COUNT). The hand's server (_serve) keeps the
        # records it read but has not gone through in `_records`, and the bytes not yet taken up
        # as requests in `_pending`, each with its stamp in `_pending_at` and its reader's look
        # before in `_pending_from`.
        self.reader: Optional[Reader] = None
        self._key = 0
        self._heard_from = -1
        self._reading: Optional[mmap.mmap] = None
        self._heard_at_stop = 0
        self._records = bytearray()
        self._pending = bytearray()
        self._taken_up = 0  # bytes the server has taken up, of those announced
        self._pending_at: list[float] = []
        self._pending_from: list[float] = []
        self._free_from = 0.0  # see Request.due_after
        self._next_answer_at: Optional[float] = None  # by time.monotonic(), after a held answer

    # ---- control ----------------------------------------------------------------------------

    def start(self) -> str:
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.port = os.ttyname(self._slave)
        self._started = time.monotonic()
        self._stop.clear()
        shared = os.memfd_create("sim-hand")
        os.ftruncate(shared, mmap.PAGESIZE)
        self._reading = mmap.mmap(shared, mmap.PAGESIZE)
        self._heard_from, heard_to = os.pipe()
        self._key = 0
        try:
            try:
                self.reader = Reader.shared()
                self._key = self.reader.listen(self._master, heard_to, shared)
            finally:
                os.close(heard_to)
                os.close(shared)
            ready = b""  # the reader tells it is listening with an empty record
            while len(ready) < HEARD.size:
                got = os.read(self._heard_from, HEARD.size - len(ready))
                if not got:
                    raise RuntimeError(f"{self.reader.end_of_it()}: the hand on {self.port} cannot start")
                ready += got
        except BaseException:
            reader, self.reader = self.reader, None
            if reader is not None and self._key and reader.ended() is None:
                reader.forget(self._key)
            self._close()
            raise
        self._thread = threading.Thread(target=self._serve, args=(self.reader,), name="sim-hand", daemon=True)
        self._thread.start()
        return self.port

    def stop(self) -> None:
        self._stop.set()
        if self.reader is not None:
            self.reader.forget(self._key)  # the pipe ends, and with it the server
            self.reader = None
        if self._thread:
            self._thread.join(timeout=5)
            self._thread = None
        self._close()

    def _close(self) -> None:
        for fd in (self._master, self._slave, self._heard_from):
            if fd >= 0:
                os.close(fd)
        self._master = self._slave = self._heard_from = -1
        if self._reading is not None:
            self._heard_at_stop = COUNT.unpack_from(self._reading, 0)[0]
            self._reading.close()
            self._reading = None

    @property
    def bytes_heard(self) -> int:
        """Every byte the hand's reader has announced to the hand, for tests that wait on it."""
        return COUNT.unpack_from(self._reading, 0)[0] if self._reading is not None else self._heard_at_stop

    def drained(self) -> bool:
        """True once every byte written to the hand so far has been read and taken up: a test that
        changes the hand's state between clients waits for it, or the last client's bytes would be
        taken up under the new state. The reader counts bytes before they leave the line."""
        waiting = array.array("i", [0])
        fcntl.ioctl(self._master, termios.FIONREAD, waiting)
        return waiting[0] == 0 and self._taken_up == self.bytes_heard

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

    def wire_time(self, size: int) -> float:
        """The line's time for `size` characters, as a client reckons it."""
        return size * BITS_PER_CHARACTER / self.baudrate

    def attempt_limit(self, req: Request) -> float:
        """How long a client waits for the reply to `req` in one attempt."""
        return ATTEMPT_LIMIT + self.wire_time(req.size + req.reply_size)

    def guard_time(self) -> float:
        """How long a client hears the line out, silent, after an attempt without its own reply."""
        return READ_TIMEOUT + self.wire_time(LONGEST_FRAME)

    def timed_out_alone(self, req: Request, timed_out_at: Optional[float] = None) -> bool:
        """Whether the hand alone can have made a client that settles time out on `req` and ask
        again, judged by the hand's own clock, not by the client's word: no fault was asked for,
        nor a wait behind one; the answer went out (or was withheld) later than the client's
        attempt limit after the request may have arrived, that is after its reader's last look
        before it; and it met no later request: it went out before any was on the line, or it was
        withheld.

        A hand held up while idle hears the request late, after the client's time-out: the look
        before is what cannot be late. The client's time-out record (`timed_out_at`, by
        time.monotonic(), as `served` passes it) is not used: it is stamped when the interpreter
        lets the client's handler run, later than the time-out, and is the client's word. Nor is
        the repeat's arrival needed: an answer no earlier than it met the repeat, or was withheld,
        which takes a lateness past a settling client's wait, longer than the attempt limit. A
        client's clock starts once its frame is out, so its own delay before writing is none of
        the hand's: a hand prompt by its own clock does not forgive the repeat that follows."""
        if req.fault is not None or req.due_after > 0 or req.answered_after is None:
            return False
        if req.answered and req.overtaken:
            return False
        return req.arrived + req.answered_after - req.arrived_from > self.attempt_limit(req)

    def answered_past_read_timeout(self, req: Request) -> bool:
        """Whether the hand alone can have made a client miss the reply to `req`, a request it
        sends once and awaits for the port's read time-out from the moment its frame is out: no
        fault was asked for, nor a wait behind one, and by the hand's own clock the answer went
        out (or was withheld) later than the read time-out after the reader's last look before
        the request came."""
        if req.fault is not None or req.due_after > 0 or req.answered_after is None:
            return False
        return req.arrived + req.answered_after - req.arrived_from > READ_TIMEOUT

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

    def _serve(self, reader: Reader) -> None:
        """The hand's server: takes up what the reader heard, one request at a time."""
        heard = time.monotonic()
        while True:
            # Woken by the reader, or after a silent gap's length while a partial frame waits for
            # the rest.
            if not select.select([self._heard_from], [], [], FRAME_GAP if self._pending else None)[0]:
                if self._pending and time.monotonic() - heard >= FRAME_GAP and not self._coming():
                    self._take_pending()  # a silent gap ends whatever partial frame there is
                continue
            got = os.read(self._heard_from, 65536)
            if self._stop.is_set():
                return
            if not got:
                print(f"sim_hand: {reader.end_of_it()}: the hand on {self.port} hears nothing more",
                      file=sys.stderr, flush=True)
                return
            self._records.extend(got)
            while len(self._records) >= HEARD.size:
                arrived, since, size = HEARD.unpack_from(self._records)
                if len(self._records) < HEARD.size + size:
                    break
                chunk = bytes(self._records[HEARD.size:HEARD.size + size])
                del self._records[:HEARD.size + size]
                if self._pending and arrived - heard >= FRAME_GAP:
                    self._take_pending()  # the gap came while the server was held up
                heard = arrived
                self._on_bytes(chunk, arrived, since)
                self._taken_up += size

    def _take_pending(self) -> bytes:
        """Empties the bytes not yet taken up as requests, returning them."""
        taken = bytes(self._pending)
        self._pending.clear()
        self._pending_at.clear()
        self._pending_from.clear()
        return taken

    def _on_bytes(self, chunk: bytes, arrived: float, since: float) -> None:
        """Takes the Modbus requests that `chunk`, heard at `arrived` by a read whose look before
        was at `since`, completes (a sibling may read another protocol). A request arrived when its
        first byte did: after its reader's look before that byte's read, by the byte's stamp."""
        self._pending.extend(chunk)
        self._pending_at.extend([arrived] * len(chunk))
        self._pending_from.extend([since] * len(chunk))
        while True:
            size = self._frame_size(self._pending)
            if size == 0 or len(self._pending) < size:
                break
            raw = bytes(self._pending[:size])
            first, first_from = self._pending_at[0], self._pending_from[0]
            del self._pending[:size]
            del self._pending_at[:size]
            del self._pending_from[:size]
            self._handle(raw, first, first_from)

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

    def _handle(self, raw: bytes, arrived: float, arrived_from: float) -> None:
        """Serves the request `raw`, whose first byte came by `arrived` and after `arrived_from`."""
        taken_up = time.monotonic()
        fn = raw[1]
        req = Request(slave=raw[0], function=fn, address=int.from_bytes(raw[2:4], "big"),
                      arrived_from=arrived_from - self._started, arrived=arrived - self._started,
                      time=taken_up - self._started)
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
        asked = fault.late_by() if fault and fault.kind == "late" else 0.0
        self._free_from = max(arrived, self._free_from) + asked  # when a hand on time is done
        req.due_after = self._free_from - arrived
        reply = None
        if req.crc_ok and (addressed or req.slave == 0):
            reply = self._execute(req, fault)
            if req.slave == 0:
                reply = None  # nobody answers a broadcast
        self._record(req)
        if reply is None or (fault and fault.kind == "silent"):
            return
        if fault and fault.kind == "held":
            # Kept until a later request is on the line; bounded so that a client that never asks
            # again does not stop the hand.
            until = time.monotonic() + HELD_AT_MOST
            while not self._overtaken() and time.monotonic() < until:
                time.sleep(0.001)
            req.overtaken = self._overtaken()
            req.answered = True
            os.write(self._master, reply)
            answered_at = time.monotonic()
            req.answered_after = answered_at - arrived
            self._next_answer_at = answered_at + fault.delay
            return
        if self._next_answer_at is not None:
            time.sleep(max(0.0, self._next_answer_at - time.monotonic()))
            self._next_answer_at = None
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
                time.sleep(max(0.0, asked - (time.monotonic() - taken_up)))
        wait = self.guard_time()  # the least a client that settles waits (see ATTEMPT_LIMIT)
        # The look at the line and the moment judged by are taken together, just before the answer
        # goes out: a look that the machine held up (the thread waiting for the interpreter once
        # the look returned) is no look at the line of the moment it would be judged by, and a
        # settling client may have asked its next request meanwhile.
        req.overtaken = self._fresh_look()
        answered_at = time.monotonic()
        lateness = answered_at - self._started - req.arrived_from
        if req.overtaken and (req.due_after < wait < lateness or lateness - req.due_after > wait):
            # The answer may be later than a client that settles could have waited, by the hand's
            # own doing: such a client may have asked its next request already, and the answer
            # would pass for that one's. It is lost on the line instead. Any earlier answer goes
            # out whatever follows it, as a real hand's does: no client that settles can have
            # asked again by then, so only a client that did not (or sent twice) meets it. So does
            # an answer the test asked to be that late. The lateness counts from the earliest the
            # request can have come, its reader's last look before it: a reader held up past that
            # wait hears a request and a settling client's next one in one read, with one stamp,
            # and the hand does not judge them as if they had come at once (nor can it tell them
            # from a request sent twice, or asked again by a client that did not settle). An answer
            # the test asked to be late goes out, unless the hand made it later still by more than
            # a settling client's wait: the client heard how late the hand answers as asked, and
            # waits that out, but cannot know of a lateness of the hand's own on top of it.
            req.answered_after = answered_at - arrived
            return
        req.answered = True
        os.write(self._master, reply)
        req.answered_after = answered_at - arrived

    def _coming(self) -> bool:
        """Whether bytes are on their way to the server. A byte goes from the line to the pipe,
        announced there before it leaves the line (see HEARD), and into `_records`: looked at in
        that order, none can slip past the looks, and a byte the server has gone through is in
        none of them."""
        return (
            bool(select.select([self._master], [], [], 0)[0])
            or bool(select.select([self._heard_from], [], [], 0)[0])
            or bool(self._records)
        )

    def _overtaken(self) -> bool:
        """Whether a later request is already on the line, heard or not."""
        return bool(self._pending) or self._coming()

    def _fresh_look(self) -> bool:
        """`_overtaken()`, by a look at most FRESH_LOOK old when it returns. A later request once
        on the line stays there until this thread (the server) takes it up, so a look that found
        one holds however old it is."""
        while True:
            began = time.monotonic()
            overtaken = self._overtaken()
            if overtaken or time.monotonic() - began <= FRESH_LOOK:
                return overtaken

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
    parser.add_argument("--reader", type=int, help=argparse.SUPPRESS)  # the hands' reader (see Reader)
    args = parser.parse_args(argv)
    if args.reader is not None:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # it ends with the interpreter it serves
        read_lines(socket.socket(fileno=args.reader))
        return 0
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
