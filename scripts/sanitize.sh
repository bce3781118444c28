#!/usr/bin/env bash
# Runs the tests under the sanitizers, and the fuzz targets over their inputs; any finding fails.
#
#   scripts/sanitize.sh [asan|tsan|fuzz|all]...    (all by default: asan, tsan, fuzz in turn)
#
#   asan   AddressSanitizer (leak checks on) and UndefinedBehaviorSanitizer, g++ -O1 -g1, in
#          build-asan/: the C++ tests, then the Python tests on /usr/bin/python3 with the ASan
#          runtime preloaded (leak checks off there: the interpreter itself leaks at exit)
#   tsan   ThreadSanitizer, g++ -O1 -g1, in build-tsan/: the C++ tests (only they are built)
#   fuzz   each libFuzzer target (fuzz/run.sh, in build-fuzz/) once over every seed and corpus
#          input, then a fresh run of FUZZ_SECONDS (45 by default) each; the targets run at once
#
# SANITIZE_BUILD_ONLY=1 builds the asan and tsan trees and the fuzz targets, and runs nothing.
# SANITIZE_JOBS caps the parallel compiles, C++ tests and Python test processes (by default the
# cores this process may use, as nproc counts them).
# scripts/setup.sh installs what this needs. Suppressions, each limited to library frames and
# given with its reason: tests/sanitizers/.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${SANITIZE_JOBS:-$(nproc)}"
modes=("$@")
[ "${#modes[@]}" -gt 0 ] || modes=(all)
[ "${modes[*]}" != all ] || modes=(asan tsan fuzz)

# A stage's name and time, as CI's log shows them.
stage() {
  local name="$1" start=$SECONDS
  shift
  echo "== $name"
  "$@"
  local rc=$?
  echo "== $name: $((SECONDS - start)) s, $([ $rc -eq 0 ] && echo passed || echo FAILED)"
  return $rc
}

# Configures and builds one tree (asan or tsan: build-NAME) with g++ and the given sanitizer
# flags, then the given targets, only those its stages run. Warnings stay
# warnings here, since scripts/test.sh's build already fails on any; the false alarms the
# instrumentation brings in library code are silenced by name, in the tree of that sanitizer
# only: -Wmaybe-uninitialized here (g++ misreads moves of optional members), the rest in
# CMakeLists.txt. A warning left in this build's log is a new one.
build_tree() {
  local name="$1" dir="build-$1" flags="-O1 -g1 -fno-omit-frame-pointer -Wno-maybe-uninitialized $2" targets=()
  [ -z "${3:-}" ] || targets=(--target $3)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVEXA_SANITIZER="$name" \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS_SANITIZE="$flags" -DCMAKE_CXX_FLAGS_SANITIZE="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="$2" -DCMAKE_SHARED_LINKER_FLAGS_SANITIZE="$2" \
    -DCMAKE_MODULE_LINKER_FLAGS_SANITIZE="$2" \
    -DVEXA_WERROR=OFF -DVEXA_BUILD_TESTS=ON -DVEXA_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

# What the asan stages run: the C++ tests, and the extension, the probe module and the round-trip
# tool that the Python tests load and start.
ASAN_TARGETS="vexa_tests vexa_device_sdk vexa_bridge_probe vexa_proto_roundtrip"

ctest_in() {
  (cd "$1" && ctest -j"$jobs" --output-on-failure --timeout 600)
}

# The suppressions of one sanitizer, when it has any.
suppressions() {
  local file="$root/tests/sanitizers/$1.supp"
  [ ! -f "$file" ] || echo ":suppressions=$file"
}
# Every finding stops the process with a non-zero status, so the test that met it fails.
asan_common="halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1"
asan_common+=":check_initialization_order=1:strict_init_order=1$(suppressions asan)"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1$(suppressions ubsan)"

asan_cpp() {
  ASAN_OPTIONS="$asan_common:detect_leaks=1" LSAN_OPTIONS="print_suppressions=0$(suppressions lsan)" \
    ctest_in build-asan
}

asan_python() {
  local preload logs="$root/build-asan/python-findings" status=0
  # The interpreter is not built with ASan: the runtime comes first by preloading, with libstdc++
  # beside it, since the runtime's __cxa_throw looks for the real one at start. Its own
  # allocations at exit are not ours to free, hence no leak checks. The extension brings in the
  # UBSan runtime itself. Findings go to files (pytest captures the test's stderr, and a child
  # process's report would be lost): any such file fails the stage. A finding in a child that is
  # exiting may not even change how the child exits, so the file is all there is of it. UBSan's
  # log_path is not heeded by its runtime under the preloaded ASan one: every interpreter sets it
  # on start instead (tests/sanitizers/site/sitecustomize.py), and the tests hand PYTHONPATH on.
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  # Half as many processes as cores, but two where there are two: the instrumented SDK's own
  # threads and the simulated hands' attempts need the rest of a large machine, and a test that
  # waits out a hand's late answer does so by what it hears, not by a share of the cores.
  local py_jobs=$((jobs > 3 ? jobs / 2 : jobs))
  rm -rf "$logs" && mkdir -p "$logs"
  LD_PRELOAD="$preload" ASAN_OPTIONS="$asan_common:detect_leaks=0:log_path=$logs/asan" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$logs/ubsan" VEXA_UBSAN_RUNTIME="$(g++ -print-file-name=libubsan.so)" \
    PYTHONPATH="$root/tests/sanitizers/site${PYTHONPATH:+:$PYTHONPATH}" VEXA_BUILD_DIR="$root/build-asan" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$py_jobs" --dist loadfile tests/python || status=1
  if [ -n "$(ls -A "$logs")" ]; then
    cat "$logs"/*
    status=1
  fi
  return $status
}

# ThreadSanitizer cannot see the order a fence makes, and the TSan tree silences g++'s warning of
# one because Asio's are everywhere (see CMakeLists.txt): this keeps fences out of our own code.
no_fences_of_ours() {
  local found
  found="$(grep -rnE --include='*.[ch]' --include='*.[ch]pp' --include='*.cc' \
    'atomic_thread_fence' src tests examples bench fuzz tools)"
  [ -z "$found" ] && return 0
  echo "$found"
  echo "fences that ThreadSanitizer cannot check (use acquire and release on the atomic itself)" >&2
  return 1
}

tsan_cpp() {
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1$(suppressions tsan)" ctest_in build-tsan
}

FUZZ_TARGETS=(proto_decode parser)

# Every committed input once, then a fresh run.
fuzz_target() {
  local target="$1"
  fuzz/run.sh "$target" 0 && fuzz/run.sh "$target" "${FUZZ_SECONDS:-45}"
}

# The targets run at once, each a single process for a fixed time, so two cores take them in the
# time of one; each one's log is shown whole once it ends, and each passes or fails on its own.
fuzz_all() {
  local dir="$root/build-fuzz" target status=0 pids=()
  for target in "${FUZZ_TARGETS[@]}"; do
    stage "build fuzz $target" fuzz/run.sh "$target" build || return 1
  done
  for target in "${FUZZ_TARGETS[@]}"; do
    FUZZ_BUILT=1 stage "fuzz $target" fuzz_target "$target" >"$dir/$target.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!FUZZ_TARGETS[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$dir/${FUZZ_TARGETS[$i]}.log"
  done
  return $status
}

# While the ASan+UBSan tests run, the trees of the modes after them build at the lowest priority
# (scripts/background.sh), so a cold run ends sooner. The later modes wait for it before they
# build (a no-op by then, or the rest of it) and run.
. "$root/scripts/background.sh"
build_later_modes() {
  local later=() mode
  for mode in "${modes[@]}"; do
    [ "$mode" = asan ] || later+=("$mode")
  done
  [ "${#later[@]}" -gt 0 ] && [ -z "${SANITIZE_BUILD_ONLY:-}" ] || return 0
  SANITIZE_BUILD_ONLY=1 start_at_lowest_priority "$root/build-asan/later-builds.log" "$0" "${later[@]}"
}

status=0
for mode in "${modes[@]}"; do
  case "$mode" in
    asan)
      stage "build build-asan (ASan+UBSan)" build_tree asan \
        "-fsanitize=address,undefined -fno-sanitize-recover=all" "$ASAN_TARGETS" || { status=1; continue; }
      [ -z "${SANITIZE_BUILD_ONLY:-}" ] || continue
      build_later_modes
      stage "C++ tests, ASan+UBSan" asan_cpp || status=1
      stage "Python tests, ASan+UBSan" asan_python || status=1
      ;;
    tsan)
      await_background "the ASan+UBSan tests ran"
      no_fences_of_ours || { status=1; continue; }
      stage "build build-tsan (TSan)" build_tree tsan "-fsanitize=thread" vexa_tests || { status=1; continue; }
      [ -z "${SANITIZE_BUILD_ONLY:-}" ] || continue
      stage "C++ tests, TSan" tsan_cpp || status=1
      ;;
    fuzz)
      await_background "the ASan+UBSan tests ran"
      if [ -n "${SANITIZE_BUILD_ONLY:-}" ]; then
        for target in "${FUZZ_TARGETS[@]}"; do
          stage "build fuzz $target" fuzz/run.sh "$target" build || status=1
        done
      else
        fuzz_all || status=1
      fi
      ;;
    *) echo "unknown mode: $mode (asan, tsan, fuzz or all)" >&2; exit 2 ;;
  esac
done
exit $status
