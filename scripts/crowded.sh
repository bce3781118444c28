#!/usr/bin/env bash
# Runs the tests crowded onto two cores, as CI meets a busy machine: a test that leans on timing
# the system does not promise fails here long before it fails CI. CI does not run this (it would
# not fit CI's time); run it before trusting a change to anything that waits, times or exits.
#
#   scripts/crowded.sh [release|tsan|python|held|stopped|all]...    (all by default, in that order)
#
#   release  the Release C++ tests (build/), six at a time, each repeated until it fails, 3 times
#   tsan     the C++ tests under ThreadSanitizer (build-tsan/), six at a time, 3 runs
#   python   two runs of the Python tests (build/) at once
#   held     two runs at once of the Python tests of ports, connections and their endings, then
#            two at once of the C++ serial stream and TCP client tests, with the SDK's threads held
#            100 ms right after each close of a terminal or a socket: the library tests/shim builds
#            (build/tests/shim/) is preloaded into them and every process they start. It holds the
#            threads the interpreter did not start, or in a process without one every thread but
#            the main one, which runs the test itself. What the SDK does after a close (the records
#            of a loop's or a connection's end) then comes late every time, so a test that waits
#            for the close and reads what follows fails every run. The library is looked at first:
#            a hung-up terminal and a socket closed by such a thread must be held.
#   stopped  the C++ tests of the Modbus client and context, two at once, in rounds (STOPPED_ROUNDS,
#            3 by default), each process stopped (SIGSTOP) 0.5 to 1.5 s at random moments, let run
#            50 to 500 ms between stops, until it exits: the time a process spends stopped (a
#            suspended machine, a debugger) is no time the line was heard, and must not count
#            against the settling's bound. The stops come from a seed, given in the log;
#            STOPPED_SEED=N stops the same way.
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
[ "${modes[*]}" != all ] || modes=(release tsan python held stopped)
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

# The failures a log names, one a line: pytest's FAILED and ERROR lines, googletest's failed tests.
pytest_failures() { grep -E '^(FAILED|ERROR) ' "$1"; }
gtest_failures() {
  sed -nE 's/^\[  FAILED  \] ([A-Za-z0-9_/]+\.[A-Za-z0-9_/]+).*/\1/p' "$1" | sort -u
}

# The googletest filter that takes every suite the given test files define.
suites_of() {
  sed -nE 's/^TEST(_F)?\(([A-Za-z0-9_]+),.*/\2.*/p; s/^TEST_P\(([A-Za-z0-9_]+),.*/*\/\1.*/p' "$@" | sort -u | paste -sd: -
}

# Runs two copies of a command at once, pinned, their logs NAME-1.log and NAME-2.log; prints what
# PICK finds failed in each log, marked with its run, and fails if either copy did. With --beside
# FN, FN runs beside each copy, unpinned, as FN PID LOG COPY, and may append to the log.
twice() {
  local beside=""
  if [ "$1" = --beside ]; then
    beside="$2"
    shift 2
  fi
  local name="$1" pick="$2" rc=0 pids=() helpers=() i log
  shift 2
  for i in 1 2; do
    log="$logs/$name-$i.log"
    : >"$log"
    "${pin[@]}" "$@" >>"$log" 2>&1 &
    pids+=($!)
    if [ -n "$beside" ]; then
      "$beside" "$!" "$log" "$i" &
      helpers+=($!)
    fi
  done
  for i in 1 2; do
    wait "${pids[$((i - 1))]}" || rc=1
    "$pick" "$logs/$name-$i.log" | sed "s/\$/ (run $i)/"
  done
  for i in "${helpers[@]}"; do wait "$i"; done
  return $rc
}

python() {
  local failures rc=0
  failures=$(twice python pytest_failures env VEXA_BUILD_DIR="$root/build" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -rf tests/python) || rc=1
  report "two Python test runs at once, on cores $cores" "$failures" "$rc"
}

# The tests whose ports and connections end, and whose records of the end follow a close.
HELD_TESTS=(tests/python/test_serial_stream.py tests/python/test_tcp_client.py
            tests/python/test_tutel_device.py tests/python/test_whole_frames.py)
HELD_CPP_TESTS=(tests/cpp/serial_stream_test.cpp tests/cpp/tcp_client_test.cpp)
HOLD_MS=100
# The looks at the library hold longer: a close that is not held stays well short of it, however
# the machine is loaded.
CHECK_HOLD_MS=500

held() {
  local shim="$root/build/tests/shim/libvexa_hold_after_close.so" rc=0 failures
  local preload="$shim${LD_PRELOAD:+:$LD_PRELOAD}"
  # The stage means nothing if the library holds nothing. With the interpreter: a thread it did not
  # start (one made through ctypes) takes the hold at its close of a socket and of a terminal whose
  # master has gone, and a thread of its own does not. Without: see tests/shim/hold_check.c.
  if ! LD_PRELOAD="$preload" VEXA_HOLD_AFTER_CLOSE_MS=$CHECK_HOLD_MS /usr/bin/python3 - "$CHECK_HOLD_MS" <<'PY' \
      >"$logs/held-check.log" 2>&1; then
import ctypes, os, socket, sys, threading, time
hold_ms = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)

def timed_close(fd, took):
    start = time.monotonic()
    libc.close(fd)
    took.append((time.monotonic() - start) * 1000)

def on_foreign_thread(fd):
    took = []
    routine = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda _: timed_close(fd, took))
    thread = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(thread), None, routine, None) == 0
    libc.pthread_join(thread, None)
    return took[0]

def on_interpreter_thread(fd):
    took = []
    thread = threading.Thread(target=timed_close, args=(fd, took))
    thread.start()
    thread.join()
    return took[0]

def hung_up_terminal():
    master, slave = os.openpty()
    os.close(master)
    assert not os.isatty(slave)
    return slave

ok = True
# A held close sleeps out the whole hold after closing; one not held takes none of it.
for what, fd, close, held in [
    ("a socket, by a thread the interpreter did not start", socket.socket().detach(), on_foreign_thread, True),
    ("a hung-up terminal, by a thread the interpreter did not start", hung_up_terminal(), on_foreign_thread, True),
    ("a socket, by the interpreter's thread", socket.socket().detach(), on_interpreter_thread, False),
]:
    took = close(fd)
    print(f"{what}: {took:.1f} ms ({'held' if took >= hold_ms else 'not held'})")
    ok &= (took >= hold_ms) == held
sys.exit(0 if ok else 1)
PY
    report "the hold after a close (see $logs/held-check.log)" "the preloaded library held the wrong closes" 1
    return 1
  fi
  if ! LD_PRELOAD="$preload" VEXA_HOLD_AFTER_CLOSE_MS=$CHECK_HOLD_MS "$root/build/tests/shim/vexa_hold_check" \
      "$CHECK_HOLD_MS" >>"$logs/held-check.log" 2>&1; then
    report "the hold after a close without the interpreter (see $logs/held-check.log)" \
      "the preloaded library held the wrong closes" 1
    return 1
  fi
  failures=$(twice held pytest_failures env LD_PRELOAD="$preload" VEXA_HOLD_AFTER_CLOSE_MS=$HOLD_MS \
    VEXA_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider -rf "${HELD_TESTS[@]}") || rc=1
  failures+=$'\n'$(twice held-cpp gtest_failures env LD_PRELOAD="$preload" VEXA_HOLD_AFTER_CLOSE_MS=$HOLD_MS \
    "$root/build/tests/cpp/vexa_tests" --gtest_filter="$(suites_of "${HELD_CPP_TESTS[@]}")") || rc=1
  report "two runs at once of the port and connection tests, Python and C++, held ${HOLD_MS} ms after each close, on cores $cores" \
    "$(printf '%s' "$failures" | grep .)" "$rc"
}

# The tests of the Modbus client's settling and of the context's attempts and retries, which time
# the line.
STOPPED_TESTS=(tests/cpp/modbus_rtu_client_test.cpp tests/cpp/modbus_ctx_test.cpp)
STOPPED_ROUNDS="${STOPPED_ROUNDS:-3}"

# A sleep of N milliseconds.
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

# Beside copy COPY of a round (see twice): stops process PID for 0.5 to 1.5 s, lets it run 50 to
# 500 ms, again and again until it has exited, and writes each stop to LOG. The lengths come from
# bash's RANDOM, seeded from the stage's seed, the round and the copy (seed, round, stop_seed of
# the caller): the same seed, the same stops. Runs in a subshell of its own, so its seeding leaves
# the stage's alone. However it ends (killed, interrupted, its terminal hung up), it lets PID run
# on: a watcher gone between its STOP and its CONT would leave the test stopped for ever. Its
# sleeps are waited for, not run in the foreground, so that a signal ends it at once.
stop_until_exit() {
  local pid="$1" log="$2" began=$SECONDS stop
  # shellcheck disable=SC2064  # the pid is this call's, fixed now
  trap "kill -CONT $pid 2>/dev/null" EXIT
  trap 'exit 1' INT TERM HUP
  RANDOM=$((stop_seed + $3))
  echo "-- stops seeded with $((stop_seed + $3)): STOPPED_SEED=$seed, round $round, run $3" >>"$log"
  while kill -0 "$pid" 2>/dev/null; do
    sleep_ms $((50 + RANDOM % 451)) &
    wait $!
    stop=$((500 + RANDOM % 1001))
    kill -STOP "$pid" 2>/dev/null || break
    echo "-- stopped for $stop ms, $((SECONDS - began)) s in" >>"$log"
    sleep_ms "$stop" &
    wait $!
    kill -CONT "$pid" 2>/dev/null
  done
}

# Process PID's state letter in /proc (T stopped, Z ended and not yet waited for); none once gone.
state_of() { sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null; }
is_stopped() { [ "$(state_of "$1")" = T ]; }
has_ended() { case "$(state_of "$1")" in "" | Z) return 0 ;; *) return 1 ;; esac; }

# Polls (every 10 ms, for at most 10 s) until the command given holds.
within_10s() {
  local i
  for i in $(seq 1000); do
    "$@" && return 0
    sleep 0.01
  done
  return 1
}

# Whether this shell was started with signal number N ignored (as nohup ignores a hang-up): a
# watcher cannot take it then, nor end of it.
ignored_here() {
  local mask
  mask=$(sed -n 's/^SigIgn:\s*//p' /proc/$$/status)
  (((16#$mask >> ($1 - 1)) & 1))
}

# The stage means nothing if a watcher that ends leaves its process stopped: a watcher killed while
# its process is stopped must let it run on, for each way it may end.
check_watcher() {
  local sig target watcher log="$logs/stopped-check.log" ok=0 seed=0 round=0 stop_seed=0
  : >"$log"
  for sig in TERM INT HUP; do
    if ignored_here "$(kill -l "$sig")"; then
      echo "SIG$sig: ignored by this shell, so by its watchers too" >>"$log"
      continue
    fi
    sleep 60 &
    target=$!
    # As twice starts it: in the background.
    stop_until_exit "$target" "$log" 0 &
    watcher=$!
    if ! within_10s is_stopped "$target"; then
      echo "SIG$sig: the watcher never stopped its process" >>"$log"
      ok=1
    else
      kill -"$sig" "$watcher"
      if ! within_10s has_ended "$watcher"; then
        echo "SIG$sig: the watcher went on" >>"$log"
        ok=1
        kill -KILL "$watcher"
      fi
      wait "$watcher" 2>/dev/null
      if within_10s eval "! is_stopped $target"; then
        echo "SIG$sig: the watcher gone, its process runs on" >>"$log"
      else
        echo "SIG$sig: the watcher gone, its process stays stopped" >>"$log"
        ok=1
      fi
    fi
    kill -KILL "$target" 2>/dev/null
    wait "$target" 2>/dev/null
  done
  return $ok
}

stopped() {
  local seed="${STOPPED_SEED:-$((RANDOM * 32768 + RANDOM))}" rc=0 failures="" round filter stop_seed
  filter=$(suites_of "${STOPPED_TESTS[@]}")
  if ! check_watcher; then
    report "the watcher that stops the tests (see $logs/stopped-check.log)" "a watcher that ended left its process stopped" 1
    return 1
  fi
  echo "   seed $seed (STOPPED_SEED=$seed scripts/crowded.sh stopped stops them the same way)"
  for round in $(seq 1 "$STOPPED_ROUNDS"); do
    stop_seed=$((seed + 2 * (round - 1)))
    failures+=$(twice --beside stop_until_exit "stopped-$round" gtest_failures \
      "$root/build/tests/cpp/vexa_tests" --gtest_filter="$filter" | sed "s/)\$/, round $round)/") || rc=1
    failures+=$'\n'
  done
  report "two at once of the Modbus client and context tests, stopped 0.5-1.5 s at random moments, $STOPPED_ROUNDS rounds, seed $seed, on cores $cores" \
    "$(printf '%s' "$failures" | grep .)" "$rc"
}

status=0
case " ${modes[*]} " in
  *" release "* | *" python "* | *" held "* | *" stopped "*)
    if ! BUILD_DIR=build scripts/setup.sh >"$logs/build.log" 2>&1; then
      report "build" "see $logs/build.log" 1
      exit 1
    fi
    ;;
esac
for mode in "${modes[@]}"; do
  case "$mode" in
    release | tsan | python | held | stopped)
      start=$SECONDS
      "$mode" || status=1
      echo "   ($((SECONDS - start)) s; log in $logs)"
      ;;
    *) echo "unknown stage: $mode (release, tsan, python, held, stopped or all)" >&2; exit 2 ;;
  esac
done
exit $status
