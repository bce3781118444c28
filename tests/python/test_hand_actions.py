"""Stored gestures against the simulated hand: transfer and read back, the exact write vectors,
partial failures, running one, firmware rules, the records and the method arguments."""
import asyncio

import pytest

from support.hand_support import (FW, READ_HOLDING, WRITE_MULTIPLE, WRITE_SINGLE, SimHand, firmware, is_breakdown,
                                  failure_past_a_late_hand, last_request_served, last_try_past_a_late_hand,
                                  past_a_late_hand, run_logged, served, traffic)
from vexa_device_sdk import orvik

AID = orvik.ActionSequenceId
LINE = "\n          \t "
CLOSE = "\n      }"


@pytest.fixture(params=["v1", "v2"])
def hand(request):
    fw_type = FW.V1Touch if request.param == "v1" else FW.V2Standard
    with SimHand(generation=request.param) as h, firmware(fw_type):
        yield h


def row(index, duration, positions, speeds, strengths):
    """Twenty registers as the hand stores them: signed values as their 16-bit pattern."""
    return [index, duration] + positions + [v & 0xFFFF for v in speeds] + [v & 0xFFFF for v in strengths]


ROWS = [row(0, 500, [0, 100, 200, 300, 400, 65535], [100, -1, 0, 32767, -32768, 5], [-2, 0, 0, 0, 0, 7]),
        row(0x0105, 1000, [10] * 6, [-100] * 6, [50] * 6)]


# The rows' requests are sent once and awaited for the port's read time-out: a loaded machine that
# holds the simulated hand up past it fails the call, and it is made again (see past_a_late_hand).

async def test_transfer_then_read_back_the_same_rows(hand, client):
    assert await past_a_late_hand(hand, lambda: client.transfer_action_sequence(1, AID.CustomGesture3, ROWS)) == ()
    assert hand.sequences == {12: ROWS}
    sequence, read_from = await last_try_past_a_late_hand(
        hand, lambda: client.get_action_sequence(1, AID.CustomGesture3))
    assert type(sequence) is orvik.ActionSequence and sequence.action_id == AID.CustomGesture3
    assert [type(i) for i in sequence.data] == [orvik.ActionSequenceItem] * 2
    first, second = sequence.data
    assert (first.index, first.duration) == (0, 500)
    assert first.positions == [0, 100, 200, 300, 400, 65535]
    assert first.speeds == [100, -1, 0, 32767, -32768, 5]
    assert first.strengths == [-2, 0, 0, 0, 0, 7]
    # The index is the low byte of its register.
    assert (second.index, second.speeds, second.strengths) == (5, [-100] * 6, [50] * 6)
    assert traffic(hand, read_from) == [(WRITE_SINGLE, 1098, 1, [3 * 256 + 12]), (READ_HOLDING, 1099, 1, []),
                                        (READ_HOLDING, 1100, 20, []), (READ_HOLDING, 1100, 20, []),
                                        (WRITE_SINGLE, 1098, 1, [4 * 256 + 12])]


async def test_two_row_transfer_writes_exactly_this(hand, client):
    rows = [list(range(20)), list(range(100, 120))]
    result, first = await last_try_past_a_late_hand(
        hand, lambda: client.transfer_action_sequence(1, AID.CustomGesture1, rows))
    assert result == ()
    assert traffic(hand, first) == [(WRITE_SINGLE, 1098, 1, [266]), (WRITE_SINGLE, 1099, 1, [2]),
                                    (WRITE_MULTIPLE, 1100, 20, rows[0]), (WRITE_MULTIPLE, 1100, 20, rows[1]),
                                    (WRITE_SINGLE, 1098, 1, [522])]


async def test_empty_transfer_and_empty_read(hand, client):
    assert await client.transfer_action_sequence(1, AID.DefaultGestureOpen, []) == ()
    assert traffic(hand) == [(WRITE_SINGLE, 1098, 1, [257]), (WRITE_SINGLE, 1099, 1, [0]),
                             (WRITE_SINGLE, 1098, 1, [513])]
    sequence = await client.get_action_sequence(1, AID.DefaultGestureOpen)
    assert sequence.data == []


def rows_of(sequence):
    """The registers of each row of a sequence read back, as `row` builds them."""
    return [row(i.index, i.duration, i.positions, i.speeds, i.strengths) for i in sequence.data]


def read_requests(action_id, rows):
    """The requests of a read of `action_id` holding `rows`, as the hand sees them."""
    return ([(WRITE_SINGLE, 1098, 1, [3 * 256 + action_id]), (READ_HOLDING, 1099, 1, [])]
            + [(READ_HOLDING, 1100, 20, [])] * len(rows) + [(WRITE_SINGLE, 1098, 1, [4 * 256 + action_id])])


STORED = [row(i, 100 * i, [i] * 6, [-i] * 6, [i] * 6) for i in (1, 2, 3)]
NEW = [row(i, 7, [i] * 6, [i] * 6, [i] * 6) for i in (4, 5, 6)]
ROW_READ = "read_holding_registers(address: 1100, count: 20)"
ROW_WRITE = "write_multiple_registers(address: 1100, data: [" + ", ".join(map(str, NEW[1])) + "])"


def row_fault(call, fault, cause):
    return pytest.param(call, fault, cause, id=f"{call}-{fault['kind']}")


# Each read of the data window hands out the next row and each write appends one: a row request is
# sent once, and whatever becomes of its reply (here the second row's) the call fails, sends nothing
# more, and leaves the hand holding the sequence it held. Asked again, a read would return the rows
# after the lost one, and a write would store its row twice, each as a success.
@pytest.mark.parametrize("call, fault, cause", [
    row_fault("read", dict(kind="silent"), ROW_READ + " timeout, sent once"),
    row_fault("read", dict(kind="bad_crc"), ROW_READ + ' failed: Crc("reply check value 0x'),
    row_fault("read", dict(kind="short"),
              ROW_READ + ' failed: ShortReply("reply stopped after 3 of 45 bytes"), sent once'),
    row_fault("read", dict(kind="few", keep=19),
              ROW_READ + ' failed: ByteCountMismatch("reply carries 38 register bytes, expected 40"), sent once'),
    row_fault("transfer", dict(kind="silent"), ROW_WRITE + " timeout, sent once"),
    row_fault("transfer", dict(kind="bad_crc"), ROW_WRITE + ' failed: Crc("reply check value 0x'),
    row_fault("transfer", dict(kind="short"),
              ROW_WRITE + ' failed: ShortReply("reply stopped after 3 of 8 bytes"), sent once'),
])
async def test_a_row_request_is_sent_once_and_its_failure_ends_the_call(hand, client, call, fault, cause):
    # Every request of these calls is sent once and awaited for the port's read time-out: a loaded
    # machine that holds the simulated hand up past it fails them with a time-out of their own,
    # and they are made again (see past_a_late_hand).
    assert await past_a_late_hand(hand, lambda: client.transfer_action_sequence(1, AID.CustomGesture2, STORED)) == ()
    function = READ_HOLDING if call == "read" else WRITE_MULTIPLE

    def failing_call():
        if call == "read":
            return client.get_action_sequence(1, AID.CustomGesture2)
        return client.transfer_action_sequence(1, AID.CustomGesture2, NEW)

    error, first = await failure_past_a_late_hand(
        hand, lambda: hand.fault(count=1, function=function, address=1100, skip=1, **fault), failing_call)
    prefix = "Error getting action sequence item: " if call == "read" else "Error transferring action sequence: "
    assert str(error).startswith(prefix + cause)
    assert str(error).endswith(", sent once")
    # What the hand holds reads back whole, the row count it gives included.
    assert hand.sequences == {11: STORED}
    await last_request_served(hand)
    read_back = len(hand.requests)
    assert rows_of(await past_a_late_hand(hand, lambda: client.get_action_sequence(1, AID.CustomGesture2))) == STORED
    if call == "read":
        failed = read_requests(11, STORED)[:4]
    else:
        failed = [(WRITE_SINGLE, 1098, 1, [256 + 11]), (WRITE_SINGLE, 1099, 1, [3]),
                  (WRITE_MULTIPLE, 1100, 20, NEW[0]), (WRITE_MULTIPLE, 1100, 20, NEW[1])]
    whole, back = traffic(hand, first), traffic(hand, read_back)
    assert whole[:len(whole) - len(back)] == failed
    # The read back, made again only where the hand was late: its last attempt reads it all.
    assert back[-len(read_requests(11, STORED)):] == read_requests(11, STORED)


async def test_the_longest_sequence_transfers_and_reads_back_whole(hand, client):
    rows = [row(i, 3 * i, [i] * 6, [-i] * 6, [i % 7] * 6) for i in range(255)]
    # 510 requests sent once, each with the read time-out to be answered in: a loaded machine
    # holds the simulated hand up past it now and then, and the call is made again.
    assert await past_a_late_hand(hand, lambda: client.transfer_action_sequence(1, AID.CustomGesture6, rows)) == ()
    assert hand.sequences == {15: rows}
    assert rows_of(await past_a_late_hand(hand, lambda: client.get_action_sequence(1, AID.CustomGesture6))) == rows


async def test_a_run_issued_during_a_transfer_never_lands_inside_it(hand, client):
    async def both():
        transfer = client.transfer_action_sequence(1, AID.CustomGesture1, [[i] * 20 for i in range(3)])
        run = client.run_action_sequence(1, AID.CustomGesture2)
        ended = await asyncio.gather(transfer, run, return_exceptions=True)
        for outcome in ended:
            if isinstance(outcome, BaseException):
                raise outcome
        return ended

    ended, first = await last_try_past_a_late_hand(hand, both)
    assert ended == [(), ()]
    words = [r.values[0] for r in served(hand, first)]
    run_at = words.index(6 * 256 + 11)
    assert run_at in (0, len(words) - 1), words
    assert hand.sequences[10] == [[i] * 20 for i in range(3)]
    # The hand runs the gesture on each Run write it takes, a repeat after a late answer too.
    assert hand.runs == [11] * len(hand.seen(address=1098, values=[6 * 256 + 11]))


@pytest.mark.parametrize("action_id, word", [(AID.DefaultGestureOpen, 1537), (AID.DefaultGestureFist, 1538),
                                             (AID.CustomGesture1, 1546), (AID.CustomGesture6, 1551)])
async def test_run_writes_the_run_command(hand, client, action_id, word):
    assert await client.run_action_sequence(1, action_id) == ()
    assert traffic(hand) == [(WRITE_SINGLE, 1098, 1, [word])]
    # The hand runs the gesture on each Run write it takes, a repeat after a late answer too.
    assert hand.runs == [int(action_id)] * len(hand.seen(address=1098))


async def test_failure_texts_of_run_and_read(hand, client):
    hand.fault("silent", count=None)
    with pytest.raises(RuntimeError) as e:
        await client.run_action_sequence(1, AID.CustomGesture1)
    assert str(e.value) == ("Error running action sequence: write_single_register(address: 1098, value: 1546) "
                            "failed after 3 attempts")
    with pytest.raises(RuntimeError) as e:
        await client.get_action_sequence(1, AID.CustomGesture1)
    assert str(e.value) == ("Error getting action sequence item: write_single_register(address: 1098, value: 778) "
                            "failed after 3 attempts")


async def test_protobuf_firmware():
    with SimHand(generation="v1") as hand, firmware(FW.RS485Protobuf):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        for method in ("get_action_sequence", "run_action_sequence"):
            with pytest.raises(Exception) as e:
                await getattr(client, method)(1, AID.CustomGesture1)
            assert is_breakdown(e.value) and str(e.value).endswith("assertion failed: Self::is_modbus()")
        assert hand.requests == []
        # The transfer reads no firmware type.
        result, first = await last_try_past_a_late_hand(
            hand, lambda: client.transfer_action_sequence(1, AID.CustomGesture1, [[1] * 20]))
        assert result == ()
        assert [r.address for r in served(hand, first)] == [1098, 1099, 1100, 1098]


def test_records_of_the_action_operations(python_run):
    records, _ = run_logged(python_run, "action_operations")
    api = [(level, msg) for name, level, msg in records if name == "vexa_device_sdk.orvik.api"]
    assert api == [
        ("DEBUG", "Slave[1], set_action_cmd: SetStart, CustomGesture1"),
        ("INFO", "transfer_action_sequence len: 1, CustomGesture1"),
        ("DEBUG", "Slave[1], set_action_cmd: SetFinish, CustomGesture1"),
        ("DEBUG", "Slave[1], set_action_cmd: ReadStart, CustomGesture1"),
        ("DEBUG", "Slave[1], set_action_cmd: ReadFinish, CustomGesture1"),
        ("INFO", "run_action_sequence: DefaultGestureFist"),
        ("DEBUG", "Slave[1], set_action_cmd: Run, DefaultGestureFist"),
    ]


# ---- method arguments ------------------------------------------------------------------------------

ROW_ERRORS = [
    ([[0] * 19], RuntimeError, "Each sequence must have exactly 20 elements"),
    ([[0] * 20, [0] * 21], RuntimeError, "Each sequence must have exactly 20 elements"),
    ([[0] * 20, []], RuntimeError, "Each sequence must have exactly 20 elements"),
    # The hand gives the row count back in one byte: a longer sequence could not be read back.
    ([[0] * 20] * 256, RuntimeError, "At most 255 sequences can be transferred, not 256"),
    ([[0] * 20] * 300, RuntimeError, "At most 255 sequences can be transferred, not 300"),
    ("abc", TypeError, "argument 'sequences': "),
    (["a" * 20], TypeError, "argument 'sequences': "),
    ([3], TypeError, "argument 'sequences': "),
    ([[0] * 19 + [65536]], OverflowError, "out of range integral type conversion attempted"),
    ([[-1] + [0] * 19], OverflowError, "out of range integral type conversion attempted"),
    ([[0.5] * 20], TypeError, "argument 'sequences': "),
    (5, TypeError, "argument 'sequences': "),
]


@pytest.mark.parametrize("sequences, error, text", ROW_ERRORS)
async def test_transfer_refuses_at_the_call(hand, client, sequences, error, text):
    with pytest.raises(error) as e:
        client.transfer_action_sequence(1, AID.CustomGesture1, sequences)
    assert str(e.value).startswith(text)
    assert hand.requests == []


def test_the_row_check_is_logged_at_error(python_run):
    records, lines = run_logged(python_run, "refused_rows")
    texts = ["Each sequence must have exactly 20 elements",
             "At most 255 sequences can be transferred, not 65536"]
    assert [line[len("raised: "):] for line in lines if line.startswith("raised: ")] == texts
    assert "requests: 0" in lines
    assert [(level, msg) for name, level, msg in records
            if name == "vexa_device_sdk.python.orvik.modbus_client"] == [("ERROR", t) for t in texts]


async def test_rows_as_tuples_and_keywords(hand, client):
    rows = (tuple(range(20)), range(20, 40))
    assert await past_a_late_hand(
        hand, lambda: client.transfer_action_sequence(slave_id=1, action_id=AID.CustomGesture5, sequences=rows)) == ()
    assert hand.sequences[14] == [list(range(20)), list(range(20, 40))]


@pytest.mark.parametrize("method, extra", [("get_action_sequence", ()), ("run_action_sequence", ()),
                                           ("transfer_action_sequence", ([],))])
async def test_action_id_must_be_the_enum(hand, client, method, extra):
    with pytest.raises(TypeError) as e:
        getattr(client, method)(1, 10, *extra)
    assert str(e.value) == "argument 'action_id': 'int' object cannot be converted to 'ActionSequenceId'"
    with pytest.raises(OverflowError):
        getattr(client, method)(-1, 10, *extra)
    assert hand.requests == []


# ---- records ---------------------------------------------------------------------------------------

ITEM_TEXT = ("ActionSequenceItem {" + LINE + "index: 0," + LINE + "duration: 500," + LINE
             + "positions: [0, 0, 0, 0, 0, 0]," + LINE + "speeds: [100, 100, 100, 100, 100, 100]," + LINE
             + "strengths: [-1, -1, -1, -1, -1, -1]" + CLOSE)


def test_action_sequence_item_record():
    item = orvik.ActionSequenceItem(0, 500, [0] * 6, [100] * 6, [-1] * 6)
    assert (item.index, item.duration, item.positions, item.speeds, item.strengths) == (
        0, 500, [0] * 6, [100] * 6, [-1] * 6)
    assert item.description == item.desc() == ITEM_TEXT
    assert len(ITEM_TEXT.split("\n")) == 7
    for lists in ([], [1] * 5, [1] * 7):
        assert orvik.ActionSequenceItem(1, 1, lists, lists, lists).positions == lists


@pytest.mark.parametrize("args, error", [
    ((256, 0, [], [], []), OverflowError), ((0, 65536, [], [], []), OverflowError),
    ((0, 0, [65536], [], []), OverflowError), ((0, 0, [], [32768], []), OverflowError),
    ((0, 0, [], [], [-32769]), OverflowError), ((0, 0, "12", [], []), TypeError),
])
def test_action_sequence_item_refuses(args, error):
    with pytest.raises(error):
        orvik.ActionSequenceItem(*args)


def test_action_sequence_record_copies_its_rows():
    item = orvik.ActionSequenceItem(0, 500, [0] * 6, [100] * 6, [-1] * 6)
    sequence = orvik.ActionSequence(AID.DefaultGestureFist, [item, item])
    first, second = sequence.data
    assert first is not second and first is not item
    assert first.description == second.description == ITEM_TEXT
    assert sequence.data[0] is not sequence.data[0]
    assert sequence.action_id == AID.DefaultGestureFist
    assert sequence.description == ("ActionSequence {" + LINE + "action_id: DefaultGestureFist," + LINE
                                    + "data: [" + ITEM_TEXT + ", " + ITEM_TEXT + "]" + CLOSE)
    empty = orvik.ActionSequence(AID.CustomGesture1, [])
    assert empty.data == []
    assert empty.description == "ActionSequence {" + LINE + "action_id: CustomGesture1," + LINE + "data: []" + CLOSE
    assert not hasattr(empty, "desc")


def test_action_sequence_argument_errors():
    item = orvik.ActionSequenceItem(0, 0, [], [], [])
    with pytest.raises(TypeError, match="^argument 'action_id': "):
        orvik.ActionSequence(1, [item])
    with pytest.raises(TypeError) as e:
        orvik.ActionSequence(AID.DefaultGestureOpen, [item, 3])
    assert str(e.value) == "argument 'data': 'int' object cannot be converted to 'ActionSequenceItem'"
