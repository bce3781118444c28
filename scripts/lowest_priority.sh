#!/usr/bin/env bash
# Puts the session that process PID leads at the lowest priority as a whole.
#
#   scripts/lowest_priority.sh PID
#
# Where the kernel groups processes by session for the scheduler (autogroups), a new session is
# weighed against the others as a whole, whatever the nice value of its processes: a build started
# with setsid and nice 19 would still take half the cores from the tests beside it. The group's own
# nice value is what counts there; without autogroups, the processes' nice value already does.
pid="$1"
[ -w "/proc/$pid/autogroup" ] || exit 0
echo 19 >"/proc/$pid/autogroup" 2>/dev/null || true
