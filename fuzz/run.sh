#!/usr/bin/env bash
# Builds fuzz/proto_decode_fuzz.cpp with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang++-14) and runs it, seeded with the byte vectors of the generated-message tests.
#
#   fuzz/run.sh [SECONDS]            (default 60; the build goes to $FUZZ_BUILD_DIR, default build-fuzz)
#
# Inputs that crash are left in the build directory as crash-*; copy them into
# fuzz/corpus/proto_decode/ (which also seeds every run) once fixed, as regression cases.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${FUZZ_BUILD_DIR:-build-fuzz}"
cxx="${CXX_FUZZ:-clang++-14}"
gen="$out/gen"
mkdir -p "$gen/generated" "$out/seeds" "$out/corpus"

stems=()
for schema in src/generated/schemas/*_proto.proto tools/protogen/testdata/kinds_proto.proto; do
  stem="$(basename "$schema" .proto)"
  protoc -Isrc/generated/schemas -Itools/protogen/testdata --include_imports \
    --descriptor_set_out="$out/$stem.pb" "$schema"
  /usr/bin/python3 tools/protogen/protogen.py --descriptor-set "$out/$stem.pb" --file "$stem.proto" --out-dir "$gen"
  [ "$stem" = kinds_proto ] || stems+=("$stem")
done
/usr/bin/python3 tools/protogen/protogen.py --aggregate "$gen" "${stems[@]}"

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Ifuzz/compat -I"$gen" -Isrc)
sources=(fuzz/proto_decode_fuzz.cpp src/generated/wire.cpp src/generated/text.cpp "$gen"/generated/*_proto.cpp)
echo "building $out/proto_decode_fuzz"
"$cxx" "${flags[@]}" "${sources[@]}" -o "$out/proto_decode_fuzz"

# Seeds: every hex byte vector quoted in the generated-message tests and in the kit's vector
# table, plus the regression corpus.
/usr/bin/python3 - "$out/seeds" tests/cpp/generated_*_test.cpp tests/data/tutel_vectors.json <<'PY'
import hashlib, os, re, sys
out = sys.argv[1]
for path in sys.argv[2:]:
    for text in re.findall(r'"((?:[0-9A-Fa-f]{2} )*[0-9A-Fa-f]{2})"', open(path).read()):
        data = bytes.fromhex(text.replace(" ", ""))
        with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
PY
echo "seeds: $(ls "$out/seeds" | wc -l)"

"$out/proto_decode_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus" "$out/seeds" fuzz/corpus/proto_decode
