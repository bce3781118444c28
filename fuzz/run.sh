#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/CMakeLists.txt: clang++-14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs one of them from its committed seeds and regression corpus.
#
#   fuzz/run.sh [TARGET] [SECONDS]    TARGET: proto_decode (default) or parser; SECONDS: 60 by default,
#                                     0 to run every seed and corpus input once and stop,
#                                     build to build the target and run nothing
#                                     (the build goes to $FUZZ_BUILD_DIR, default build-fuzz)
#
# Inputs that fail are left in the build directory as crash-*; copy them into
# fuzz/corpus/TARGET/ (which also seeds every run) once fixed, as regression cases.
# The seeds are committed: fuzz/seeds/proto_decode holds the byte vectors of the generated-message
# tests and the kit's vector table; fuzz/seeds/parser was written by fuzz/parser_seeds.py.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-proto_decode}"
seconds="${2:-60}"
out="${FUZZ_BUILD_DIR:-build-fuzz}"
case "$target" in
  proto_decode) max_len=4096 ;;
  parser) max_len=8192 ;;
  *) echo "unknown target: $target (proto_decode or parser)" >&2; exit 2 ;;
esac

# FUZZ_BUILT=1 runs the target as built: two runs at once must not build in one tree together.
if [ -z "${FUZZ_BUILT:-}" ]; then
  cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++-14}" >/dev/null
  cmake --build "$out" --target "${target}_fuzz"
fi
[ "$seconds" != build ] || exit 0

mkdir -p "$out/corpus-$target" "fuzz/corpus/$target"
if [ "$seconds" = 0 ]; then
  "$out/${target}_fuzz" -runs=0 -timeout=10 -artifact_prefix="$out/" \
    "fuzz/seeds/$target" "fuzz/corpus/$target"
else
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -artifact_prefix="$out/" "$out/corpus-$target" "fuzz/seeds/$target" "fuzz/corpus/$target"
fi
