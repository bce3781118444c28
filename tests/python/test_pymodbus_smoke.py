"""A smoke test against a Modbus RTU server written elsewhere (pymodbus), on linked pseudo-terminals:
open a client, read the device information, reboot."""
import asyncio
import os
import select
import threading
import tty

import pytest

from support.hand_support import text_registers
from vexa_device_sdk import orvik

pymodbus_server = pytest.importorskip("pymodbus.server")
pytest.importorskip("serial_asyncio")
from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,  # noqa: E402
                                ModbusSlaveContext)
from pymodbus.framer.rtu_framer import ModbusRtuFramer  # noqa: E402


class LinkedPorts:
    """Two pseudo-terminals whose masters are joined, so each slave end is a port to the other."""

    def __init__(self):
        self.pairs = [os.openpty(), os.openpty()]
        for _, slave in self.pairs:
            tty.setraw(slave)
        self.paths = [os.ttyname(slave) for _, slave in self.pairs]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._relay, daemon=True)
        self._thread.start()

    def _relay(self):
        a, b = self.pairs[0][0], self.pairs[1][0]
        while not self._stop.is_set():
            ready, _, _ = select.select([a, b], [], [], 0.02)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                os.write(b if fd == a else a, data)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for master, slave in self.pairs:
            os.close(master)
            os.close(slave)


def hand_context():
    holding = [0] * 1100
    holding[901] = 2  # MediumLeft
    holding[1000] = 1
    holding[1001] = 0
    inputs = [0] * 3100
    inputs[3000:3010] = text_registers("V9.9.9-pm")
    inputs[3010:3020] = text_registers("PM-0001")
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, holding), ir=ModbusSequentialDataBlock(0, inputs),
                               zero_mode=True)
    return ModbusServerContext(slaves={1: store}, single=False), store


@pytest.fixture
def server():
    ports = LinkedPorts()
    context, store = hand_context()
    loop = asyncio.new_event_loop()
    started = threading.Event()
    holder = {}

    async def serve():
        srv = await pymodbus_server.StartAsyncSerialServer(context=context, port=ports.paths[0], baudrate=115200,
                                                          framer=ModbusRtuFramer, defer_start=True)
        holder["server"] = srv
        await srv.start()
        started.set()

    thread = threading.Thread(target=lambda: (loop.run_until_complete(serve()), loop.run_forever()), daemon=True)
    thread.start()
    assert started.wait(10), "the server did not start"
    yield ports.paths[1], store
    asyncio.run_coroutine_threadsafe(holder["server"].shutdown(), loop).result(5)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(timeout=5)
    ports.close()


async def test_open_read_device_information_and_reboot(server):
    port, store = server
    client = await orvik.modbus_open(port, orvik.Baudrate.Baud115200, 1)
    info = await client.get_device_info(1)
    assert (info.sku_type, info.serial_number, info.firmware_version) == (orvik.SkuType.MediumLeft, "PM-0001",
                                                                          "V9.9.9-pm")
    cfg = await client.get_serialport_cfg(1)
    assert (cfg.slave_id, cfg.baudrate) == (1, orvik.Baudrate.Baud115200)
    assert await client.reboot(1) == ()
    assert store.getValues(3, 1009, 1) == [1]
    assert await orvik.modbus_close(client) == ()
