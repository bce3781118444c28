"""A straightforward Python parser of kit frames: the baseline of the frame pipeline benchmark.

Finds "QXVT" 0x02 0x0C headers, checks the CRC-16/MODBUS (python3-crcmod), picks the message by
the module pair and decodes it with python3-protobuf's generated classes. Prints the frames per
second it reaches on the byte stream given (fed in 1024-byte chunks, as a serial port reads).

    /usr/bin/python3 bench/frame_pipeline_baseline.py STREAM PB2_DIR [seconds]
"""

import struct
import sys
import time

import crcmod.predefined

PREFIX = b"QXVT\x02\x0c"
HEADER = 11


def main():
    stream_path, pb2_dir = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    sys.path.insert(0, pb2_dir)
    import tutel_proto_pb2 as tp

    crc16 = crcmod.predefined.mkCrcFun("modbus")
    types = {(1, 2): tp.AppDongle, (2, 1): tp.DongleApp, (1, 3): tp.AppSensor, (3, 1): tp.SensorApp}
    data = open(stream_path, "rb").read()

    def parse_all(out):
        buf = bytearray()
        for at in range(0, len(data), 1024):
            buf += data[at:at + 1024]
            while True:
                start = buf.find(PREFIX)
                if start < 0:
                    break
                if start:
                    del buf[:start]
                if len(buf) < HEADER:
                    break
                length, src, dst = struct.unpack_from("<HBB", buf, 6)
                total = HEADER + length + 2
                if len(buf) < total:
                    break
                stored = struct.unpack_from("<H", buf, total - 2)[0]
                if crc16(bytes(buf[:total - 2])) == stored and (src, dst) in types:
                    msg = types[(src, dst)]()
                    msg.ParseFromString(bytes(buf[HEADER:HEADER + length]))
                    out.append(msg)
                    del buf[:total]
                else:
                    del buf[:len(PREFIX)]

    frames = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        out = []
        parse_all(out)
        frames += len(out)
    rate = frames / (time.perf_counter() - start)
    print(f"{rate:.0f}")


if __name__ == "__main__":
    main()
