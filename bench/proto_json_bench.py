"""JSON rendering of kit sensor messages: our generated writers against python3-protobuf.

Builds bench/proto_json_bench.cpp (into $BENCH_BUILD_DIR, default build-bench), makes realistic
SensorApp messages (IMU, accelerometer, AFE, flex and PPG samples as a sensor streams them) with
python3-protobuf, times json_format.MessageToJson on them, times our rendering of the same
messages, and prints both rates and their ratio (goal: ours at least 20 times faster).

    /usr/bin/python3 bench/proto_json_bench.py [seconds]
"""

import os
import random
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMAS = os.path.join(ROOT, "src", "wire", "schemas")


def build(out):
    gen = os.path.join(out, "gen")
    os.makedirs(os.path.join(gen, "generated"), exist_ok=True)
    pb = os.path.join(out, "tutel_proto.pb")
    subprocess.run(["protoc", "-I" + SCHEMAS, "--include_imports", "--descriptor_set_out=" + pb,
                    os.path.join(SCHEMAS, "tutel_proto.proto")], check=True)
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "protogen", "protogen.py"),
                    "--descriptor-set", pb, "--file", "tutel_proto.proto", "--out-dir", gen], check=True)
    binary = os.path.join(out, "proto_json_bench")
    print(f"building {binary}", flush=True)
    subprocess.run(["g++", "-std=c++23", "-O2", "-DNDEBUG", "-I" + gen, "-I" + os.path.join(ROOT, "src"),
                    os.path.join(ROOT, "bench", "proto_json_bench.cpp"),
                    os.path.join(ROOT, "src", "wire", "wire.cpp"),
                    os.path.join(ROOT, "src", "wire", "text.cpp"),
                    os.path.join(gen, "generated", "tutel_proto.cpp"), "-o", binary], check=True)
    return binary


def python_module(out):
    subprocess.run(["protoc", "-I" + SCHEMAS, "--python_out=" + out, os.path.join(SCHEMAS, "vexa_options.proto"),
                    os.path.join(SCHEMAS, "tutel_proto.proto")], check=True)
    sys.path.insert(0, out)
    import tutel_proto_pb2
    return tutel_proto_pb2


def sensor_messages(pb, count):
    rng = random.Random(7)

    def samples(n):
        return bytes(rng.getrandbits(8) for _ in range(n))

    out = []
    for i in range(count):
        m = pb.SensorApp()
        m.msg_id = i + 1
        kind = i % 5
        if kind == 0:
            d = m.imu_data
            d.seq_num = i
            d.acc_raw_data = samples(60)
            d.gyro_raw_data = samples(60)
            d.eular_raw_data.extend(rng.uniform(-180, 180) for _ in range(3))
            d.port = 1 + i % 6
            d.acc_correction_data.extend(rng.uniform(-2, 2) for _ in range(30))
            d.gyro_correction_data.extend(rng.uniform(-500, 500) for _ in range(30))
        elif kind == 1:
            d = m.acc_data
            d.seq_num = i
            d.port = 1 + i % 6
            d.acc_raw_data = samples(60)
            d.acc_correction_data.extend(rng.uniform(-2, 2) for _ in range(30))
        elif kind == 2:
            d = m.afe_data
            d.seq_num = i
            d.lead_off_bits = rng.getrandbits(8)
            d.channel_adc_value.extend(samples(30) for _ in range(8))
        elif kind == 3:
            d = m.flex_data
            d.seq_num = i
            d.channel_adc_value.extend(samples(20) for _ in range(5))
        else:
            d = m.ppg_data
            d.seq_num = i
            d.report_rate = 4
            d.mode = 3
            for _ in range(4):
                r = d.report.raw.add()
                r.green1, r.green2, r.ir, r.red = (rng.randrange(-2**20, 2**20) for _ in range(4))
            a = d.report.algo.add()
            a.op_mode = 1
            a.hr, a.hr_conf, a.spo2, a.spo2_conf = 72, 95, 98, 90
            a.spo2_state = 2
            a.scd_state = 3
        out.append(m)
    return out


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    out = os.path.abspath(os.environ.get("BENCH_BUILD_DIR", os.path.join(ROOT, "build-bench")))
    os.makedirs(out, exist_ok=True)
    binary = build(out)
    with tempfile.TemporaryDirectory(prefix="vexa_json_bench_") as folder:
        pb = python_module(folder)  # loaded whole at import: the folder can go
    from google.protobuf import json_format

    messages = sensor_messages(pb, 500)
    rendered = 0
    start = time.perf_counter()
    while True:
        for m in messages:
            json_format.MessageToJson(m, indent=None)
        rendered += len(messages)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            break
    theirs = rendered / elapsed

    lines = "".join(m.SerializeToString().hex() + "\n" for m in messages)
    result = subprocess.run([binary, str(seconds)], input=lines, capture_output=True, text=True, check=True).stdout
    ours = float(dict(line.split() for line in result.splitlines())["messages_per_second"])
    print(f"MessageToJson (python3-protobuf): {theirs:12.0f} messages/s")
    print(f"serialize_json (generated):       {ours:12.0f} messages/s")
    print(f"ratio: {ours / theirs:.1f}x (goal: at least 20x)")


if __name__ == "__main__":
    main()
