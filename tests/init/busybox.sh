#!/usr/bin/env bash
# busybox.sh WDOG SAMPLE EXAMPLES EMPTY: the inittab lines (EXAMPLES/inittab) under
# a real BusyBox init, PID 1 of a PID and mount namespace whose /etc is an
# overlay holding the lines and the settings, with
# /run, /var/log and /dev/shm of its own. The lines are used as shipped, with
# a made-up name for "recorder", WDOG for /usr/bin/wdog (the launcher and the
# checker beside it, as the package installs them) and EMPTY for
# /usr/bin/wdog-empty, which clears the file as the comments advise. The watched
# program (a copy of SAMPLE) renews nothing itself: the checker keeps it alive.
# shellcheck source=tests/init/lib.sh
source "$(dirname "$0")/lib.sh"
wdog=$1 sample=$2 examples=$3 empty=$4

name=$(unique_name)
work=$(mktemp -d /tmp/wdog-busybox.XXXXXX)
on_exit "rm -rf '$work'"
mkdir -p "$work/bin" "$work/ctl" "$work/up/wdog/$name" "$work/overlay-work"
cp "$wdog" "$work/bin/wdog"
cp "$empty" "$work/bin/wdog-empty"
cp "$sample" "$work/bin/$name"
sed -e "s|/usr/bin/wdog|$work/bin/wdog|g" -e "s|recorder|$name|g" "$examples/inittab" >"$work/up/inittab"
cp "$examples/wdog-launch" "$examples/wdog-check" "$work/bin/"
cat >"$work/up/wdog/$name/wdog-launch.conf" <<EOF
PROGRAM=$work/bin/$name
set -- - $work/ctl
CHECK=true
EOF
heartbeat=/run/wdog/$name/heartbeat
log=/var/log/wdog-$name.log

step "the launcher: CHECK set, no heartbeat path" "1 s"
mkdir -p "$work/bare/ctl"
cp "$examples/wdog-launch" "$examples/wdog-check" "$work/bare/"
printf '%s\n' "PROGRAM=$work/bin/$name" "set -- - $work/bare/ctl" "CHECK=true" >"$work/bare/wdog-launch.conf"
status=0
# A launcher that does start the program would become it: the timeout ends it.
said=$(env -u WDOG_HEARTBEAT timeout 5 "$work/bare/wdog-launch" 2>&1 </dev/null) || status=$?
check "it fails (status $status)" test "$status" -eq 1
check "its line says why: $said" grep -q 'CHECK is set but HEARTBEAT is empty' <<<"$said"
check "and it starts neither the program nor a checker" test ! -e "$work/bare/ctl/pids"

# Inside the namespace: "PID COMMAND" for every process but ps.
inside() { nsenter -t "$init" -p -m -- ps -eo pid=,comm= | awk '$2 != "ps"'; }
in_ns() { nsenter -t "$init" -p -m -- "$@"; }
watchdogs() { inside | awk '$2 == "wdog" {print $1}'; }
program() { inside | awk -v n="$name" '$2 == n {print $1}'; }
watchdog_runs() { [[ -n $(watchdogs) ]]; }
no_watchdog() { [[ -z $(watchdogs) ]]; }
program_runs() { [[ -n $(program) ]]; }
starts() { [[ -f $work/ctl/pids ]] && wc -l <"$work/ctl/pids" || echo 0; }
# respawns SECONDS: the processes that init starts meanwhile.
respawns() {
  strace -q -p "$init" -e trace=vfork,fork,clone,clone3 -o "$work/strace" &
  local tracer=$!
  pause "$1"
  kill "$tracer"
  wait "$tracer" 2>/dev/null
  grep -cE '^(v?fork|clone3?)\(' "$work/strace"
}

step "boot: BusyBox init runs the lines; the program is started" "20 s"
# shellcheck disable=SC2016 # the inner sh expands $1
setsid env --default-signal unshare --pid --fork --mount --propagation private --mount-proc -- sh -c '
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/up,workdir=$1/overlay-work" /etc &&
    mount -t tmpfs tmpfs /dev/shm && mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/log &&
    exec env -i busybox init' sh "$work" </dev/null >"$work/init.log" 2>&1 &
unshare_pid=$!
disown
on_exit "kill_ns $unshare_pid"
t_boot=$(now)
init_runs() {
  init=$(cat /proc/"$unshare_pid"/task/*/children 2>/dev/null | awk '{print $1}')
  [[ -n $init && $(cat /proc/"$init"/comm 2>/dev/null) == busybox ]]
}
wait_for 5 init_runs || die "BusyBox init did not start: $(cat "$work/init.log")"
# shellcheck disable=SC2016 # run at the end
on_exit '[[ $failures -eq 0 ]] || { echo "$log:"; in_ns cat "$log"; }'
wait_for 5 watchdog_runs || die "init started no watchdog"
first_watchdog=$(watchdogs)
check "the sysinit line made the heartbeat's directory" in_ns test -d "/run/wdog/$name"
wait_for 40 program_runs || die "the program was not started within 40 s"
delay=$(since "$t_boot")
program_pid=$(program)
check "the program runs about 20 s after boot ($delay s)" within "$delay" 18 26
wait_for 3 in_ns grep -q "starting $work/bin/$name - $work/ctl, checker " "$log"
check "the launcher's line, with its checker, is in $log" \
  in_ns grep -q "starting $work/bin/$name - $work/ctl, checker " "$log"
t_program=$(now)

step "SIGKILL of the watchdog: init respawns it; the program runs on" "25 s"
in_ns kill -9 "$first_watchdog"
respawned() { [[ -n $(watchdogs) && $(watchdogs) != "$first_watchdog" ]]; }
wait_for 3 respawned
check "init respawns the watchdog within 3 s" respawned
# Longer than a vanished program's 20 s: a new watchdog that missed the
# program would have restarted it by now.
pause 25
check "the program was not restarted (still pid $program_pid, one start)" \
  test "$(program)" = "$program_pid" -a "$(starts)" -eq 1

step "the pitfall: \"die\" on the file under a respawn line" "5 s"
in_ns sh -c "echo die >$heartbeat"
count=$(respawns 5)
check "init starts watchdog after watchdog, each ending at once ($count in 5 s)" test "$count" -ge 2
check "the program runs on" test "$(program)" = "$program_pid"
in_ns "$work/bin/wdog-empty" "$heartbeat"
stays() { local w; w=$(watchdogs) && [[ -n $w ]] && sleep 2 && [[ $(watchdogs) == "$w" ]]; }
wait_for 5 stays
check "once the file is emptied, a respawned watchdog stays" stays

step "the advised stop: respawn to once, kill -HUP 1, then \"die\"" "6 s"
in_ns sed -i 's/^::respawn:/::once:/' /etc/inittab
in_ns kill -HUP 1
sleep 1
in_ns sh -c "echo die >$heartbeat"
wait_for 3 no_watchdog
count=$(respawns 4)
check "the watchdog ends and init starts no other ($count started, none left)" \
  test "$count" -eq 0 -a -z "$(watchdogs)"
check "the program runs on" test "$(program)" = "$program_pid"

step "re-arming: wdog-empty, respawn back, kill -HUP 1" "3 s"
in_ns "$work/bin/wdog-empty" "$heartbeat"
in_ns sed -i 's/^::once:/::respawn:/' /etc/inittab
in_ns kill -HUP 1
wait_for 5 stays
check "a watchdog runs again and stays" stays
check "the program runs on, not restarted" test "$(program)" = "$program_pid" -a "$(starts)" -eq 1

step "the checker keeps the program alive past the 65 s of a hang" "up to 45 s"
remaining=$(awk -v a="$t_program" -v b="$EPOCHREALTIME" 'BEGIN { r = 80 - (b - a); print (r > 0 ? int(r) + 1 : 0) }')
pause "$remaining"
check "after $(since "$t_program") s the program is still its first start" \
  test "$(program)" = "$program_pid" -a "$(starts)" -eq 1
finish
