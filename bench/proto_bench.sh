#!/usr/bin/env bash
# Builds and runs bench/proto_codec_bench.cpp: our generated hand and kit codecs against
# libprotobuf's generated code for the same schemas (Google Benchmark; prints ours/libprotobuf ratios).
#
#   bench/proto_bench.sh [benchmark flags...]     (build in $BENCH_BUILD_DIR, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${BENCH_BUILD_DIR:-build-bench}"
gen="$out/gen"
mkdir -p "$gen/generated" "$out/pb"
for stem in orvik_proto tutel_proto; do
  protoc -Isrc/wire/schemas --include_imports --descriptor_set_out="$out/$stem.pb" \
    "src/wire/schemas/$stem.proto"
  /usr/bin/python3 tools/protogen/protogen.py --descriptor-set "$out/$stem.pb" --file "$stem.proto" --out-dir "$gen"
done
protoc -Isrc/wire/schemas --cpp_out="$out/pb" src/wire/schemas/orvik_proto.proto \
  src/wire/schemas/tutel_proto.proto src/wire/schemas/vexa_options.proto
echo "building $out/proto_codec_bench"
g++ -std=c++23 -O3 -DNDEBUG -I"$gen" -Isrc -I"$out/pb" \
  bench/proto_codec_bench.cpp src/wire/wire.cpp src/wire/text.cpp \
  "$gen/generated/orvik_proto.cpp" "$gen/generated/tutel_proto.cpp" \
  "$out/pb/orvik_proto.pb.cc" "$out/pb/tutel_proto.pb.cc" "$out/pb/vexa_options.pb.cc" \
  -lbenchmark -lprotobuf -lpthread -o "$out/proto_codec_bench"
"$out/proto_codec_bench" --benchmark_min_time=0.2 "$@"
