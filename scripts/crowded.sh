#!/usr/bin/env bash
# Runs the tests crowded onto two cores, as CI meets a busy machine: a test that leans on timing
# the system does not promise fails here long before it fails CI. CI does not run this (it would
# not fit CI's time); run it before trusting a change to anything that waits, times or exits.
#
#   scripts/crowded.sh [release|tsan|python|held|all]...    (all by default, in that order)
#
#   release  the Release C++ tests (build/), six at a time, each repeated until it fails, 3 times
#   tsan     the C++ tests under ThreadSanitizer (build-tsan/), six at a time, 3 runs
#   python   two runs of the Python tests (build/) at once
#   held     two runs at once of the Python tests of ports, connections and their endings, with
#            the SDK's threads held 100 ms right after each close of a terminal or a socket: the
#            library tests/shim builds (build/tests/shim/) is preloaded into them and every process
#            they start, and holds the threads the interpreter did not start. What the SDK does
#            after a close (the records of a loop's or a connection's end) then comes late every
#            time, so a test that waits for the close and reads what follows fails every run.
#
# Every stage is pinned to CROWDED_CORES (0,1 by default) with taskset, and runs whatever the
# stages before it found. The trees are brought up to date first, unpinned (scripts/setup.sh,
# scripts/sanitize.sh). Logs go to crowded-logs/ (CROWDED_LOGS); each stage ends with a line
# "== STAGE: N failed" naming what failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
cores="${CROWDED_CORES:-0,1}"
logs="${CROWDED_LOGS:-$root/crowded-logs}"
modes=("$@")
[ "${#modes[@]}" -gt 0 ] || modes=(all)
[ "${modes[*]}" != all ] || modes=(release tsan python held)
mkdir -p "$logs"
pin=(taskset -c "$cores")

# ctest's list of failed tests, from its log: the names under "The following tests FAILED".
ctest_failures() {
  sed -n '/The following tests FAILED/,$p' "$1" | grep -E '^\s+[0-9]+ - ' | sed -E 's/^\s+[0-9]+ - //'
}

report() {
  local name="$1" failures="$2" rc="$3"
  local count
  count=$(printf '%s' "$failures" | grep -c . || true)
  [ "$rc" -eq 0 ] || [ "$count" -gt 0 ] || count=1  # failed without naming a test (a build, a crash)
  echo "== $name: $count failed"
  [ -z "$failures" ] || printf '%s\n' "$failures" | sed 's/^/   /'
  [ "$count" -eq 0 ]
}

release() {
  local log="$logs/release.log" rc=0
  (cd build && "${pin[@]}" ctest -j6 --repeat until-fail:3 --timeout 300 --output-on-failure) >"$log" 2>&1 || rc=1
  report "Release C++ tests, repeated until failure (3), on cores $cores" "$(ctest_failures "$log")" "$rc"
}

tsan() {
  if ! SANITIZE_BUILD_ONLY=1 scripts/sanitize.sh tsan >"$logs/tsan-build.log" 2>&1; then
    report "TSan build" "see $logs/tsan-build.log" 1
    return 1
  fi
  local supp="" rc=0 failures="" i
  [ ! -f tests/sanitizers/tsan.supp ] || supp=":suppressions=$root/tests/sanitizers/tsan.supp"
  for i in 1 2 3; do
    local log="$logs/tsan-$i.log"
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1$supp" \
      "${pin[@]}" ctest -j6 --timeout 600 --output-on-failure) >"$log" 2>&1 || rc=1
    failures+="$(ctest_failures "$log" | sed "s/\$/ (run $i)/")"$'\n'
  done
  report "TSan C++ tests, 3 runs, on cores $cores" "$(printf '%s' "$failures" | grep .)" "$rc"
}

python() {
  local rc=0 pids=() i failures=""
  for i in 1 2; do
    VEXA_BUILD_DIR="$root/build" "${pin[@]}" /usr/bin/python3 -m pytest -q -p no:cacheprovider -rf tests/python \
      >"$logs/python-$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || rc=1
    failures+="$(grep -E '^(FAILED|ERROR) ' "$logs/python-$((i + 1)).log" | sed "s/\$/ (run $((i + 1)))/")"$'\n'
  done
  report "two Python test runs at once, on cores $cores" "$(printf '%s' "$failures" | grep .)" "$rc"
}

# The Python tests whose ports and connections end, and whose records of the end follow a close.
HELD_TESTS=(tests/python/test_serial_stream.py tests/python/test_tcp_client.py
            tests/python/test_tutel_device.py tests/python/test_whole_frames.py)
HOLD_MS=100

held() {
  local shim="$root/build/tests/shim/libvexa_hold_after_close.so" rc=0 pids=() i failures=""
  local preload="$shim${LD_PRELOAD:+:$LD_PRELOAD}"
  # The stage means nothing if the library holds nothing: a thread the interpreter did not start
  # (one made through ctypes) must take the hold at its close of a socket.
  if ! LD_PRELOAD="$preload" VEXA_HOLD_AFTER_CLOSE_MS=$HOLD_MS /usr/bin/python3 - "$HOLD_MS" <<'PY' \
      >"$logs/held-check.log" 2>&1; then
import ctypes, socket, sys, time
libc = ctypes.CDLL(None, use_errno=True)
fd, took = socket.socket().detach(), []
def run(_):
    start = time.monotonic()
    libc.close(fd)
    took.append(time.monotonic() - start)
    return None
routine = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(run)
thread = ctypes.c_ulong()
assert libc.pthread_create(ctypes.byref(thread), None, routine, None) == 0
libc.pthread_join(thread, None)
print(f"a close of a socket took {took[0] * 1000:.0f} ms")
sys.exit(0 if took[0] * 1000 >= int(sys.argv[1]) * 0.9 else 1)
PY
    report "the hold after a close (see $logs/held-check.log)" "the preloaded library held nothing" 1
    return 1
  fi
  for i in 1 2; do
    LD_PRELOAD="$preload" VEXA_HOLD_AFTER_CLOSE_MS=$HOLD_MS VEXA_BUILD_DIR="$root/build" \
      "${pin[@]}" /usr/bin/python3 -m pytest -q -p no:cacheprovider -rf "${HELD_TESTS[@]}" \
      >"$logs/held-$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || rc=1
    failures+="$(grep -E '^(FAILED|ERROR) ' "$logs/held-$((i + 1)).log" | sed "s/\$/ (run $((i + 1)))/")"$'\n'
  done
  report "two runs at once of the port and connection tests, held ${HOLD_MS} ms after each close, on cores $cores" \
    "$(printf '%s' "$failures" | grep .)" "$rc"
}

status=0
case " ${modes[*]} " in
  *" release "* | *" python "* | *" held "*)
    if ! BUILD_DIR=build scripts/setup.sh >"$logs/build.log" 2>&1; then
      report "build" "see $logs/build.log" 1
      exit 1
    fi
    ;;
esac
for mode in "${modes[@]}"; do
  case "$mode" in
    release | tsan | python | held)
      start=$SECONDS
      "$mode" || status=1
      echo "   ($((SECONDS - start)) s; log in $logs)"
      ;;
    *) echo "unknown stage: $mode (release, tsan, python, held or all)" >&2; exit 2 ;;
  esac
done
exit $status
