#!/usr/bin/env bash
# Builds fuzz/parser_fuzz.cpp with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang++-14) and runs it, seeded with valid frames of the parsed families.
#
#   fuzz/run_parser.sh [SECONDS]     (default 60; the build goes to $FUZZ_BUILD_DIR, default build-fuzz-parser)
#
# Inputs that fail are left in the build directory as crash-*; copy them into
# fuzz/corpus/parser/ (which also seeds every run) once fixed, as regression cases.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${FUZZ_BUILD_DIR:-build-fuzz-parser}"
cxx="${CXX_FUZZ:-clang++-14}"
gen="$out/gen"
mkdir -p "$gen/generated" "$out/corpus" fuzz/corpus/parser

stems=()
for schema in src/generated/schemas/*_proto.proto; do
  stem="$(basename "$schema" .proto)"
  protoc -Isrc/generated/schemas --include_imports --descriptor_set_out="$out/$stem.pb" "$schema"
  /usr/bin/python3 tools/protogen/protogen.py --descriptor-set "$out/$stem.pb" --file "$stem.proto" --out-dir "$gen"
  stems+=("$stem")
done
/usr/bin/python3 tools/protogen/protogen.py --aggregate "$gen" "${stems[@]}"

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -DASIO_STANDALONE -DASIO_NO_DEPRECATED
       -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
       -Ifuzz/compat -I"$gen" -Isrc)
sources=(fuzz/parser_fuzz.cpp src/proto/*.cpp src/proto/tutel/*.cpp src/utils/crc.cpp src/utils/logging.cpp
         src/utils/oneshot.cpp src/generated/*.cpp "$gen"/generated/*_proto.cpp)
echo "building $out/parser_fuzz"
"$cxx" "${flags[@]}" "${sources[@]}" -lpthread -o "$out/parser_fuzz"

# Seeds: valid frames of every parsed family, whole and in pieces (fuzz/parser_seeds.py).
/usr/bin/python3 fuzz/parser_seeds.py "$out/seeds"
echo "seeds: $(ls "$out/seeds" | wc -l)"

"$out/parser_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus" "$out/seeds" fuzz/corpus/parser
