#!/usr/bin/env bash
# Runs the tests crowded onto two cores, as CI meets a busy machine: a test that leans on timing
# the system does not promise fails here long before it fails CI. CI does not run this (it would
# not fit CI's time); run it before trusting a change to anything that waits, times or exits.
#
#   scripts/crowded.sh [release|tsan|python|all]...    (all by default, in that order)
#
#   release  the Release C++ tests (build/), six at a time, each repeated until it fails, 3 times
#   tsan     the C++ tests under ThreadSanitizer (build-tsan/), six at a time, 3 runs
#   python   two runs of the Python tests (build/) at once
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
[ "${modes[*]}" != all ] || modes=(release tsan python)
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

status=0
case " ${modes[*]} " in
  *" release "* | *" python "*)
    if ! BUILD_DIR=build scripts/setup.sh >"$logs/build.log" 2>&1; then
      report "build" "see $logs/build.log" 1
      exit 1
    fi
    ;;
esac
for mode in "${modes[@]}"; do
  case "$mode" in
    release | tsan | python)
      start=$SECONDS
      "$mode" || status=1
      echo "   ($((SECONDS - start)) s; log in $logs)"
      ;;
    *) echo "unknown stage: $mode (release, tsan, python or all)" >&2; exit 2 ;;
  esac
done
exit $status
