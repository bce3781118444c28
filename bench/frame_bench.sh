#!/usr/bin/env bash
# Frame codec benchmarks: builds bench/frame_bench.cpp (-DVEXA_BUILD_BENCH=ON), runs the Python
# baseline parser on the same kit frames, then the C++ benchmarks, which print both ratios.
#
#   bench/frame_bench.sh [benchmark flags...]    (build in $BENCH_BUILD_DIR, default build-frame-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${BENCH_BUILD_DIR:-build-frame-bench}"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_BENCH=ON -DVEXA_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target frame_bench
mkdir -p "$out/py"
protoc -Isrc/wire/schemas --python_out="$out/py" src/wire/schemas/tutel_proto.proto \
  src/wire/schemas/vexa_options.proto
"$out/bench/frame_bench" --dump-kit-stream="$out/kit_stream.bin"
fps="$(/usr/bin/python3 bench/frame_pipeline_baseline.py "$out/kit_stream.bin" "$out/py" 3)"
echo "Python parser (python3-protobuf): $fps frames/s"
PY_BASELINE_FPS="$fps" "$out/bench/frame_bench" --benchmark_min_time=0.5 "$@"
