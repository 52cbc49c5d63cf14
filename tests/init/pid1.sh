#!/usr/bin/env bash
# pid1.sh WDOG SAMPLE: the watchdog as a container's entry point, PID 1 of a
# PID and mount namespace (unshare --pid --fork --mount-proc), with a
# launcher that starts the program in the background and ends. The program
# and the launcher's other children then have the watchdog as their parent,
# and nothing else collects them when they end.
# shellcheck source=tests/init/lib.sh
source "$(dirname "$0")/lib.sh"
wdog=$1 sample=$2

name=$(unique_name)
work=$(mktemp -d /tmp/wdog-pid1.XXXXXX)
on_exit "rm -rf '$work'"
mkdir "$work/ctl"
# shellcheck disable=SC2016 # run at the end
on_exit '[[ $failures -eq 0 ]] || { echo "the watchdog wrote:"; cat "$work/wdog.log"; }'
cp "$wdog" "$work/pid1-wdog"
cp "$sample" "$work/$name"
cat >"$work/launch" <<EOF
#!/bin/sh
date +%s.%N >>'$work/starts'
'$work/$name' '$work/heartbeat' '$work/ctl' </dev/null >/dev/null 2>&1 &
# Orphans for PID 1: a child that outlives this script by a second, and a
# grandchild whose parent ends at once.
sleep 1 &
sh -c 'sleep 2 & exit 0'
exit 0
EOF
chmod +x "$work/launch"

starts() { [[ -f $work/starts ]] && wc -l <"$work/starts" || echo 0; }
starts_above() { [[ $(starts) -gt $1 ]]; }
program_runs() { [[ -n $(program_pids) ]]; }
last_start() { tail -1 "$work/starts"; }
# Host pids of the processes that bear the watched name.
program_pids() { pgrep -x -- "$name" || true; }
# Inside the namespace: "PID PPID STATE COMMAND" for every process but ps.
inside() { nsenter -t "$pid1" -p -m -- ps -eo pid=,ppid=,stat=,comm= | awk '$4 != "ps"'; }

step "the watchdog as PID 1, the program not yet running" "20 s"
# setsid and env exec in place: $! is unshare, whose child is PID 1.
setsid env --default-signal unshare --pid --fork --mount-proc -- \
  sh -c 'mount -t tmpfs tmpfs /dev/shm && mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"' sh \
  "$work/pid1-wdog" "$work/launch" "$work/heartbeat" "$name" \
  </dev/null >"$work/wdog.log" 2>&1 &
unshare_pid=$!
disown
on_exit "kill_ns $unshare_pid"
t_start=$(now)
pid1_is_wdog() {
  pid1=$(cat /proc/"$unshare_pid"/task/*/children 2>/dev/null | awk '{print $1}')
  [[ -n $pid1 && $(cat /proc/"$pid1"/comm 2>/dev/null) == pid1-wdog ]]
}
wait_for 5 pid1_is_wdog || die "the watchdog did not start under unshare"
check "the watchdog is PID 1 of its namespace" \
  test "$(nsenter -t "$pid1" -p -m -- ps -o pid=,comm= -p 1 | awk '{print $2}')" = pid1-wdog
wait_for 40 starts_above 0 || die "the launcher did not run within 40 s"
delay=$(awk -v a="$t_start" -v b="$(last_start)" 'BEGIN { printf "%.1f", b - a }')
check "the first start comes about 20 s after the watchdog's ($delay s)" within "$delay" 18 25

step "orphans: the backgrounded program, a child and a grandchild of the launcher" "4 s"
wait_for 5 program_runs || die "the program did not start"
program=$(program_pids)
# Both sleeps have ended 2 s after the start; collected within 2 s of their
# end, they have left the table 4 s after it.
only_two() { [[ $(inside | wc -l) -eq 2 ]]; }
pause "$(awk -v a="$(last_start)" -v b="$EPOCHREALTIME" 'BEGIN { r = a + 4 - b; print (r > 0 ? r : 0) }')"
listing=$(inside)
check "the program's parent is the watchdog" \
  test "$(awk -v n="$name" '$4 == n {print $2}' <<<"$listing")" = 1
check "the launcher's orphans are collected within 2 s: only the watchdog and the program remain" only_two
only_two || printf '%s\n' "$listing"

step "SIGTERM, SIGHUP and SIGINT sent inside the container" "1 s"
for signal in TERM HUP INT; do nsenter -t "$pid1" -p -m -- kill -s "$signal" 1; done
sleep 1
check "the watchdog runs on after SIGTERM, SIGHUP and SIGINT from inside" kill -0 "$pid1"
kill -s TERM "$pid1"
sleep 0.5
check "and after SIGTERM from the host (a container stop's first signal)" kill -0 "$pid1"

step "the program vanishes (SIGKILL)" "20 s"
before=$(starts)
kill -9 "$program"
t_vanished=$(now)
collected() { [[ ! -e /proc/$program ]]; }
wait_for 2 collected
check "the killed program is collected within 2 s" collected
wait_for 40 starts_above "$before" || die "no restart within 40 s of the vanish"
delay=$(awk -v a="$t_vanished" -v b="$(last_start)" 'BEGIN { printf "%.1f", b - a }')
check "restarted about 20 s after it vanished ($delay s)" within "$delay" 18 25

step "the program hangs (stops renewing the heartbeat)" "70 s"
wait_for 5 program_runs || die "the restarted program did not run"
program=$(program_pids)
sleep 2
before=$(starts)
# The program names its control files by its pid in the namespace.
touch "$work/ctl/hang-$(awk '$1 == "NSpid:" {print $NF}' /proc/"$program"/status)"
sleep 1
last_heartbeat=$(stat -c %.9Y "$work/heartbeat")
wait_for 100 collected || die "the hung program was not killed within 100 s"
killed=$(awk -v a="$last_heartbeat" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
t_killed=$(now)
check "the hung program is killed about 65 s after its last heartbeat ($killed s)" within "$killed" 63 72
wait_for 20 starts_above "$before" || die "no restart within 20 s of the kill"
pause=$(awk -v a="$t_killed" -v b="$(last_start)" 'BEGIN { printf "%.1f", b - a }')
check "and started again about 5 s later ($pause s)" within "$pause" 4.8 9

step "the container stops: SIGKILL of PID 1 from the host" "1 s"
before_die=$(starts)
wait_for 5 program_runs || die "the program did not run again"
program=$(program_pids)
kill -9 "$pid1"
wait_for 3 collected
check "the program ends with the watchdog" collected
unshare_ended() { [[ ! -e /proc/$unshare_pid ]]; }
wait_for 3 unshare_ended
check "so does the namespace (unshare has ended)" unshare_ended

# Outside a container "die" leaves the program running; as PID 1 the
# watchdog's end is the namespace's, and the kernel kills what it holds.
step "a second container: \"die\" on the first line of the heartbeat file" "2 s"
: >"$work/heartbeat"
# shellcheck disable=SC2016 # the inner sh expands them
setsid env --default-signal unshare --pid --fork --mount-proc -- \
  sh -c 'mount -t tmpfs tmpfs /dev/shm && mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
    "$1" "$2" "$3" </dev/null >/dev/null 2>&1 &
    shift 3
    exec "$@"' sh \
  "$work/$name" "$work/heartbeat" "$work/ctl" \
  "$work/pid1-wdog" "$work/launch" "$work/heartbeat" "$name" \
  </dev/null >"$work/wdog.log" 2>&1 &
unshare_pid=$!
on_exit "kill_ns $unshare_pid"
wait_for 5 pid1_is_wdog || die "the second watchdog did not start under unshare"
wait_for 5 program_runs || die "the program did not start in the second container"
program=$(program_pids)
check "the program's parent is the watchdog" test "$(ps -o ppid= -p "$program" | tr -d ' ')" = "$pid1"
sleep 1
echo die >"$work/heartbeat"
t_die=$(now)
wait_for 5 unshare_ended
took_die=$(since "$t_die")
unshare_ended || die "the container still runs 5 s after the \"die\""
wait "$unshare_pid"
status=$?
check "the container ends within 2 s of the \"die\" ($took_die s)" within "$took_die" 0 2
check "with status 0 ($status)" test "$status" -eq 0
check "and the program ends with it" collected
check "the launcher never ran" test "$(starts)" -eq "$before_die"

finish
