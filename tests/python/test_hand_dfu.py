"""PyModbusClient.start_dfu against simulated hands in their upgrade mode: whole upgrades by both
procedures, what the two callables hear, images refused before the hand is touched, replies cut
up on the way, failures that must end Aborted, and upgrades of two hands at once."""
import asyncio
import gc
import json
import logging
import struct
import threading
import weakref

import pytest

import vexa_device_sdk as sdk
from support.hand_support import FW, firmware, generation_of, is_breakdown
from support.log_support import kept
from sim_dfu_hand import ERR_FW_CRC_CHECK, FATAL_OTA_DISABLED, DfuSimHand, crc32_words, trailer_image
from vexa_device_sdk import orvik
from support.port_support import port_held
from support.wait_support import until, wait_until

IDLE, STARTING, STARTED, TRANSFER, COMPLETED, ABORTED = range(6)
# Its records are Debug: enabled before its first one, as the module reads a logger's level then.
ORVIK_BUILDER = "vexa_device_sdk.proto.orvik.msg_builder.orvik_msg_builder"
logging.getLogger(ORVIK_BUILDER).setLevel(logging.DEBUG)
V2, V1 = FW.V2Standard, FW.V1Standard
MIB = 1 << 20


class Reports:
    """What the two callables hear, in the order they hear it; `ended` once a final state came."""

    def __init__(self):
        self.loop = asyncio.get_running_loop()
        self.ended = asyncio.Event()
        self.heard = []  # ("state", slave, state) and ("progress", slave, value), in order

    def state(self, slave_id, state):
        self.heard.append(("state", slave_id, state))
        if state in (COMPLETED, ABORTED):
            self.loop.call_soon_threadsafe(self.ended.set)

    def progress(self, slave_id, value):
        self.heard.append(("progress", slave_id, value))

    @property
    def states(self):
        return [s for kind, _, s in self.heard if kind == "state"]

    @property
    def progress_values(self):
        return [p for kind, _, p in self.heard if kind == "progress"]

    async def until_ended(self, timeout=60):
        """Until a final state came; given up once nothing new has been heard for `timeout` s. A
        1 MiB upgrade on a crowded machine under the sanitizers may take longer than that in all,
        but one that is stuck tells nothing more."""
        heard = -1
        while len(self.heard) != heard:
            heard = len(self.heard)
            try:
                await asyncio.wait_for(self.ended.wait(), timeout)
                return
            except TimeoutError:
                pass
        raise AssertionError(f"nothing heard for {timeout} s and no final state: {self.heard[-5:]}")


def image_of(size, seed=1):
    return bytes((seed + i * 7 + (i >> 9)) & 0xFF for i in range(size))


def write_image(tmp_path, data, name="image.bin"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def file_for(fw_type, image):
    """The firmware file of `image` for `fw_type`'s procedure."""
    return image if fw_type == V2 else trailer_image(image)


def expected_progress(fw_type, size):
    """The command-frame procedure reports after every piece but the first (60 bytes each); the
    protobuf one after every piece not at offset 0 (499 bytes each)."""
    piece = 60 if fw_type == V2 else 499
    return [struct.unpack("f", struct.pack("f", min(o + piece, size) / size))[0] for o in range(piece, size, piece)]


def ota_writes(hand):
    return hand.seen(function=6, address=900)


async def upgrade(client, path, reports, wait_secs=0, slave_id=1):
    result = await client.start_dfu(slave_id, path, wait_secs, reports.state, reports.progress)
    assert result == ()
    await reports.until_ended()


@pytest.mark.parametrize("fw_type", [V2, V1], ids=["command-frames", "protobuf"])
@pytest.mark.parametrize("size", [1000, MIB], ids=["small", "1MiB"])
async def test_whole_upgrade(tmp_path, fw_type, size):
    image = image_of(size)
    path = write_image(tmp_path, file_for(fw_type, image))
    with DfuSimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        await upgrade(client, path, reports)
        assert bytes(hand.image) == image
        assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert reports.progress_values == expected_progress(fw_type, size)
        assert {slave for _, slave, _ in reports.heard} == {1}
        assert [(r.function, r.address, r.values) for r in hand.requests] == [(6, 900, [1])]
        # One joint order: the states up to Transfer, every progress report, then Completed last.
        kinds = [kind for kind, _, _ in reports.heard]
        assert kinds == ["state"] * 3 + ["progress"] * len(reports.progress_values) + ["state"]
        if fw_type == V2:
            commands = [c for c, _ in hand.upgrade_requests]
            assert commands[:2] == [0xF0, 0xF1] and commands[-1] == 0xF3
            assert hand.upgrade_requests[1][1]["size"] == size
            assert hand.upgrade_requests[-1][1]["crc"] == crc32_words(image)
        else:
            assert hand.firmware_info == {"version": 0x0102, "size": size, "crc": crc32_words(image)}
        # The upgrade has let go of the port: another client can open it at once.
        orvik.PyModbusClient(hand.port, 115200, 1)


async def test_a_protobuf_upgrade_logs_each_request_it_encodes(tmp_path):
    path = write_image(tmp_path, file_for(V1, image_of(1000)))
    with kept(ORVIK_BUILDER, fields=("levelno", "message")) as records, \
            DfuSimHand(generation="v1") as hand, firmware(V1):
        await upgrade(orvik.PyModbusClient(hand.port, 115200, 1), path, Reports())
        await records.until(lambda got: got, "a request's record")
    assert {(level, message.split(" ", 1)[0]) for level, message in records.list()} == \
        {(logging.DEBUG, "encode_app_to_mtr:")}


@pytest.mark.parametrize("delivery", ["split", "bytes", "noise", "joined"])
async def test_replies_cut_up_or_joined_on_the_way(tmp_path, delivery):
    image = image_of(700)
    path = write_image(tmp_path, image)
    with DfuSimHand(generation="v2") as hand, firmware(V2):
        hand.delivery = delivery
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        await upgrade(client, path, reports)
        assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert bytes(hand.image) == image


@pytest.mark.parametrize("fw_type, data, message", [
    (V2, None, "file not exists"),
    (V2, b"", "file path is empty"),
    (V2, bytes(60), "File size too small"),
    (V2, 1 << 24, "File size too large"),
    (V1, bytes(512), "File size too small"),
    (V1, trailer_image(image_of(600), size=621), "image size in trailer (621) exceeds file size (620)"),
], ids=["missing", "empty-path", "60-bytes", "16MiB", "512-bytes", "trailer-beyond-file"])
async def test_bad_images_are_refused_before_any_register_write(tmp_path, fw_type, data, message):
    if data is None:
        path = str(tmp_path / "missing.bin")
    elif data == b"":
        path = ""
    elif isinstance(data, int):
        path = str(tmp_path / "huge.bin")
        with open(path, "wb") as f:
            f.truncate(data)  # sparse: costs nothing on disk
    else:
        path = write_image(tmp_path, data)
    with DfuSimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        with pytest.raises(RuntimeError) as e:
            await client.start_dfu(1, path, 0, reports.state, reports.progress)
        assert str(e.value) == "Error starting DFU: " + message
        assert hand.requests == []
        assert reports.heard == []
        # The client is untouched: its context is still open.
        assert (await client.get_device_fw_version(1)).startswith("V")


@pytest.mark.parametrize("fw_type, data", [
    (V2, image_of(61)),
    (V1, trailer_image(image_of(493))),
], ids=["61-bytes", "513-bytes"])
async def test_smallest_images_upgrade(tmp_path, fw_type, data):
    path = write_image(tmp_path, data)
    with DfuSimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        await upgrade(client, path, reports)
        assert reports.states[-1] == COMPLETED
        image = data if fw_type == V2 else data[:-20]
        # 61 bytes: the last byte's piece reports 1.0; 493 bytes: one piece at 0, which reports none.
        assert reports.progress_values == ([1.0] if fw_type == V2 else [])
        assert bytes(hand.image) == image


async def test_largest_command_frame_image_is_accepted(tmp_path):
    path = str(tmp_path / "largest.bin")
    with open(path, "wb") as f:
        f.truncate((1 << 24) - 1)
    with DfuSimHand(generation="v2") as hand, firmware(V2):
        hand.start_status = 2  # the hand refuses it; the announced size is what counts here
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        await upgrade(client, path, reports)
        assert hand.upgrade_requests[1] == (0xF1, {"size": (1 << 24) - 1, "guard": bytes([0x5A, 0xA5, 0x5A])})
        assert reports.states == [STARTING, ABORTED]


@pytest.mark.parametrize("refusal", ["start", "transfer-done"])
async def test_a_refusing_hand_ends_aborted_never_completed(tmp_path, refusal):
    path = write_image(tmp_path, image_of(300))
    with DfuSimHand(generation="v2") as hand, firmware(V2):
        if refusal == "start":
            hand.start_status = 1
        else:
            hand.done_status = 1
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        await upgrade(client, path, reports)
        assert reports.states[-1] == ABORTED
        assert COMPLETED not in reports.states
        # The hand was told to leave its upgrade mode (after a refused image, without waiting for
        # its answer: the hand may read it after the report).
        await until(lambda: hand.upgrade_requests[-1][0] == 0xF4)
        assert hand.upgrade_requests[-1] == (0xF4, {"code": 4})


@pytest.mark.parametrize("damaged, verdicts, transfers, end, error", [
    (True, [], 4, ABORTED, "OTA not finished after 3 fresh starts, last status: ERR_FW_CRC_CHECK, DFU aborted"),
    (False, [FATAL_OTA_DISABLED], 1, ABORTED, "OTA refused by the device, status: FATAL_OTA_DISABLED, DFU aborted"),
    (False, [ERR_FW_CRC_CHECK], 2, COMPLETED, None),
], ids=["keeps-refusing", "upgrade-disabled", "refuses-once"])
async def test_a_first_generation_hand_that_refuses_the_image(tmp_path, caplog, damaged, verdicts, transfers, end,
                                                              error):
    # Each refusal sends the transfer back to offset 0; the fourth is one fresh start too many.
    image = image_of(600)
    data = bytearray(trailer_image(image))
    if damaged:
        data[10] ^= 0x01  # after the trailer's CRC was taken: the hand's check fails every time
    path = write_image(tmp_path, bytes(data))
    with DfuSimHand(generation="v1") as hand, firmware(V1):
        hand.verdicts = list(verdicts)
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        await upgrade(client, path, reports)
        assert reports.states == [STARTING, STARTED, TRANSFER, end]
        # Nothing was sent after the answer that ended it.
        assert [f["offset"] for c, f in hand.upgrade_requests if c == 3] == [0, 499] * transfers
        def errors():
            return [r.getMessage() for r in caplog.records
                    if r.name == "vexa_device_sdk.orvik.device_ota" and r.levelname == "ERROR"]
        # The upgrade's records are no call's: they reach logging on their own line, beside the
        # reports, so the one awaited here may come just after the last report.
        if error:
            await until(lambda: errors())
        assert errors() == ([error] if error else [])
        if end == COMPLETED:
            assert bytes(hand.image) == image
        # The upgrade has let go of the port: another client can open it at once.
        orvik.PyModbusClient(hand.port, 115200, 1)


async def test_callables_that_raise_are_logged_and_the_upgrade_goes_on(tmp_path, caplog):
    path = write_image(tmp_path, image_of(400))
    calls = []
    done = asyncio.Event()
    loop = asyncio.get_running_loop()

    def state_cb(slave_id, state):
        calls.append(state)
        if state == COMPLETED:
            loop.call_soon_threadsafe(done.set)
        if len(calls) == 1:
            raise ValueError("first report refused")

    def progress_cb(value):  # one parameter: every call fails with a TypeError
        raise AssertionError("never called with one argument")

    with DfuSimHand(generation="v2") as hand, firmware(V2):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.start_dfu(1, path, 0, state_cb, progress_cb) == ()
        await asyncio.wait_for(done.wait(), 60)
        assert calls == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert bytes(hand.image) == image_of(400)
    failures = [r for r in caplog.records
                if r.name == "vexa_device_sdk.python.orvik.modbus_client" and r.levelname == "ERROR"]
    texts = [r.getMessage() for r in failures]
    assert all(t.startswith("Failed to call Python callback: ") for t in texts)
    assert texts[0].startswith("Failed to call Python callback: ValueError: first report refused")
    assert "Traceback" in texts[0] and "state_cb" in texts[0]
    assert sum("TypeError" in t for t in texts) == len(expected_progress(V2, 400))


async def test_a_callable_that_blocks_does_not_hold_the_upgrade_back(tmp_path):
    # The progress callable waits until the hand has judged the whole image: if the upgrade waited
    # for Python, the hand would never get there.
    image = image_of(3000)
    path = write_image(tmp_path, image)
    release = threading.Event()
    with DfuSimHand(generation="v2") as hand, firmware(V2):
        reports = Reports()

        def progress(slave_id, value):
            release.wait(60)
            reports.progress(slave_id, value)

        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.start_dfu(1, path, 0, reports.state, progress) == ()
        await until(hand.finished.is_set, timeout=60)
        assert bytes(hand.image) == image
        release.set()
        await reports.until_ended()
        assert reports.progress_values == expected_progress(V2, len(image))
        assert reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]


async def test_two_hands_with_one_slave_id_on_two_ports_upgrade_at_once(tmp_path):
    images = [image_of(6000, seed=1), image_of(5000, seed=2)]
    paths = [write_image(tmp_path, im, f"image{i}.bin") for i, im in enumerate(images)]
    with DfuSimHand(generation="v2") as a, DfuSimHand(generation="v2") as b, firmware(V2):
        clients = [orvik.PyModbusClient(h.port, 115200, 1) for h in (a, b)]
        reports = [Reports(), Reports()]
        await asyncio.gather(*(upgrade(c, p, r) for c, p, r in zip(clients, paths, reports)))
        for hand, image, r in zip((a, b), images, reports):
            assert bytes(hand.image) == image
            assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED]


async def test_a_start_is_refused_while_the_upgrade_runs_and_accepted_after_it(tmp_path):
    path = write_image(tmp_path, image_of(500))
    with DfuSimHand(generation="v2") as hand, firmware(V2):
        hand.hold.clear()  # the upgrade waits in Starting until the hand speaks
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        first = Reports()
        assert await client.start_dfu(1, path, 0, first.state, first.progress) == ()
        second = Reports()
        with pytest.raises(RuntimeError) as e:
            await client.start_dfu(1, path, 0, second.state, second.progress)
        assert str(e.value) == "Error starting DFU: dfu is not available"
        hand.hold.set()
        await first.until_ended()
        assert first.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert second.heard == []

        # After Completed, a client opened anew starts another upgrade.
        hand.upgrading = False
        hand.holding[900] = 0
        again = Reports()
        await upgrade(orvik.PyModbusClient(hand.port, 115200, 1), path, again)
        assert again.states == [STARTING, STARTED, TRANSFER, COMPLETED]


async def test_first_generation_protobuf_firmware_breaks_down_and_ends_aborted(tmp_path):
    path = write_image(tmp_path, trailer_image(image_of(600)))
    with DfuSimHand(generation="v1") as hand, firmware(FW.RS485Protobuf):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        with pytest.raises(Exception) as e:
            await client.start_dfu(1, path, 0, reports.state, reports.progress)
        assert is_breakdown(e.value)
        assert "assertion failed: Self::is_modbus()" in str(e.value)
        await reports.until_ended()
        assert reports.states == [STARTING, ABORTED]
        assert hand.requests == []


async def test_a_wait_beyond_any_clock_is_clamped_and_cancelling_it_ends_aborted(tmp_path):
    path = write_image(tmp_path, trailer_image(image_of(600)))
    with DfuSimHand(generation="v1") as hand, firmware(V1):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        call = asyncio.ensure_future(client.start_dfu(1, path, 2 ** 64 - 1, reports.state, reports.progress))
        await until(lambda: ota_writes(hand))
        # Waiting, not reopening at once as an overflowed timer would.
        await asyncio.sleep(0.3)
        assert hand.upgrade_requests == [] and not call.done()
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        await reports.until_ended()
        assert reports.states == [STARTING, ABORTED]


@pytest.mark.parametrize("args, error, text", [
    ((1, b"/tmp/x", 0, None, None), TypeError, "argument 'dfu_file_path': "),
    ((1, "/tmp/x", -1, None, None), OverflowError, ""),
    ((1, "/tmp/x", 2 ** 64, None, None), OverflowError, ""),
    ((1, "/tmp/x", 0, None), TypeError, "start_dfu"),
])
async def test_argument_errors_are_raised_by_the_call(args, error, text):
    with DfuSimHand(generation="v2") as hand:
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        with pytest.raises(error) as e:
            client.start_dfu(*args)
        assert text in str(e.value)
        assert hand.requests == []


def test_a_silent_hand_ends_aborted_and_the_reports_are_logged(tmp_path, python_run):
    # The silence limit (30 s) is shortened through the environment for this process only.
    path = write_image(tmp_path, image_of(200))
    r = python_run(module="children.dfu_silence_child", args=[path], env={"VEXA_DFU_SILENCE_MS": "400"})
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["whole"] == [STARTING, STARTED, TRANSFER, COMPLETED]
    # Device Info, Start Upgrade and the first piece are answered; the second piece is not.
    assert out["silent"] == [STARTING, STARTED, TRANSFER, ABORTED]
    assert out["last"] == [0xF4, 4]
    client = [(level, msg) for name, level, msg in out["records"]
              if name == "vexa_device_sdk.python.orvik.modbus_client"]
    assert client[:2] == [("DEBUG", "DFU state: Starting"), ("DEBUG", "DFU state: Started")]
    assert ("DEBUG", "DFU progress: 60.00%") in client
    assert ("DEBUG", "DFU progress: 100.00%") in client
    assert ("DEBUG", "DFU state: Aborted") in client
    ota = [(level, msg) for name, level, msg in out["records"] if name == "vexa_device_sdk.orvik.device_ota"]
    assert ("ERROR", "no response from slave[1] within 400 ms, DFU aborted") in ota


class Owner:
    """The usual shape: an object that owns the client and hands its own methods to the upgrade."""

    def __init__(self, port):
        self.client = orvik.PyModbusClient(port, 115200, 1)
        self.reports = Reports()

    def state(self, slave_id, state):
        self.reports.state(slave_id, state)

    def progress(self, slave_id, value):
        self.reports.progress(slave_id, value)


async def complete(owner, hand, path):
    assert await owner.client.start_dfu(1, path, 0, owner.state, owner.progress) == ()
    await owner.reports.until_ended()
    assert owner.reports.states == [STARTING, STARTED, TRANSFER, COMPLETED]


async def cancel(owner, hand, path):
    # The protobuf procedure waits for the hand between its register write and its reopening.
    call = asyncio.ensure_future(owner.client.start_dfu(1, path, 2 ** 32, owner.state, owner.progress))
    # Starting reaches the callable through the loop: a loaded machine may bring the write to the
    # hand first, and an upgrade cancelled before Starting came is aborted without it.
    await until(lambda: ota_writes(hand) and STARTING in owner.reports.states, "Starting and the enter-upgrade write")
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    await owner.reports.until_ended()
    assert owner.reports.states == [STARTING, ABORTED]


async def refuse(owner, hand, path):
    with pytest.raises(RuntimeError, match="file not exists"):
        await owner.client.start_dfu(1, path + ".missing", 0, owner.state, owner.progress)


@pytest.mark.parametrize("fw_type, end", [(V2, complete), (V1, cancel), (V2, refuse)],
                         ids=["completed", "cancelled", "refused"])
async def test_an_owner_dropped_after_its_upgrade_ended_is_collected_and_frees_its_port(tmp_path, fw_type, end):
    path = write_image(tmp_path, file_for(fw_type, image_of(600)))
    with DfuSimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        owner = Owner(hand.port)
        await end(owner, hand, path)
        gone = weakref.ref(owner)
        del owner
        # The upgrade's last holder may be a worker still leaving its final report.
        await until(lambda: gc.collect() is not None and gone() is None, "the owner's collection")
        orvik.PyModbusClient(hand.port, 115200, 1)


@pytest.mark.parametrize("fw_type", [V2, V1], ids=["command-frames", "protobuf"])
async def test_a_start_given_up_after_telling_the_hand_lets_its_port_go_and_the_hand_waits_upgradable(tmp_path,
                                                                                                      fw_type):
    """As the reference says: given up while its enter-upgrade write waits for the hand's answer,
    the start leaves the hand in its upgrade mode and the old client's port closed. A client made
    after the cancel() opens the port at once and upgrades the hand; the old client's next call
    fails."""
    path = write_image(tmp_path, file_for(fw_type, image_of(600)))
    with DfuSimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        hand.fault("silent", address=900)  # it takes the write, and does not answer it
        old = orvik.PyModbusClient(hand.port, 115200, 1)
        given_up = Reports()
        call = old.start_dfu(1, path, 2 ** 32, given_up.state, given_up.progress)
        # The loop's thread waits: nothing of the call is settled before the cancel.
        wait_until(lambda: ota_writes(hand), "the enter-upgrade write")
        assert call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        new = orvik.PyModbusClient(hand.port, 115200, 1)
        await given_up.until_ended()
        # Aborted is the last state heard, and heard once; Starting may not have reached the
        # callable before the cancel(). Held past the write's time-out, the loop's thread may
        # cancel an upgrade that has already begun; it is aborted the same way.
        assert given_up.states[-1] == ABORTED and given_up.states.count(ABORTED) == 1
        assert hand.upgrading
        reports = Reports()
        await upgrade(new, path, reports)
        assert reports.states[-1] == COMPLETED
        # Each attempt meets the closed port ("Disconnected"), as in any client after its upgrade.
        with pytest.raises(RuntimeError) as e:
            await old.get_sku_type(1)
        assert str(e.value) == "Error getting sku type: read_holding_registers(address: 901, count: 1) failed after 3 attempts"


async def test_an_upgrades_reopen_of_the_port_keeps_its_place_in_the_ports_line(tmp_path):
    """A start of another object on the port, asked for after the upgrade's start while the client's
    port is closed and the hand gets ready, is served after the upgrade has reopened the port."""
    path = write_image(tmp_path, trailer_image(image_of(600)))
    with DfuSimHand(generation="v1") as hand, firmware(V1):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        reports = Reports()
        call = asyncio.ensure_future(client.start_dfu(1, path, 2, reports.state, reports.progress))
        await until(lambda: ota_writes(hand) and not port_held(hand.port), "the client's port closed")
        stream = sdk.PySerialStream(hand.port, 115200)
        with pytest.raises(RuntimeError, match="port is already open"):
            await stream.start_data_stream(sdk.MessageParser("after", sdk.MsgType.Tutel))
        assert await call == ()
        await reports.until_ended()
        assert reports.states[-1] == COMPLETED
