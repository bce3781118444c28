"""Every public awaitable of the reference page given up in each way a program gives one up: before
it runs, while it runs, after it ended but before the loop settled it, and from another thread.
Once cancel() has returned True nothing of the call reaches the caller, and a later call on the
same resource (a port, a connection, a hand, its upgrade), from another object where there can be
one, succeeds at once. The rows are keyed by the page's names: a name that returns a future and
has no row fails the table, so a new awaitable meets it by construction.

"After it ended" blocks the loop's thread until the call's effect is seen from outside (the port
locked, the hand's answer sent), so the loop cannot have settled the future when cancel() comes."""
import array
import asyncio
import fcntl
import os
import select
import socket
import termios
import threading

import pytest

import vexa_device_sdk as sdk
from vexa_device_sdk import orvik
from sim_dfu_hand import DfuSimHand
from support.hand_support import (FW, SimHand, failed_by_a_held_hand, firmware, last_request_served, past_a_held_hand,
                                  request_text)
from support.kit_frames import dongle_app, dongle_app_json, load_pb2
from support.port_support import Pty, hang_up, port_held
from support.reference_page import LEADING_NAMES, NAME, PAGE, Page, _split
from support.wait_support import WAIT, until, wait_until

FUTURE = "→ future of"
BLE = "vexa_device_sdk.ble."
BEFORE, WHILE, AFTER, THREAD = "before it runs", "while it runs", "after it ended", "from another thread"
WAYS = [BEFORE, WHILE, AFTER, THREAD]
STARTING, ABORTED, COMPLETED = 1, 5, 4
ATTEMPTS = 3  # how often the client asks a request before its call fails


def public_awaitables():
    """The full names ("vexa_device_sdk.orvik.PyModbusClient.get_sku_type") of every entry of the
    page that returns a future."""
    names = set()
    module = cls = None
    for entry in Page._entries(PAGE.read_text(encoding="utf-8")):
        if entry.startswith("## "):
            module, cls = entry[3:].strip("`"), None
        elif entry.startswith("### "):
            heading = entry[4:]
            cls = _split(NAME.search(heading).group(1))[0] if heading.startswith("class ") else None
        elif module and entry.startswith("- `") and FUTURE in entry:
            leading = LEADING_NAMES.match(entry[2:]).group(0)
            for text in (n for n in leading.split("`") if n.strip(", ")):
                name = _split(text)[0].lstrip(".")
                names.add(".".join(p for p in (module, cls, name) if p))
    return names


def received(fd):
    """Whether bytes are waiting on `fd`; they are taken."""
    if not select.select([fd], [], [], 0)[0]:
        return False
    try:
        return bool(os.read(fd, 65536))
    except BlockingIOError:
        return False


async def give_up(way, future, row, env):
    """Gives `future` up the `way` named; returns once cancel() has returned True."""
    if way == WHILE:
        await row.running(env)
    elif way in (AFTER, THREAD):
        wait_until(lambda: row.ended(env), "the call's end")  # the loop's own thread waits: nothing settles
        assert not future.done()
    if way == THREAD:
        returned = []
        thread = threading.Thread(target=lambda: returned.append(future.cancel()))
        thread.start()
        thread.join()
        assert returned == [True]
    else:
        assert future.cancel()


class Row:
    """How one awaitable is called, seen to run and to end, and followed by a later call."""

    async def setup(self, env):
        pass

    def call(self, env):
        raise NotImplementedError

    async def running(self, env):
        """Returns once the call has begun and before the loop could settle it. By default at once,
        without a turn of the loop: a call starts on the calling thread, and a quick one may have
        ended by the next turn."""

    def ended(self, env):
        return True

    async def later(self, env):
        """A later call on the same resource, which must succeed; and what else the row checks."""

    async def close(self, env):
        pass


# ---- ports --------------------------------------------------------------------------------------

class PortEnv:
    def __init__(self):
        self.pty = Pty()
        os.set_blocking(self.pty.master, False)


class PortStart(Row):
    """A stream's start on a port: another object's start of the port succeeds at once."""

    def __init__(self, make):
        self.make = make

    async def setup(self, env):
        env.obj = self.make(env.pty.path)

    def call(self, env):
        return env.obj.start_data_stream(sdk.MessageParser("given-up", sdk.MsgType.Tutel))

    def ended(self, env):
        return port_held(env.pty.path)

    async def running(self, env):
        wait_until(lambda: port_held(env.pty.path), "the port opened")

    async def later(self, env):
        assert await self.make(env.pty.path).start_data_stream(sdk.MessageParser("later", sdk.MsgType.Tutel)) == ()

    async def close(self, env):
        await asyncio.to_thread(env.pty.close)


class PortWrite(Row):
    """A write through a started stream: a later write of the stream goes out."""

    def __init__(self, make, method, args=(), later_call=("write_data", (b"later",))):
        self.make, self.method, self.args, self.later_call = make, method, args, later_call

    async def setup(self, env):
        env.obj = self.make(env.pty.path)
        assert await env.obj.start_data_stream(sdk.MessageParser("writer", sdk.MsgType.Tutel)) == ()

    def call(self, env):
        return getattr(env.obj, self.method)(*self.args)

    def ended(self, env):
        return received(env.pty.master)

    async def later(self, env):
        while received(env.pty.master):
            pass  # what the given-up write wrote, if it was on the line
        method, args = self.later_call
        assert await getattr(env.obj, method)(*args) == ()
        await until(lambda: received(env.pty.master), "the later write on the line")

    async def close(self, env):
        await asyncio.to_thread(env.pty.close)


class ModbusOpen(Row):
    """An open given up leaves the port free: a new open of it succeeds at once."""

    def call(self, env):
        return orvik.modbus_open(env.pty.path, orvik.Baudrate.Baud115200, 1)

    def ended(self, env):
        return port_held(env.pty.path)

    async def running(self, env):
        wait_until(lambda: port_held(env.pty.path), "the port opened")

    async def later(self, env):
        client = await orvik.modbus_open(env.pty.path, orvik.Baudrate.Baud115200, 1)
        assert await orvik.modbus_close(client) == ()
        # Nothing of the given-up open holds the port.
        assert not port_held(env.pty.path)

    async def close(self, env):
        await asyncio.to_thread(hang_up, env.pty.master, env.pty.slave, False)


class ModbusClose(Row):
    """A close given up still closes, in its turn: a client made after it opens the port at once.
    A call that nobody answers is ahead of it in the client's line, so it is given up waiting."""

    async def setup(self, env):
        env.client = orvik.PyModbusClient(env.pty.path, 115200, 1)
        env.ahead = env.client.get_device_info(1)

    async def later(self, env):
        orvik.PyModbusClient(env.pty.path, 115200, 1)
        with pytest.raises(RuntimeError):
            await env.ahead

    def call(self, env):
        return orvik.modbus_close(env.client)

    def ended(self, env):
        return not port_held(env.pty.path)

    async def close(self, env):
        await asyncio.to_thread(hang_up, env.pty.master, env.pty.slave, False)


# ---- a TCP server ---------------------------------------------------------------------------------

class TcpEnv:
    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []
        self.heard = bytearray()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.server.settimeout(0.01)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.server.accept()
                conn.setblocking(False)
                with self.lock:
                    self.connections.append(conn)
            except (socket.timeout, OSError):
                pass
            with self.lock:
                for conn in self.connections:
                    try:
                        self.heard += conn.recv(4096)
                    except (BlockingIOError, OSError):
                        pass

    def accepted(self):
        with self.lock:
            return len(self.connections)

    def heard_bytes(self):
        with self.lock:
            return bytes(self.heard)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for conn in self.connections:
            conn.close()
        self.server.close()


class TcpStart(Row):
    """A connecting start given up: a new client's start to the same server succeeds at once."""

    async def setup(self, env):
        env.client = sdk.PyTcpClient("127.0.0.1", env.port)

    def call(self, env):
        return env.client.start_data_stream(sdk.MessageParser("given-up", sdk.MsgType.Tutel))

    def ended(self, env):
        return env.accepted() > 0

    async def later(self, env):
        other = sdk.PyTcpClient("127.0.0.1", env.port)
        assert await other.start_data_stream(sdk.MessageParser("later", sdk.MsgType.Tutel)) == ()
        assert await other.send_command(7, b"later") == 7


class TcpSend(Row):
    """A command given up: the connection goes on, a later command goes out."""

    async def setup(self, env):
        env.client = sdk.PyTcpClient("127.0.0.1", env.port)
        assert await env.client.start_data_stream(sdk.MessageParser("sender", sdk.MsgType.Tutel)) == ()

    def call(self, env):
        return env.client.send_command(1, b"given-up")

    def ended(self, env):
        return b"given-up" in env.heard_bytes()

    async def later(self, env):
        assert await env.client.send_command(2, b"<later>") == 2
        await until(lambda: b"<later>" in env.heard_bytes(), "the later command")


# ---- the message stream -----------------------------------------------------------------------------

class MessageStreamStart(Row):
    """Its stream starts at the call, before any future exists: cancelling drops only its `()`, and
    the parser's messages go on reaching the callable."""

    async def setup(self, env):
        env.parser = sdk.MessageParser("streamed", sdk.MsgType.Tutel)
        env.heard = []
        sdk.set_msg_resp_callback(lambda device_id, message: env.heard.append(message))

    def call(self, env):
        return env.parser.start_message_stream()

    async def later(self, env):
        assert await sdk.MessageParser("later", sdk.MsgType.Tutel).start_message_stream() == ()
        env.parser.receive_data(dongle_app(load_pb2()[0], 5))
        await until(lambda: dongle_app_json(5) in env.heard, "the parser's message")

    async def close(self, env):
        sdk.set_msg_resp_callback(None)


# ---- the hand ---------------------------------------------------------------------------------------

class HandEnv:
    """One simulated hand of each generation and a client of each, shared by the hand rows."""

    def __init__(self):
        self.hands = {"v1": SimHand(generation="v1"), "v2": SimHand(generation="v2")}
        for hand in self.hands.values():
            hand.start()
        self.clients = {g: orvik.PyModbusClient(h.port, 115200, 1) for g, h in self.hands.items()}
        self.requests = {}  # method -> the requests an unhindered call makes, each asked again counted once

    def stop(self):
        for hand in self.hands.values():
            hand.stop()


def asked(hand, requests=None):
    """The requests the hand saw, as (slave, what was asked), one asked again right after itself
    counted once."""
    out = []
    for r in list(hand.requests) if requests is None else requests:
        key = (r.slave, request_text(r))
        if not out or out[-1] != key:
            out.append(key)
    return out


def unread_by_client(hand):
    """How many bytes the hand has put on the line that its client has not read yet."""
    waiting = array.array("i", [0])
    fcntl.ioctl(hand._slave, termios.FIONREAD, waiting)
    return waiting[0]


class HandCall(Row):
    """A hand method given up: its reply goes nowhere and the next call of the client is served."""

    def __init__(self, method, generation):
        self.method = method
        self.generation = generation
        self.fw = FW.V2Standard if generation == "v2" else FW.V1Touch

    def args(self):
        from test_reference import _arguments
        return _arguments(self.method)

    async def setup(self, env):
        env.hand, env.client = env.hands[self.generation], env.clients[self.generation]
        orvik.init_config(self.fw)
        if self.method not in env.requests:
            # A call that failed because a loaded machine held the simulated hand past the client's
            # limits, every attempt of a request, ended before its other requests: it is made again.
            for _ in range(5):
                await last_request_served(env.hand)
                env.hand.requests.clear()
                try:
                    await getattr(env.client, self.method)(*self.args())
                except RuntimeError as e:
                    if await failed_by_a_held_hand(env.hand, e):
                        continue
                except Exception:  # noqa: BLE001 - a hand's refusal still tells which requests went
                    pass
                break
            env.requests[self.method] = asked(env.hand)
        await last_request_served(env.hand)
        env.hand.requests.clear()

    def call(self, env):
        return getattr(env.client, self.method)(*self.args())

    async def running(self, env):
        if env.requests[self.method]:
            env.hand.fault("silent", count=1)
            await until(lambda: env.hand.requests, "the request on the line")

    def ended(self, env):
        """The call's end seen from outside: every request the hand saw has been answered, and
        either the client has read the last answer off the line and every request the unhindered
        call made has been asked, or the client has given the call's last request up. A request
        asked again (the client's attempt ran out on a slow machine) is the same request, so the
        call's end does not depend on how often the setup's own call, or this one, had to ask."""
        requests = list(env.hand.requests)
        if not requests or any(r.answered_after is None for r in requests):
            return False
        if not unread_by_client(env.hand):
            return len(asked(env.hand, requests)) >= len(env.requests[self.method])
        return self.given_up_late(env, requests)

    def given_up_late(self, env, requests):
        """Whether the client reads no more of this call: a loaded machine held the hand past the
        client's limit on every attempt of the last request (the call failed, however few of its
        requests it made), or on the only attempt of the call's last request, one sent once. The
        late answer stays on the line for the next call's settling, so the client never reads it.
        A request of the client's that it would ask again counts as ended after its first late
        attempt too; the give-up then comes while the call asks again, which it must bear all the
        same."""
        key = asked(env.hand, requests[-1:])
        tries = 0
        for r in reversed(requests):
            if asked(env.hand, [r]) != key or not env.hand.timed_out_alone(r):
                break
            tries += 1
        whole = len(asked(env.hand, requests)) >= len(env.requests[self.method])
        return tries >= ATTEMPTS or (tries > 0 and whole)

    async def later(self, env):
        env.hand.clear_faults()
        info = await past_a_held_hand(env.hand, lambda: env.client.get_device_info(1))
        assert isinstance(info, orvik.DeviceInfo)

    async def close(self, env):
        env.hand.clear_faults()
        orvik.init_config(FW.V1Touch)


class DfuEnv:
    def __init__(self, tmp_path):
        self.hand = DfuSimHand(generation="v2")
        self.hand.start()
        self.hand.answers = 0  # the upgrade waits in Starting: the hand never answers it
        self.path = tmp_path / "image.bin"
        self.path.write_bytes(bytes(range(256)) * 2)
        self.heard = []
        self.cancelled_at = None


class DfuStart(Row):
    """An upgrade given up is aborted: Aborted is all its callables hear after the give-up, and a
    client opened after it upgrades the hand at once."""

    async def setup(self, env):
        orvik.init_config(FW.V2Standard)
        env.client = orvik.PyModbusClient(env.hand.port, 115200, 1)

    def call(self, env):
        return env.client.start_dfu(1, str(env.path), 0, lambda s, state: env.heard.append(("state", state)),
                                    lambda s, p: env.heard.append(("progress", p)))

    def ended(self, env):
        return bool(env.hand.seen(function=6, address=900))

    async def running(self, env):
        wait_until(lambda: self.ended(env), "the upgrade's first write")

    async def later(self, env):
        env.cancelled_at = len(env.heard)
        # The client's own port is let go by its close, or was by the upgrade, aborted or not begun.
        assert await orvik.modbus_close(env.client) == ()
        started = self.ended(env) or env.heard
        wait_until(env.hand.drained, "the hand to take up what the given-up upgrade wrote")
        with env.hand._lock:
            env.hand.upgrading = False
            env.hand.holding[900] = 0
            env.hand.answers = None
        done = []
        other = orvik.PyModbusClient(env.hand.port, 115200, 1)
        assert await other.start_dfu(1, str(env.path), 0, lambda s, state: done.append(state), lambda s, p: None) == ()
        await until(lambda: COMPLETED in done, "the later upgrade's end")
        after = env.heard[env.cancelled_at:]
        if started:
            await until(lambda: ("state", ABORTED) in env.heard, "the given-up upgrade's Aborted")
            after = env.heard[env.cancelled_at:]
            assert after in ([], [("state", ABORTED)]), after
        else:
            assert env.heard == []

    async def close(self, env):
        env.hand.stop()
        orvik.init_config(FW.V1Touch)


def _hand_rows():
    from support.reference_page import page
    rows = {}
    for method in sorted(n for n in vars(orvik.PyModbusClient) if not n.startswith("_")):
        if method == "start_dfu":
            continue
        body = page().bodies.get(("vexa_device_sdk.orvik", "PyModbusClient", method), "")
        generation = "v2" if "**2nd**" in body else "v1"
        rows[f"vexa_device_sdk.orvik.PyModbusClient.{method}"] = HandCall(method, generation)
    return rows


TUTEL_REQUESTS = {
    "get_dongle_info": (), "get_dongle_pair_stat": (), "get_dongle_pair_cfg": (), "get_device_info": (),
    "get_port_stat": (), "get_sensor_cfg": (), "start_sensor_data_stream": (), "stop_sensor_data_stream": (),
    "set_flex_config": (sdk.tutel.SamplingRate.SAMPLING_RATE_50,),
    "set_afe_config": (sdk.tutel.AfeSampleRate.AFE_SR_250, 1),
    "set_imu_config": (sdk.tutel.TutelImuSampleRate.IMU_SR_50,),
}

Serial, Kit = sdk.PySerialStream, sdk.tutel.PyTutelDevice


def _serial(path):
    return Serial(path, 115200)


def _kit(path):
    return Kit(path, 115200)


ROWS = {
    "vexa_device_sdk.PySerialStream.start_data_stream": (PortEnv, PortStart(_serial)),
    "vexa_device_sdk.tutel.PyTutelDevice.start_data_stream": (PortEnv, PortStart(_kit)),
    "vexa_device_sdk.PySerialStream.write_data": (PortEnv, PortWrite(_serial, "write_data", (b"given-up",))),
    **{f"vexa_device_sdk.tutel.PyTutelDevice.{m}": (PortEnv, PortWrite(_kit, m, args, ("get_dongle_info", ())))
       for m, args in TUTEL_REQUESTS.items()},
    "vexa_device_sdk.orvik.modbus_open": (PortEnv, ModbusOpen()),
    "vexa_device_sdk.orvik.modbus_close": (PortEnv, ModbusClose()),
    "vexa_device_sdk.PyTcpClient.start_data_stream": (TcpEnv, TcpStart()),
    "vexa_device_sdk.PyTcpClient.send_command": (TcpEnv, TcpSend()),
    "vexa_device_sdk.MessageParser.start_message_stream": (None, MessageStreamStart()),
    "vexa_device_sdk.orvik.PyModbusClient.start_dfu": (DfuEnv, DfuStart()),
    **{name: (HandEnv, row) for name, row in _hand_rows().items()},
}


def test_every_public_awaitable_has_a_row():
    awaitables = public_awaitables()
    assert len(awaitables) > 80  # the page was read
    assert sorted(n for n in awaitables - set(ROWS) if not n.startswith(BLE)) == [], "awaitables without a row"
    assert sorted(set(ROWS) - awaitables) == [], "rows for names the page does not list as awaitables"
    try:
        from test_ble_give_up import BLE_AWAITABLES
    except ImportError:
        pytest.fail("BLE rows missing: tests/python/test_ble_give_up.py defines no BLE_AWAITABLES")
    ble = {n for n in awaitables if n.startswith(BLE)}
    assert sorted(ble - set(BLE_AWAITABLES)) == [], "BLE rows missing"


@pytest.fixture(scope="module")
def hand_env():
    env = HandEnv()
    yield env
    env.stop()


def env_of(make_env, request, tmp_path):
    """The environment a row's calls are made in: the module's simulated hands, or one of its own."""
    if make_env is HandEnv:
        return request.getfixturevalue("hand_env")
    if make_env is DfuEnv:
        return DfuEnv(tmp_path)
    if make_env is None:
        return type("Env", (), {})()
    return make_env()


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", sorted(ROWS))
async def test_a_given_up_call_delivers_nothing_and_the_next_call_is_served(name, way, request, tmp_path):
    make_env, row = ROWS[name]
    env = env_of(make_env, request, tmp_path)
    try:
        await row.setup(env)
        future = row.call(env)
        await give_up(way, future, row, env)
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(future, WAIT)
        await asyncio.wait_for(row.later(env), WAIT)
    finally:
        await row.close(env)
        if make_env is TcpEnv:
            env.stop()


# ---- one port, two ways in ----------------------------------------------------------------------------
# The give-up of an open and the next open of the port, made through another class or function: the
# next open waits for the give-up to let the port go, whichever object makes it.

def _stream_start(cls):
    def start(path):
        return cls(path, 115200).start_data_stream(sdk.MessageParser("opener", sdk.MsgType.Tutel))
    return start


def _modbus_open(path):
    return orvik.modbus_open(path, orvik.Baudrate.Baud115200, 1)


async def _client_made(path):
    return orvik.PyModbusClient(path, 115200, 1)


GIVEN_UP_OPENS = {"PySerialStream": _stream_start(Serial), "PyTutelDevice": _stream_start(Kit),
                  "modbus_open": _modbus_open}
LATER_OPENS = {"PySerialStream": lambda path: _stream_start(Serial)(path),
               "modbus_open": _modbus_open, "PyModbusClient": _client_made}


@pytest.mark.parametrize("later", list(LATER_OPENS))
@pytest.mark.parametrize("given_up", list(GIVEN_UP_OPENS))
async def test_a_port_given_up_through_one_way_in_opens_at_once_through_another(given_up, later):
    env = PortEnv()
    try:
        future = GIVEN_UP_OPENS[given_up](env.pty.path)
        # Open, and not yet settled: the give-up has a port to let go.
        wait_until(lambda: port_held(env.pty.path), "the port opened")
        assert future.cancel()
        opened = await asyncio.wait_for(LATER_OPENS[later](env.pty.path), WAIT)
        if later == "modbus_open":
            assert await orvik.modbus_close(opened) == ()
        elif later == "PySerialStream":
            assert opened == ()
        with pytest.raises(asyncio.CancelledError):
            await future
        del opened  # a client made lets its port go with its last reference
    finally:
        # Only a stream started last has a read loop whose end is waited for.
        await asyncio.to_thread(hang_up, env.pty.master, env.pty.slave, later == "PySerialStream")


def _symlink(path, tmp_path):
    link = tmp_path / "usb-Vexa_Hand-if00-port0"
    os.symlink(path, link)
    return str(link)


ALIASES = {"symlink": _symlink, "doubled slash": lambda path, tmp_path: path.replace("/dev/", "/dev//", 1)}


async def _close_with_a_call_ahead(path):
    """A close given up while a call nobody answers holds the client's line: its turn in the port's
    line is held until that call has failed."""
    client = orvik.PyModbusClient(path, 115200, 1)
    ahead = client.get_device_info(1)
    future = orvik.modbus_close(client)
    assert future.cancel()
    return ahead


@pytest.mark.parametrize("alias", list(ALIASES))
@pytest.mark.parametrize("given_up", [*GIVEN_UP_OPENS, "modbus_close"])
async def test_a_port_given_up_by_one_name_opens_at_once_by_another(given_up, alias, tmp_path):
    """A port is one resource whatever name reaches it: the next open by another name of it waits
    for the give-up made by the first name to let it go."""
    env = PortEnv()
    ahead = None
    try:
        if given_up == "modbus_close":
            ahead = await _close_with_a_call_ahead(env.pty.path)
        else:
            future = GIVEN_UP_OPENS[given_up](env.pty.path)
            wait_until(lambda: port_held(env.pty.path), "the port opened")
            assert future.cancel()
        client = orvik.PyModbusClient(ALIASES[alias](env.pty.path, tmp_path), 115200, 1)
        assert port_held(env.pty.path)
        del client
        if ahead is not None:
            with pytest.raises(RuntimeError):
                await ahead
    finally:
        await asyncio.to_thread(hang_up, env.pty.master, env.pty.slave, False)


async def test_a_hand_call_given_up_while_waiting_its_turn_is_never_written(hand_env):
    """The give-up takes the call out of the client's line at cancel() itself: the loop's thread,
    held from the cancel until the call behind it is on the line, cannot be what lets it go."""
    hand, client = hand_env.hands["v1"], hand_env.clients["v1"]
    orvik.init_config(FW.V1Touch)
    try:
        hand.requests.clear()
        # The call ahead is answered late, so the give-up comes while the one behind it waits.
        hand.fault("late", count=1, address=901, delay=0.3)
        ahead = client.get_sku_type(1)
        given_up = client.get_led_info(1)  # the LED register: no other call here reads it
        behind = client.get_device_fw_version(1)
        assert given_up.cancel()
        # The loop's thread waits, so no callback of the loop runs, until the call behind is written.
        wait_until(lambda: any(r.address == 3000 for r in list(hand.requests)), "the call behind on the line")
        await asyncio.wait_for(behind, WAIT)
        # Late past the attempt limit or answered on a retry: the call ahead only had to be ahead.
        await asyncio.gather(ahead, return_exceptions=True)
        led = [r for r in hand.requests if r.address == 1022]
        assert led == [], "a given-up call was written"
    finally:
        hand.clear_faults()
        orvik.init_config(FW.V1Touch)
