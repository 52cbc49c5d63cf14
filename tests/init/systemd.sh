#!/usr/bin/env bash
# systemd.sh ROOT DEB SAMPLE: the shipped unit under a real systemd, PID 1 of
# systemd-nspawn on ROOT (a Debian root made by mmdebstrap, kept as it is: a
# volatile overlay takes every change), with the package DEB installed and
# the unit copied in as doc/running.md says. The watched program is a copy of
# SAMPLE under a made-up name that renews its heartbeat itself.
# shellcheck source=tests/init/lib.sh
source "$(dirname "$0")/lib.sh"
root=$1 deb=$2 sample=$3

name=$(unique_name)
unit=wdog@$name.service
work=$(mktemp -d /tmp/wdog-systemd.XXXXXX)
on_exit "rm -rf '$work'"
cp "$deb" "$work/wdog.deb"
cp "$sample" "$work/$name"

step "boot systemd in systemd-nspawn" "3 s"
# nspawn makes its payload and supervisor cgroups below its own: give it
# cgroups of its own, removed when it has gone.
cgroups=()
for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [[ -e $hierarchy/cgroup.procs ]] || continue
  [[ $hierarchy == /sys/fs/cgroup && -e /sys/fs/cgroup/unified/cgroup.procs ]] && continue
  mkdir "$hierarchy/wdog-test-$name" && cgroups+=("$hierarchy/wdog-test-$name")
done
remove_cgroups() {
  local cgroup
  for cgroup in "${cgroups[@]}"; do
    wait_for 10 eval "find '$cgroup' -depth -type d -exec rmdir {} + 2>/dev/null; [[ ! -e '$cgroup' ]]" ||
      echo "systemd.sh: could not remove $cgroup"
  done
}
on_exit remove_cgroups
(
  for cgroup in "${cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
  exec systemd-nspawn -b -D "$root" --volatile=overlay --bind-ro="$work:/mnt/wdt" \
    --machine="wdog-test-$name" --register=no --keep-unit --private-network --console=read-only
) </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
# The end of the container's PID 1 ends everything in it.
nspawn_ended() { [[ ! -e /proc/$nspawn ]]; }
on_exit "kill_ns $nspawn; wait_for 10 nspawn_ended"
booted() {
  leader=$(cat /proc/"$nspawn"/task/*/children 2>/dev/null | awk '{print $1}')
  [[ -n $leader && $(cat /proc/"$leader"/comm 2>/dev/null) == systemd ]] &&
    [[ $(in_ct systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]]
}
in_ct() { nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
t=$(now)
wait_for 60 booted || die "systemd did not come up within 60 s: $(tail -5 "$work/console.log")"
echo "booted in $(since "$t") s"
on_exit "in_ct systemctl poweroff 2>/dev/null; wait_for 15 nspawn_ended"

in_ct dpkg -i /mnt/wdt/wdog.deb >/dev/null || die "dpkg -i of the package failed"
in_ct sh -e -c "
  cp /usr/share/doc/wdog/examples/wdog@.service /etc/systemd/system/
  mkdir -p /etc/wdog/$name /var/lib/wdt
  cp /mnt/wdt/$name /usr/local/bin/
  printf '%s\n' 'PROGRAM=/usr/local/bin/$name' 'set -- \"\$HEARTBEAT\" /var/lib/wdt' >/etc/wdog/$name/wdog-launch.conf
  systemctl daemon-reload" || die "installing the unit failed"
heartbeat=/run/wdog/$name/heartbeat

step "systemd-analyze verify of the package's units and the example unit" "2 s"
# --man=no: the root has no man (the pages are checked in the build).
verify() {
  local out status=0
  out=$(in_ct systemd-analyze verify --man=no "$(in_ct systemctl show -P FragmentPath wdog-status.service)" \
    "$(in_ct systemctl show -P FragmentPath wdog-status.timer)" "/etc/systemd/system/$unit" 2>&1) || status=$?
  [[ $status -eq 0 && -z $out ]] || echo "status $status: $out"
  [[ $status -eq 0 && -z $out ]]
}
check "systemd-analyze verify: wdog-status.service, wdog-status.timer, $unit" verify

prop() { in_ct systemctl show "$unit" -P "$1"; }
state() { echo "$(prop ActiveState)/$(prop Result)"; }
program() { in_ct pgrep -x "$name" || true; }
program_runs() { [[ -n $(program) ]]; }
no_program() { [[ -z $(program) ]]; }
starts() { in_ct sh -c "cat /var/lib/wdt/pids 2>/dev/null | wc -l"; }
is_state() { [[ $(state) == "$1" ]]; }

step "systemctl start: the program is started" "20 s"
t=$(now)
in_ct systemctl start "$unit" || die "systemctl start $unit failed"
wait_for 40 program_runs || die "the program did not start within 40 s"
delay=$(since "$t")
check "the start runs the program about 20 s later ($delay s)" within "$delay" 18 26
check "the unit is active/success" is_state active/success
pid=$(program)
journal_line() { in_ct journalctl -q -u "$unit" | grep -q "wdog-launch\[$pid\]: starting /usr/local/bin/$name"; }
wait_for 5 journal_line
check "the launcher's line is in the unit's journal" journal_line

step "SIGKILL of the watchdog" "20 s"
main=$(prop MainPID)
in_ct kill -9 "$main"
restarted() { [[ $(prop NRestarts) -eq 1 && $(prop MainPID) -gt 0 && $(prop MainPID) != "$main" ]] && is_state active/success; }
wait_for 5 restarted
check "systemd restarts the watchdog (NRestarts $(prop NRestarts), $(state))" restarted
# The unit's other processes end with its main one, the program too.
t=$(now)
new_program() { [[ -n $(program) && $(program) != "$pid" ]]; }
wait_for 40 new_program
check "the program ends with it and is started again ($(since "$t") s)" new_program

step "systemctl stop" "1 s"
t=$(now)
in_ct systemctl stop "$unit"
took=$(since "$t")
check "the stop takes under 3 s ($took s)" within "$took" 0 3
check "it kills the program" no_program
check "the unit is left inactive/success, not failed ($(state))" is_state inactive/success
not_listed_failed() { ! in_ct systemctl --failed --no-legend --plain | grep -qF "$unit"; }
check "systemctl --failed does not list it" not_listed_failed
# status_is STATUS PATTERN: wdog-status on this unit's watchdog.
status_is() {
  local out rc=0
  out=$(in_ct wdog-status "wdog-$name") || rc=$?
  # shellcheck disable=SC2053 # a pattern
  [[ $rc -eq $1 && $out == $2 ]] || {
    echo "wdog-status: $rc: $out"
    return 1
  }
}
check "its record reads stopped: wdog-status says so, exit 3" status_is 3 "*not running since * (stopped), *"

step "a SIGKILL of the watchdog that no restart follows" "20 s"
in_ct sh -e -c "mkdir -p /etc/systemd/system/$unit.d
  printf '[Service]\nRestart=no\n' >/etc/systemd/system/$unit.d/once.conf
  systemctl daemon-reload"
in_ct systemctl start "$unit"
wait_for 40 program_runs || die "the program did not start within 40 s"
main=$(prop MainPID)
in_ct kill -9 "$main"
wait_for 5 is_state inactive/success
check "its record reads gone, not stopped: exit 1" status_is 1 "*not running since * (watchdog $main gone), *"
in_ct sh -e -c "rm -r /etc/systemd/system/$unit.d; systemctl daemon-reload"

step "\"die\" on the file" "22 s"
in_ct systemctl start "$unit"
wait_for 40 program_runs || die "the program did not start within 40 s"
in_ct sh -c "echo die >$heartbeat"
wait_for 5 is_state inactive/success
check "the unit ends inactive/success ($(state))" is_state inactive/success
sleep 3
stays_stopped() { [[ $(prop NRestarts) -eq 0 ]] && is_state inactive/success; }
check "and stays stopped: no restart ($(state), NRestarts $(prop NRestarts))" stays_stopped
check "the program is killed with it" no_program
check "its record reads ended by \"die\": exit 3" status_is 3 "* (ended by \"die\"), *"

step "a start with \"die\" left on the file" "20 s"
t=$(now)
in_ct systemctl start "$unit"
sleep 3
runs_on_empty_file() { is_state active/success && [[ $(in_ct stat -c %s "$heartbeat") -eq 0 ]]; }
check "the unit runs ($(state)): the start cleared the file" runs_on_empty_file
wait_for 40 program_runs
check "and the program is started again ($(since "$t") s)" program_runs

step "KillMode=process keeps the program" "25 s"
pid=$(program)
count=$(starts)
in_ct sh -e -c "mkdir -p /etc/systemd/system/$unit.d
  printf '[Service]\nKillMode=process\n' >/etc/systemd/system/$unit.d/keep.conf
  systemctl daemon-reload"
in_ct systemctl stop "$unit"
check "a stop leaves the program running (pid $pid)" test "$(program)" = "$pid"
check "and the unit inactive/success ($(state))" is_state inactive/success
in_ct systemctl start "$unit"
pause 25
watched_again() { [[ $(program) == "$pid" && $(starts) -eq $count ]] && is_state active/success; }
check "the next start finds it and watches it again, with no restart" watched_again
in_ct sh -e -c "rm -r /etc/systemd/system/$unit.d; systemctl daemon-reload"
in_ct systemctl stop "$unit"
wait_for 3 no_program

step "\"already running\": another watchdog holds the instance's lock" "4 s"
in_ct systemd-run -q --unit="wdt-holder-$name" -p KillSignal=SIGKILL \
  bash -c "exec -a wdog-$name /usr/bin/wdog /bin/true /run/wdt-holder-heartbeat $name-x"
holder_runs() { [[ $(in_ct systemctl show "wdt-holder-$name" -P ActiveState) == active ]]; }
wait_for 5 holder_runs || die "the lock holder did not start"
# It takes the lock before its first cycle, well within this.
sleep 2
in_ct systemctl start "$unit"
sleep 3
check "the unit ends inactive/success and stays stopped ($(state), NRestarts $(prop NRestarts))" stays_stopped
check "while the other watchdog runs on" holder_runs
in_ct systemctl stop "wdt-holder-$name"

[[ $failures -eq 0 ]] || {
  echo "the unit's journal:"
  in_ct journalctl -q -u "$unit" --no-pager | tail -30
}
finish
