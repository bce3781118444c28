"""MessageStream: no constructor, and its iteration, reached through the test extension (the
module makes no MessageStream): full-form JSON of a hand frame, a stream that fell behind, the
end of the stream, and calls made together taking the messages in turn."""
import asyncio
import gc
import json

import pytest
from google.protobuf import json_format

import vexa_bridge_probe as probe
import vexa_device_sdk as sdk
from support.kit_frames import APP, DONGLE, HAND_APP, HAND_MOTOR, hand_frame, kit_frame, load_pb2

ORVIK, TUTEL = 10, 12
CAPACITY = 16384


@pytest.fixture(scope="module")
def pb():
    return load_pb2()


def dongle(tutel_pb2, msg_id):
    return kit_frame(tutel_pb2.DongleApp(msg_id=msg_id).SerializeToString(), DONGLE, APP)


def test_no_constructor():
    with pytest.raises(TypeError) as e:
        sdk.MessageStream()
    assert str(e.value) == "No constructor defined for MessageStream"
    assert sdk.MessageStream.__doc__ is None
    assert hasattr(sdk.MessageStream, "__anext__") and hasattr(sdk.MessageStream, "__aiter__")


async def test_hand_frame_in_the_full_form(pb):
    orvik_pb2 = pb[1]
    m = orvik_pb2.UMtrToApp()
    m.ota_resp.cmd_code = 3
    m.ota_resp.cmd_status = 5
    m.ota_resp.cmd_extra_info.next_offset_expected = 4096
    parser, stream = probe.parser_with_stream("hand", ORVIK)
    assert stream.__aiter__() is stream
    parser.receive_data(hand_frame(m.SerializeToString(), HAND_MOTOR, HAND_APP))
    item = await stream.__anext__()
    assert isinstance(item, bytes)
    # The family and direction around the message, which protobuf's own JSON writer renders alike.
    assert json.loads(item) == {"Orvik": {"Mtr2App": json_format.MessageToDict(m)}}
    assert item == (b'{"Orvik":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_SEND_FW_DATA",'
                    b'"cmdStatus":"OK_FW_DATA_ACCEPTED","cmdExtraInfo":{"nextOffsetExpected":4096}}}}}')


async def test_lag_is_reported_once_then_the_oldest_held_message(pb):
    tutel_pb2 = pb[0]
    parser, stream = probe.parser_with_stream("kit", TUTEL)
    extra = 3
    parser.receive_data(b"".join(dongle(tutel_pb2, i) for i in range(1, CAPACITY + extra + 1)))
    with pytest.raises(RuntimeError) as e:
        await stream.__anext__()
    assert str(e.value) == f"Lagged({extra})"
    assert await stream.__anext__() == b'{"Tutel":{"Dongle2App":{"msgId":%d}}}' % (extra + 1)


async def test_end_of_stream_and_calls_made_together(pb):
    tutel_pb2 = pb[0]
    parser, stream = probe.parser_with_stream("kit", TUTEL)
    pending = [asyncio.ensure_future(stream.__anext__()) for _ in range(3)]
    await asyncio.sleep(0)
    parser.receive_data(dongle(tutel_pb2, 1) + dongle(tutel_pb2, 2) + dongle(tutel_pb2, 3))
    assert await asyncio.gather(*pending) == [b'{"Tutel":{"Dongle2App":{"msgId":%d}}}' % i for i in (1, 2, 3)]

    parser.receive_data(dongle(tutel_pb2, 4))
    del parser  # the last sender: what was published is still read, then the end
    gc.collect()
    seen = []
    with pytest.raises(RuntimeError) as e:
        async for item in stream:
            seen.append(item)
    assert str(e.value) == "Stream ended unexpectedly"
    assert seen == [b'{"Tutel":{"Dongle2App":{"msgId":4}}}']
    with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
        await stream.__anext__()


def test_anext_needs_a_running_loop():
    parser, stream = probe.parser_with_stream("kit", TUTEL)
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.__anext__()
