"""Kit sensor frames fed through MessageParser.receive_data until Python reads them back from the
flex buffer as rows, beside the same frames cut and converted by plain Python.

Each run is a fresh subprocess, so its peak memory is its own. Printed: rows per second of the
SDK path and of the Python baseline (ratio above 1: the SDK is faster), and the SDK path's peak
resident memory for a tenth of the frames and for all of them (ratio near 1: memory is flat in
the number of frames). Then the same frames fed as a serial port hands them over, in 16-byte
chunks, beside 1 KiB chunks, in alternating rounds of one process (ratio 16 B / 1 KiB), with the
interpreter's own floor for that many calls (a loop calling len() on each chunk).
Usage: PYTHONPATH=build/python /usr/bin/python3 bench/tutel_sensor_rows.py [frames] [chunk frames]
(defaults 10 000 000 and 200 000)
"""
import os
import subprocess
import sys

FRAMES_PER_CHUNK = 1000  # about 32 kB, well inside the parser's 80 kB buffer

COMMON = r'''
import resource, struct, sys, time
FRAMES_PER_CHUNK = int(sys.argv[2])

def crc16(data, table=[]):
    if not table:
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
            table.append(c)
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc

def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)

def flex_frame(seq):
    # SensorApp { flex_data (22) { seq_num (2), channel_adc_value (4): 12 bytes } }
    adc = struct.pack("<6h", *(seq % 1000 + c for c in range(6)))
    flex = b"\x10" + varint(seq) + b"\x22" + varint(len(adc)) + adc
    payload = b"\xb2\x01" + varint(len(flex)) + flex
    body = b"QXVT\x02\x0c" + struct.pack("<H", len(payload)) + bytes([3, 1, 0]) + payload
    return body + struct.pack("<H", crc16(body))

def chunks(total, per_chunk):
    # Frames of one chunk differ only in their sequence numbers; built once per chunk index mod 8.
    cache = {}
    for start in range(0, total, per_chunk):
        n = min(per_chunk, total - start)
        key = (start // per_chunk % 8, n)
        if key not in cache:
            cache[key] = b"".join(flex_frame(start % (8 * per_chunk) + i) for i in range(n))
        yield cache[key], n
'''

SDK_FEED = r'''
import vexa_device_sdk as sdk
from vexa_device_sdk import tutel
import asyncio

def split(block, size):
    return [block[i:i + size] for i in range(0, len(block), size)]

async def feed(parser, blocks, total):
    # `blocks`: (chunks, frames) pairs, fed in turn until `total` frames; returns the seconds.
    rows = 0
    values = 0
    fed = 0
    t = time.perf_counter()
    for chunk_list, n in blocks:
        for chunk in chunk_list:
            parser.receive_data(chunk)
        fed += n
        # Keep at most four blocks in flight, so that the buffer limit never drops a row.
        while fed - rows > 4 * FRAMES_PER_CHUNK:
            got = tutel.get_flex_buffer(2**32, True)
            rows += len(got)
            if got:
                values += len(got[-1])
            else:
                time.sleep(0)
        if fed >= total:
            break
    while rows < total:
        got = tutel.get_flex_buffer(2**32, True)
        rows += len(got)
        if not got:
            time.sleep(0.0005)
    elapsed = time.perf_counter() - t
    assert values and rows == total, (rows, total)
    return elapsed
'''

SDK_RUN = COMMON + SDK_FEED + r'''
total = int(sys.argv[1])
tutel.tutel_set_flex_buffer_cfg(16 * FRAMES_PER_CHUNK)
tutel.tutel_clear_flex_buffer()

async def main():
    parser = sdk.MessageParser("bench", sdk.MsgType.Tutel)
    await parser.start_message_stream()
    blocks = [([chunk], n) for chunk, n in chunks(total, FRAMES_PER_CHUNK)]
    return await feed(parser, blocks, total)

elapsed = asyncio.run(main())
peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print("%f %d" % (total / elapsed, peak_kb))
'''

# The same frames in 1 KiB and in 16-byte chunks, alternating; then the floor of the calls alone.
CHUNKS_RUN = COMMON + SDK_FEED + r'''
import statistics
total = int(sys.argv[1])
tutel.tutel_set_flex_buffer_cfg(16 * FRAMES_PER_CHUNK)
tutel.tutel_clear_flex_buffer()
ROUNDS = 5

async def main():
    parser = sdk.MessageParser("bench", sdk.MsgType.Tutel)
    await parser.start_message_stream()
    by_size = {}
    for size in (1024, 16):
        # Eight distinct blocks, cut into chunks once, taken in turn.
        cut = {}
        blocks = []
        for block, n in chunks(total, FRAMES_PER_CHUNK):
            key = id(block)
            if key not in cut:
                cut[key] = split(block, size)
            blocks.append((cut[key], n))
        by_size[size] = blocks
    await feed(parser, by_size[1024][:20], 20 * FRAMES_PER_CHUNK)  # warm-up
    rates = {1024: [], 16: []}
    for _ in range(ROUNDS):
        for size in (1024, 16):
            rates[size].append(total / await feed(parser, by_size[size], total))
    calls = [c for chunk_list, _ in by_size[16] for c in chunk_list]
    t = time.perf_counter()
    for c in calls:
        len(c)
    floor = total / (time.perf_counter() - t)
    return statistics.median(rates[1024]), statistics.median(rates[16]), floor

print("%f %f %f" % asyncio.run(main()))
'''

BASELINE_RUN = COMMON + r'''
total, per_chunk = int(sys.argv[1]), int(sys.argv[2])
data = list(chunks(total, per_chunk))

def rows_of(buf):
    # Cut frames, check CRC, read seq_num and the six channels: the work a pure-Python reader does.
    out = []
    i = 0
    while i + 11 <= len(buf):
        n = struct.unpack_from("<H", buf, i + 6)[0]
        end = i + 11 + n + 2
        frame = buf[i:end]
        if crc16(frame[:-2]) != struct.unpack_from("<H", frame, len(frame) - 2)[0]:
            raise ValueError("crc")
        p = frame[11:-2]
        j = 3 + 1  # field key 22 (two bytes), length, seq key
        seq = 0
        shift = 0
        while True:
            b = p[j]; j += 1
            seq |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        adc = p[j + 2:j + 14]
        out.append([float(seq)] + [float(v) for v in struct.unpack("<6h", adc)])
        i = end
    return out

t = time.perf_counter()
rows = 0
for chunk, n in data:
    rows += len(rows_of(chunk))
elapsed = time.perf_counter() - t
assert rows == total
print("%f %d" % (total / elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
'''


def run(code, frames):
    r = subprocess.run([sys.executable, "-c", code, str(frames), str(FRAMES_PER_CHUNK)],
                       capture_output=True, text=True, env=dict(os.environ))
    if r.returncode != 0:
        sys.exit(r.stderr)
    return [float(x) for x in r.stdout.split()]


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    chunk_frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    small = max(frames // 10, FRAMES_PER_CHUNK)
    sdk_rate, sdk_peak = run(SDK_RUN, frames)
    _, small_peak = run(SDK_RUN, small)
    base_rate, _ = run(BASELINE_RUN, small)
    print(f"sdk      {sdk_rate:12,.0f} rows/s end to end ({frames:,} frames, 7 values per row; goal 2,000,000)")
    print(f"python   {base_rate:12,.0f} rows/s cutting and converting the same frames ({small:,} frames)")
    print(f"ratio sdk/python: {sdk_rate / base_rate:.2f}")
    print(f"peak memory {small_peak / 1024:8.1f} MiB for {small:,} frames, "
          f"{sdk_peak / 1024:8.1f} MiB for {frames:,} frames (ratio {sdk_peak / small_peak:.2f})")
    big, tiny, floor = run(CHUNKS_RUN, chunk_frames)
    print(f"chunks   {big:12,.0f} rows/s in 1 KiB chunks, {tiny:12,.0f} in 16-byte chunks "
          f"(medians of 5 alternating rounds of {chunk_frames:,} frames)")
    # The pipeline's own goal (at least 0.8) is printed by bench/frame_bench.sh, which feeds the
    # chunks from C++, as a serial stream does; here each chunk also costs a call from Python.
    print(f"ratio 16 B / 1 KiB: {tiny / big:.2f} (each chunk a call from Python; the calls alone allow "
          f"{floor:,.0f} rows/s in 16-byte chunks)")


if __name__ == "__main__":
    main()
