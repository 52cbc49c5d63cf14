# shellcheck shell=bash
# Sourced by the init-system tests (bash). Each check prints one line that
# starts with "ok" or "FAIL"; scripts/test-init counts them. Cleanup runs the
# commands pushed with on_exit in reverse order, on any end of the script.

set -uo pipefail
export LC_ALL=C

started_at=$EPOCHREALTIME
cleanups=()
on_exit() { cleanups+=("$1"); }
run_cleanups() {
  local i
  [[ -n ${pause_pid:-} ]] && kill "$pause_pid" 2>/dev/null
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  cleanups=()
}
trap run_cleanups EXIT
trap 'exit 130' INT TERM

failures=0
ok() { echo "ok    $*"; }
bad() {
  echo "FAIL  $*"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: one claim, true when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# A setup step that cannot go on: one failure, and the script ends.
die() {
  bad "$*"
  exit 1
}

# Seconds since the script started, and a clock for spans: t=$(now) ... $(since "$t").
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
# within VALUE LOW HIGH: LOW <= VALUE <= HIGH, decimals allowed.
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

step() { printf -- '-- %s (usually %s) at %ss\n' "$1" "$2" "$(since "$started_at")"; }

# pause SECONDS: a sleep that a signal to the script cuts short (a plain
# sleep holds the cleanup back until it ends).
pause() {
  sleep "$1" &
  pause_pid=$!
  wait "$pause_pid"
}

# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds;
# fails once SECONDS have passed.
wait_for() {
  local limit=$1
  shift
  local end
  end=$(awk -v a="$EPOCHREALTIME" -v s="$limit" 'BEGIN { printf "%.6f", a + s }')
  until "$@"; do
    awk -v e="$end" -v n="$EPOCHREALTIME" 'BEGIN { exit !(n > e) }' && return 1
    sleep 0.1
  done
}

# A made-up command name of 10 characters, which nothing else bears.
unique_name() { echo "wdt-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"; }

# kill_ns PID: SIGKILL to the children of PID, then PID: the child of unshare
# or systemd-nspawn is its namespace's PID 1, whose end ends everything in it.
# A PID that is neither has ended already and may be another process's now.
kill_ns() {
  case $(cat /proc/"$1"/comm 2>/dev/null) in
    unshare | systemd-nspawn) ;;
    *) return 0 ;;
  esac
  # shellcheck disable=SC2046 # pids
  kill -9 $(cat /proc/"$1"/task/*/children 2>/dev/null) "$1" 2>/dev/null
}

finish() {
  echo "took $(since "$started_at") s, $failures failed"
  [[ $failures -eq 0 ]]
}
