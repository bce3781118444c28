"""The simulated hand answers Modbus RTU over its pseudo-terminal as a hand would."""

import logging
import os
import signal
import termios
import time
import tty

import pytest

from support.hand_support import served
from sim_dfu_hand import DfuSimHand, dfu_frame
from sim_hand import Reader, SimHand, crc16, frame, text_registers
from support.tty_support import read_bytes
from support.wait_support import WAIT, wait_until


class Line:
    """The SDK's end of the pty, driven by hand-built frames."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def close(self):
        os.close(self.fd)

    def ask(self, body: bytes, expect: int, wait: float = 5.0) -> bytes:
        termios.tcflush(self.fd, termios.TCIFLUSH)
        os.write(self.fd, frame(body))
        return self.read(expect, wait)

    def read(self, expect: int, wait: float) -> bytes:
        return read_bytes(self.fd, expect, wait)


@pytest.fixture(params=["v1", "v2"])
def hand(request):
    with SimHand(generation=request.param, slave_id=1, serial_number="VXH-42") as h:
        yield h


@pytest.fixture
def line(hand):
    ln = Line(hand.port)
    yield ln
    ln.close()


def read_input(slave, address, count):
    return bytes([slave, 4]) + address.to_bytes(2, "big") + count.to_bytes(2, "big")


def registers(reply):
    return [int.from_bytes(reply[3 + 2 * i : 5 + 2 * i], "big") for i in range(reply[2] // 2)]


def test_device_info_registers(hand, line):
    reply = line.ask(read_input(1, 3010, 10), 25)
    assert len(reply) == 25
    assert crc16(reply[:-2]) == int.from_bytes(reply[-2:], "little")
    assert registers(reply) == text_registers("VXH-42")
    sku = line.ask(bytes([1, 3, 0x03, 0x85, 0, 1]), 7)
    assert registers(sku) == [1]
    fw = line.ask(read_input(1, 3000, 10), 25)
    assert bytes(b for r in registers(fw) for b in r.to_bytes(2, "big")).rstrip(b"\0").decode() == hand.firmware
    req = hand.seen(function=4, address=3010)[0]
    assert (req.slave, req.count, req.crc_ok, req.answered) == (1, 10, True, True)


def test_generations_differ(hand, line):
    touch = line.ask(read_input(1, 4300, 22), 49)
    if hand.generation == "v1":
        assert touch[1] == 4 and len(touch) == 49
    else:
        assert touch[:3] == bytes([1, 0x84, 2])  # IllegalDataAddress


# (fault, its options, the length of the faulty reply, a check of it)
@pytest.mark.parametrize(
    "kind, options, size, check",
    [
        ("exception", {"code": 7}, 5, lambda r: r == frame(bytes([1, 0x84, 7]))),
        ("bad_crc", {}, 25, lambda r: len(r) == 25 and crc16(r[:-2]) != int.from_bytes(r[-2:], "little")),
        ("other_slave", {"slave": 9}, 25,
         lambda r: r[0] == 9 and crc16(r[:-2]) == int.from_bytes(r[-2:], "little")),
        ("short", {"keep": 4}, 4, lambda r: len(r) == 4),
        ("few", {"keep": 2}, 9, lambda r: r[:3] == bytes([1, 4, 4]) and len(r) == 9
         and crc16(r[:-2]) == int.from_bytes(r[-2:], "little")),
        ("silent", {}, 0, lambda r: r == b""),
    ],
)
def test_faults_apply_to_the_next_request_only(kind, options, size, check):
    with SimHand() as hand:
        line = Line(hand.port)
        try:
            hand.fault(kind, **options)
            # A reply is read whole, however late; silence is heard out for half a second, which
            # a late hand can only make longer.
            faulty = line.ask(read_input(1, 3010, 10), size, wait=WAIT) if size else line.ask(
                read_input(1, 3010, 10), 25, wait=0.5)
            assert check(faulty), faulty.hex()
            good = line.ask(read_input(1, 3010, 10), 25)
            assert len(good) == 25 and good[1] == 4
            assert [r.fault for r in hand.requests] == [kind, None]
        finally:
            line.close()


def test_fault_bound_to_an_address_and_late_answer():
    with SimHand() as hand:
        line = Line(hand.port)
        try:
            hand.fault("exception", count=None, address=1001, code=2)
            hand.fault("late", address=2000, delay=0.2)
            for _ in range(2):
                assert line.ask(bytes([1, 3, 0x03, 0xE9, 0, 1]), 5) == frame(bytes([1, 0x83, 2]))
            assert len(line.ask(bytes([1, 3, 0x03, 0xE8, 0, 1]), 7)) == 7  # 1000 is unaffected
            start = time.monotonic()
            late = line.ask(read_input(1, 2000, 6), 17)
            assert len(late) == 17 and time.monotonic() - start >= 0.2
        finally:
            line.close()


def test_writes_reboot_and_broadcast():
    with SimHand(slave_id=1) as hand:
        line = Line(hand.port)
        try:
            multiple = bytes([1, 16, 0x04, 0x1C, 0, 3, 6, 0, 2, 0x01, 0xF4, 0x03, 0xE8])
            assert line.ask(multiple, 8) == frame(bytes([1, 16, 0x04, 0x1C, 0, 3]))
            assert [hand.holding[a] for a in (1052, 1053, 1054)] == [2, 500, 1000]
            assert hand.seen(function=16)[0].values == [2, 500, 1000]

            assert line.ask(bytes([1, 6, 0x03, 0xE8, 0, 5]), 8) == frame(bytes([1, 6, 0x03, 0xE8, 0, 5]))
            assert line.ask(bytes([1, 6, 0x03, 0xF1, 0, 1]), 8) == frame(bytes([1, 6, 0x03, 0xF1, 0, 1]))
            assert hand.reboots == 1 and hand.slave_id == 5
            assert line.ask(read_input(1, 3010, 10), 25, wait=0.3) == b""  # slave 1 is gone
            assert len(line.ask(read_input(5, 3010, 10), 25)) == 25

            assert line.ask(bytes([0, 6, 0x04, 0x21, 0, 1]), 8, wait=0.3) == b""  # broadcast: applied, unanswered
            assert hand.holding[1057] == 1
        finally:
            line.close()


# ---- an answer that a later request overtakes -------------------------------------------------
# A client of the SDK's kind waits for a reply for its attempt limit, unless its caller cancels the
# attempt sooner; one that settles then hears the line out until it has been silent for its guard
# time before it asks again. By the client's reckoning (11 bits a character) on a slow line, so
# that the hand's own delays once a test lets it go are small beside them:
SLOW_LINE = 2400
ATTEMPT_LIMIT = 0.05 + (8 + 25) * 11 / SLOW_LINE  # a read of ten registers and its reply
GUARD_TIME = 0.1 + 256 * 11 / SLOW_LINE  # the port's read time-out and a longest frame
# The record by which such a client tells of a time-out (see hand_support.served).
TIMED_OUT = "read_input_registers(address: 3010, count: 10) timeout, retry 0/3"


class Stopped:
    """Holds a process stopped while acquired, as a loaded machine may."""

    def __init__(self, pid):
        self.pid = pid

    def acquire(self):
        os.kill(self.pid, signal.SIGSTOP)
        wait_until(lambda: self.state() == "T", "the process to stop")

    def state(self):
        with open(f"/proc/{self.pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]

    def release(self):
        os.kill(self.pid, signal.SIGCONT)


def settle(line):
    """Hears the line out, dropping what comes, until it has been silent for the guard time."""
    while line.read(1, GUARD_TIME):
        pass


# What the hand did with its first answer: (whether it went out, whether a later request was on
# the line by then).
FIRST = {"sent, none waiting": (True, False), "sent, the next waiting": (True, True), "withheld": (False, True)}


# (the client, what of the hand the test holds, until when, replies the client's next request
# meets, what the hand did with its first answer, requests that `served` counts)
@pytest.mark.parametrize(
    "client, held, until, replies, first, counted",
    [
        # The hand's answer, late by the client's attempt limit, meets the repeat of a client that
        # did not settle: that client reads it for the repeat's, and the repeat counts.
        ("times out, asks again at once", "server", "the next request is heard", 2, "sent, the next waiting", 2),
        # A client that settles hears the late answer out before it asks again. (Where the test
        # gives no first answer, it is out before the client's next request, or, from a hand held
        # up for longer than the client waits, withheld: either way it meets nothing.)
        ("times out, settles", "server", "the client's time-out", 1, None, 1),
        # Past the time a client that settles waits, the answer is withheld ...
        ("times out, settles", "server", "the next request is heard", 1, "withheld", 1),
        # ... which after a cancelled attempt is its guard time alone: no time-out, no repeat.
        ("cancels, settles", "server", "the next request is heard", 1, "withheld", 2),
        # A hand held up while idle hears the request late, and answers at once: the answer is
        # prompt by the stamp of the read, but comes after the client's time-out. The hand judges
        # its lateness from its reader's last look before the read, which cannot be late: the
        # settling client's repeat counts once, and the answer met nothing (the reader's flag of
        # bytes on their way, cleared only after the pipe took them, made the hand take the
        # request's own bytes for a later request now and then).
        ("times out, settles", "reader", "the client's time-out", 1, None, 1),
        # Held up for less than a settling client's wait, the reader hears the request and the
        # repeat of a client that did not settle in one read: the answer, not later than that
        # wait even from the look before, meets the repeat, which counts.
        ("times out, asks again at once", "reader", "the next request is written", 2, "sent, the next waiting", 2),
        # Held up past a settling client's wait, the reader hears a request and the next in one
        # read, with one stamp: the answer may be later than that wait, and is withheld. The hand
        # cannot tell a settling client's repeat from one that did not settle (nor from one sent
        # twice): either repeat counts once.
        ("times out, settles", "reader", "past a settling client's wait", 1, "withheld", 1),
        ("times out, asks again at once", "reader", "past a settling client's wait", 1, "withheld", 1),
    ],
)
def test_an_overtaken_answer_is_withheld_only_past_a_settling_clients_wait(
        client, held, until, replies, first, counted):
    request = frame(read_input(1, 3010, 10))
    answer = frame(bytes([1, 4, 20]) + b"".join(r.to_bytes(2, "big") for r in text_registers("VXH-42")))
    with SimHand(baudrate=SLOW_LINE, serial_number="VXH-42") as hand:
        line = Line(hand.port)
        try:
            # The server stops at the hand's lock as it takes the request up; the hands' reader, a
            # process of its own, is stopped before it hears anything (and the server, idle, with
            # it).
            hold = hand._lock if held == "server" else Stopped(hand.reader.process.pid)
            hold.acquire()
            try:
                written = time.monotonic()
                os.write(line.fd, request)
                written_by = time.monotonic()
                if held == "server":
                    wait_until(lambda: hand.bytes_heard == len(request), "the hand to hear the request")
                if client.startswith("times out"):
                    assert line.read(1, ATTEMPT_LIMIT) == b""  # the held hand cannot answer
                    logging.getLogger("vexa_device_sdk.modbus.modbus_ctx").warning(TIMED_OUT)
                if until == "the client's time-out":
                    hold.release()
                    hold = None
                if client.endswith("settles"):
                    settle(line)
                os.write(line.fd, request)
                if until == "the next request is heard":
                    wait_until(lambda: hand.bytes_heard == 2 * len(request), "the hand to hear the next request")
                elif until == "past a settling client's wait":
                    # The hand's stall while idle: no event to wait for, a span to let pass.
                    time.sleep(max(0.0, written + ATTEMPT_LIMIT + GUARD_TIME - time.monotonic()) + 0.1)
            finally:
                if hold is not None:
                    hold.release()
            wait_until(lambda: len(hand.requests) == 2 and all(r.answered_after is not None for r in hand.requests),
                       "the hand's answers to both requests")
            first_request, repeat = hand.requests
            # Never stamped before the client wrote it, nor its reader's look before after that.
            assert first_request.arrived_from <= written_by - hand._started
            assert first_request.arrived >= written - hand._started
            # What met the client's next request, by the hand's word and on the line: its own
            # answer, and the first one if it went out once the next request was there.
            met = [first_request.answered and first_request.overtaken, repeat.answered].count(True)
            assert met == replies
            assert line.read(met * len(answer), WAIT) == answer * met
            assert line.read(1, 0.5) == b""  # nothing more, heard out for half a second
            if first is not None:
                assert (first_request.answered, first_request.overtaken) == FIRST[first]
            assert len(served(hand)) == counted
        finally:
            line.close()


def test_a_hand_starts_after_the_hands_reader_ended(capsys):
    """The hands' reader is started again for the next hand once it has ended; the hand it served
    says why it hears nothing more. A hand that stops lets go of what it shared with the reader."""
    with SimHand() as hand:
        line = Line(hand.port)
        try:
            assert len(line.ask(read_input(1, 3010, 10), 25)) == 25
            reader = hand.reader
            reader.process.kill()
            reader.process.wait()
        finally:
            line.close()
        hand._thread.join(WAIT)
        assert not hand._thread.is_alive()  # its pipe ended with the reader
        said = f"the simulated hands' reader (process {reader.process.pid}) was killed by signal 9: " \
               f"the hand on {hand.port} hears nothing more"
        assert said in capsys.readouterr().err
        shared = hand._reading
    assert shared.closed
    with SimHand() as hand:
        assert hand.reader is not reader and hand.reader.ended() is None
        line = Line(hand.port)
        try:
            assert len(line.ask(read_input(1, 3010, 10), 25)) == 25
        finally:
            line.close()


def test_a_hand_given_an_ended_reader_says_so_at_once(monkeypatch):
    ended = Reader()
    ended.process.kill()
    ended.process.wait()
    monkeypatch.setattr(Reader, "shared", classmethod(lambda cls: ended))
    hand = SimHand()
    with pytest.raises(RuntimeError) as e:
        hand.start()
    assert str(e.value) == f"the simulated hands' reader (process {ended.process.pid}) was killed by signal 9: " \
                           "it cannot hear a new hand"
    assert (hand.reader, hand._reading, hand._master) == (None, None, -1)


def test_interoperates_with_an_independent_encoder():
    """Frames built and parsed by pymodbus's RTU framer, not by this file's helpers."""
    from pymodbus.factory import ClientDecoder
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
    from pymodbus.register_read_message import ReadInputRegistersRequest
    from pymodbus.register_write_message import WriteSingleRegisterRequest

    with SimHand(serial_number="VXH-77") as hand:
        line = Line(hand.port)
        try:
            framer = ModbusRtuFramer(ClientDecoder())
            replies = []

            def exchange(request, expect):
                termios.tcflush(line.fd, termios.TCIFLUSH)
                os.write(line.fd, framer.buildPacket(request))
                framer.processIncomingPacket(line.read(expect, 5.0), replies.append, unit=1)
                return replies[-1]

            rr = exchange(ReadInputRegistersRequest(3010, 10, unit=1), 25)
            assert not rr.isError()
            assert rr.registers == text_registers("VXH-77")
            wr = exchange(WriteSingleRegisterRequest(1022, 3, unit=1), 8)
            assert not wr.isError() and (wr.address, wr.value) == (1022, 3)
            assert hand.holding[1022] == 3
        finally:
            line.close()


def test_the_upgrade_sibling_takes_a_frame_read_with_the_enter_ota_write():
    # The SDK takes an enter-OTA write that gets no answer in time as sent and goes on with its
    # first upgrade frame: a hand slow to read finds both in one read.
    with DfuSimHand(generation="v2") as hand:
        line = Line(hand.port)
        try:
            enter = frame(bytes([1, 6, 0x03, 0x84, 0, 1]))
            os.write(line.fd, enter + dfu_frame(1, 0xF0))
            assert line.read(8 + 11, WAIT) == enter + dfu_frame(1, 0xF0, bytes([2, 1, 0, 1, 0, 3]))
            assert hand.upgrade_requests == [(0xF0, {})]
        finally:
            line.close()
