# Runs one command in the background at the lowest priority, and waits for it later.
# Sourced by .ci/run and scripts/sanitize.sh, which build the sanitizers' trees this way while
# tests run: the tests leave the cores idle while they wait on a device or a time-out, and the
# build takes only that idle time.
#
#   start_at_lowest_priority LOG CMD...   CMD's output goes to LOG
#   await_background WHAT                 waits, then prints LOG under "built ... while WHAT"
#
# The command runs in a session of its own, so that it ends with the calling script however that
# ends. Where the kernel groups processes by session for the scheduler (autogroups), a new session
# is weighed against the others as a whole, whatever the nice value of its processes: nice 19
# alone would still take half the cores from the tests beside it. The group's own nice value is
# what counts there, so the session sets it first; without autogroups, nice 19 already does.
background_pid=""
background_log=""

start_at_lowest_priority() {
  background_log="$1"
  shift
  setsid bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; exec nice -n 19 "$@"' lowest "$@" \
    >"$background_log" 2>&1 &
  background_pid=$!
  trap '[ -z "$background_pid" ] || kill -- -"$background_pid" 2>/dev/null' EXIT
}

await_background() {
  [ -n "$background_pid" ] || return 0
  wait "$background_pid"
  background_pid=""
  echo "== built at the lowest priority while $1:"
  sed 's/^/   /' "$background_log"
}
