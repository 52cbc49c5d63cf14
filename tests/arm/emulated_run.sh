#!/usr/bin/env bash
# A short real run of a cross-built watchdog under the user-mode emulator:
# it refuses a start without arguments; it sees a made-up program (a copy of
# sleep) that already runs, so a "restart" waits for it; once that instance
# has gone it runs its restart command (a fork and an exec under emulation);
# "die" ends it with 0. Usage: emulated_run.sh EMULATOR WATCHDOG-BINARY
set -euo pipefail
emulator=$1
work=$(mktemp -d)
watchdog="$work/wdog-arm$$" # its own executable name, so its own lock
cp "$2" "$watchdog"
fail() {
  echo "FAILED ($emulator): $*"
  exit 1
}

status=0
message=$("$emulator" "$watchdog" 2>&1) || status=$?
[[ $status -eq 255 ]] || fail "a start without arguments ended with $status"
[[ $message == "Error: $watchdog should not be run directly." ]] || fail "a start without arguments said: $message"

name=wdt-$(od -An -N4 -tx4 /dev/urandom | tr -d " ")
cp "$(command -v sleep)" "$work/$name"
cat >"$work/launch" <<LAUNCH
#!/bin/sh
echo \$\$ >>"$work/starts"
exec "$work/$name" 600
LAUNCH
chmod +x "$work/launch"
: >"$work/heartbeat"
starts() { cat "$work/starts" 2>/dev/null || true; }
pid=
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  for instance in $(starts); do
    [[ $(cat "/proc/$instance/comm" 2>/dev/null) == "$name" ]] && kill -KILL "$instance"
  done
  rm -rf "$work"
  # A watchdog ended by SIGKILL leaves its lock behind, and the file of its own
  # lock; one ended by "die" too leaves its status record.
  rm -f "/dev/shm/$(basename "$watchdog")$(id -un)"
  runtime=/run; [[ $(id -u) == 0 ]] || runtime=/run/user/$(id -u)
  rm -f "$runtime/wdog-locks/$(basename "$watchdog")$(id -un)" \
    "$runtime/wdog-status/$(basename "$watchdog").status"
}
trap cleanup EXIT
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# Runs and has not ended (an ended child of this shell stays a zombie).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } != [ZX]* ]]
}
ended() { ! alive "$pid"; }
started_twice() { (($(starts | wc -l) >= 2)); }

# In a subshell of its own, which keeps the note of its kill off standard error.
("$work/launch" || true) 2>/dev/null &
within 5 test -s "$work/starts" || fail "the launcher did not start"
first=$(starts)
"$emulator" "$watchdog" "$work/launch" "$work/heartbeat" "$name" >"$work/out" 2>&1 &
pid=$!
sleep 4
alive "$pid" || fail "the watchdog ended at once: $(cat "$work/out")"
echo restart >"$work/heartbeat"
sleep 3
alive "$pid" || fail "the watchdog ended: $(cat "$work/out")"
! started_twice || fail "started again while the first instance ran: it was not seen"
kill -KILL "$first"
within 15 started_twice || fail "no new start within 15 s of the first instance's end"
second=$(starts | sed -n 2p)
[[ $(cat "/proc/$second/comm" 2>/dev/null) == "$name" ]] || fail "the new instance $second does not run"
[[ ! -s $work/heartbeat ]] || fail "the heartbeat file was not emptied"

echo die >"$work/heartbeat"
within 10 ended || fail "the watchdog still runs 10 s after \"die\""
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "the watchdog ended with $status after \"die\""
[[ ! -s $work/out ]] || fail "the watchdog wrote: $(cat "$work/out")"
echo "$emulator: refused a bare start (255), saw the running program, restarted it once it had gone, ended on \"die\""
