#!/usr/bin/env bash
# containers.sh BASE DEB SAMPLE EXAMPLES: the container recipe under real
# runtimes, podman (with runc) and docker. BASE is a Debian root as a tar
# (mmdebstrap --variant=minbase with the package's dependency), imported as
# an image; the image is built from EXAMPLES/Containerfile as shipped, with
# the package DEB installed as it says (offline: the root holds what apt
# would fetch), and a copy of SAMPLE under a made-up name as the program. Each
# runtime then runs the scenarios below at once, one container each. Runs
# only what the host can: a runtime that is missing or fails to start is
# skipped with its reason. Everything lives under one temporary directory:
# podman's storage, a dockerd of its own (started here, stopped at the end),
# the images and the containers, all removed on any end of the script.
# shellcheck source=tests/init/lib.sh
source "$(dirname "$0")/lib.sh"
base=$1 deb=$2 sample=$3 examples=$4

name=$(unique_name)
work=$(mktemp -d /tmp/wdog-containers.XXXXXX)
# Last: storage that a runtime left mounted goes before its directory does.
on_exit "unmount_under '$work'; rm -rf --one-file-system '$work'"
unmount_under() {
  findmnt -rn -o TARGET | awk -v w="$1/" 'index($0, w) == 1' | sort -r |
    while read -r target; do umount -l "$target"; done
}
tick=$(getconf CLK_TCK)

# --- the image's context: the shipped Containerfile, its FROM our root ---
mkdir -p "$work/context"
cp "$deb" "$work/context/"
cp "$sample" "$work/context/$name"
sed -e "s|^FROM .*|FROM wdt-base-$name|" -e 's|apt-get update && ||' \
  -e "s|/opt/recorder/recorder|/opt/recorder/$name|g" -e "s|^COPY recorder |COPY $name |" \
  -e "s|\" recorder\"\]\$|\" $name\"]|" "$examples/Containerfile" >"$work/context/Containerfile"
grep -q "\" $name\"\]\$" "$work/context/Containerfile" || die "the Containerfile's ENTRYPOINT names no program"
# The program renews its heartbeat and keeps its pid and control files in
# /ctl, a directory of the host that the test reads and writes.
cat >"$work/context/wdog-launch.conf" <<EOF
PROGRAM=/opt/recorder/$name
set -- "\$HEARTBEAT" /ctl
RUN_AS=recorder
EOF

# --- clocks: seconds since boot, the kernel's for process starts ---
# up: now; started PID: when PID started; boot_offset: the wall clock at boot.
up() {
  local u
  read -r u _ </proc/uptime
  echo "$u"
}
started() { [[ -n $1 ]] && awk -v t="$tick" '{ sub(/.*\) /, ""); printf "%.2f\n", $20 / t }' /proc/"$1"/stat 2>/dev/null; }
boot_offset=$(awk -v now="$EPOCHREALTIME" '{ printf "%.3f", now - $1 }' /proc/uptime)
# mtime FILE: its modification time, in seconds since boot.
mtime() { awk -v m="$(stat -c %.9Y "$1")" -v b="$boot_offset" 'BEGIN { printf "%.2f", m - b }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
# until_ SECONDS COMMAND...: polls every 0.2 s in the shell itself, lighter
# than wait_for with two dozen scenarios polling at once.
until_() {
  local end=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  until "$@"; do
    ((${EPOCHREALTIME/./} > end)) && return 1
    sleep 0.2
  done
}

# --- the runtimes ---
rt_podman() {
  CONTAINERS_CONF=$work/podman/containers.conf podman --root "$work/podman/root" \
    --runroot "$work/podman/run" --tmpdir "$work/podman/tmp" --storage-driver overlay "$@"
}
# The package's client: another docker on PATH may speak another version.
rt_docker() { DOCKER_BUILDKIT=0 /usr/bin/docker -H "unix://$work/docker/sock" "$@"; }
cgroup_parent=wdog-test-$name
remove_cgroups() {
  local cgroup
  for cgroup in /sys/fs/cgroup/*/"$cgroup_parent" /sys/fs/cgroup/"$cgroup_parent"; do
    [[ -d $cgroup ]] || continue
    until_ 10 eval "find '$cgroup' -depth -type d -exec rmdir {} + 2>/dev/null; [[ ! -e '$cgroup' ]]" ||
      echo "containers.sh: could not remove $cgroup"
  done
}
on_exit remove_cgroups

start_podman() {
  command -v podman >/dev/null || { echo "podman is not installed"; return 1; }
  command -v runc >/dev/null || { echo "runc is not installed"; return 1; }
  mkdir -p "$work/podman"
  # crun, podman's default, fails on this kind of host's cgroups; podman's
  # default limits of open files and processes (1048576, 4194304) lie above
  # many hosts' hard limits, and runc then fails to start the container.
  cat >"$work/podman/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=4096:4096"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
  rt_podman info >/dev/null 2>"$work/podman/info.log" || { tail -3 "$work/podman/info.log"; return 1; }
  on_exit "rt_podman rm -a -f -t 0 >/dev/null 2>&1; rt_podman rmi -a -f >/dev/null 2>&1"
}
start_docker() {
  if ! command -v dockerd >/dev/null || [[ ! -x /usr/bin/docker ]]; then
    echo "docker.io is not installed"
    return 1
  fi
  local d=$work/docker
  mkdir -p "$d"
  # Its own daemon, storage and containerd, no network: the containers need none.
  setsid dockerd --data-root "$d/data" --exec-root "$d/exec" --pidfile "$d/pid" -H "unix://$d/sock" \
    --bridge=none --iptables=false --ip-masq=false --userland-proxy=false --storage-driver=overlay2 \
    --cgroup-parent="/$cgroup_parent" --containerd-namespace="wdt-$name" \
    --containerd-plugins-namespace="wdt-$name-plugins" --default-ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" \
    </dev/null >"$d/log" 2>&1 &
  dockerd_pid=$!
  on_exit "stop_docker"
  until_ 30 rt_docker info >/dev/null 2>&1 || { tail -3 "$d/log"; return 1; }
}
dockerd_gone() { [[ ! -e /proc/$dockerd_pid || $(awk '{print $3}' /proc/"$dockerd_pid"/stat 2>/dev/null) == Z ]]; }
stop_docker() {
  local ids
  mapfile -t ids < <(rt_docker ps -aq 2>/dev/null)
  [[ ${#ids[@]} -eq 0 ]] || rt_docker rm -f "${ids[@]}" >/dev/null 2>&1
  mapfile -t ids < <(rt_docker images -aq 2>/dev/null)
  [[ ${#ids[@]} -eq 0 ]] || rt_docker rmi -f "${ids[@]}" >/dev/null 2>&1
  # SIGTERM: dockerd stops its containerd and unmounts its storage.
  kill -TERM "$dockerd_pid" 2>/dev/null
  until_ 20 dockerd_gone || kill -KILL "$dockerd_pid" 2>/dev/null
  wait "$dockerd_pid" 2>/dev/null
}

# image RUNTIME: imports the root and builds the image (the runtime's RUN steps need no network).
image() {
  local r=$1 pull=()
  [[ $r == podman ]] && pull=(--pull=never)
  rt_"$r" import "$base" "wdt-base-$name" >/dev/null &&
    rt_"$r" build -q --network=none "${pull[@]}" -f "$work/context/Containerfile" -t "wdt-img-$name" \
      "$work/context" >/dev/null
}

# --- one container ---
# run R C OPTION...: starts container C of runtime R detached, with its own
# control directory, and sets pid1 to its first process (host pid).
launch() {
  local r=$1 c=$2
  shift 2
  mkdir -m 0777 "$work/ctl-$r-$c"
  local extra=()
  [[ $r == podman ]] && extra=(--pull=never --cgroup-parent="/$cgroup_parent")
  rt_"$r" run -d --name "wdt-$c-$name" --network=none "${extra[@]}" -v "$work/ctl-$r-$c:/ctl" "$@" \
    >/dev/null 2>"$work/run-$r-$c.log" || { bad "$r $c: the container did not start: $(cat "$work/run-$r-$c.log")"; return 1; }
  pid1=$(rt_"$r" inspect -f '{{.State.Pid}}' "wdt-$c-$name")
  ctl=$work/ctl-$r-$c
}
field() { rt_"$1" inspect -f "{{$3}}" "wdt-$2-$name"; }
# In the container of pid1: the watchdog's and the program's host pids (the
# newest: a killed one may wait a cycle to be collected).
in_ct() { pgrep -n --ns "$pid1" --nslist pid -x "$1"; }
wdog_pid() { in_ct wdog; }
program_pid() { in_ct "$name"; }
program_runs() { [[ -n $(program_pid) ]]; }
is_gone() { [[ ! -e /proc/$1 ]]; }
heartbeat() { echo "/proc/$pid1/root/run/wdog/recorder/heartbeat"; }
ended() { [[ $(field "$1" "$2" .State.Running) == false ]]; }
logged() { rt_"$1" logs "wdt-$2-$name" 2>&1 | grep -q "wdog-launch\[[0-9]*\]: starting /opt/recorder/$name .* as recorder ("; }
restarted_once() { [[ $(field "$1" "$2" .RestartCount) -ge 1 && $(field "$1" "$2" .State.Running) == true ]]; }

wdog_runs() { [[ -n $(wdog_pid) ]]; }
# The program's starts, as it counts them in its control directory.
starts() { [[ -f $ctl/pids ]] && wc -l <"$ctl/pids" || echo 0; }
starts_above() { (($(starts) > $1)); }
# new_program OLD: a program runs, and it is not process OLD.
new_program() { [[ -n $(program_pid) && $(program_pid) != "$1" ]]; }
# older_than P SECONDS: process P has run that long; true too once it has gone.
older_than() {
  local s
  s=$(started "$1") || return 0
  [[ -z $s ]] || (($(awk -v s="$s" -v n="$(up)" -v a="$2" 'BEGIN { print (n - s >= a) }')))
}

# lock_taken: when the watchdog in the container took its lock in
# /dev/shm, just before its first cycle (with two dozen containers starting
# at once, that can be seconds after its process started).
lock_taken() {
  local lock
  for lock in /proc/"$pid1"/root/dev/shm/wdog*; do
    [[ -f $lock ]] && mtime "$lock" && return
  done
  return 1
}
# first_start R C: waits for the watchdog's lock and the program (sets
# program); the program is started about 20 s after the watchdog's start.
first_start() {
  local r=$1 c=$2 locked
  until_ 20 lock_taken >/dev/null || { bad "$r $c: no watchdog took its lock in the container"; return 1; }
  locked=$(lock_taken)
  until_ 45 program_runs || { bad "$r $c: the program did not start within 45 s"; return 1; }
  program=$(program_pid)
  delay=$(minus "$(started "$program")" "$locked")
  check "$r $c: the program is started about 20 s after the watchdog ($delay s)" within "$delay" 18 24
}

# die_ends R C LABEL: "die" on the heartbeat ends the container within 2 s,
# with status 0.
die_ends() {
  local r=$1 c=$2 t took
  t=$(up)
  echo die >"$(heartbeat)"
  until_ 10 is_gone "$pid1" || { bad "$3 the container runs on 10 s after \"die\""; return 1; }
  took=$(minus "$(up)" "$t")
  until_ 10 ended "$r" "$c"
  check "$3 \"die\" ends the container within 2 s ($took s)" within "$took" 0 2
  check "$3 with status 0 ($(field "$r" "$c" .State.ExitCode))" test "$(field "$r" "$c" .State.ExitCode)" -eq 0
}

# --- the scenarios; each prints its ok and FAIL lines ---
# The recipe as the docs give it: first start, a vanish, then "die".
scenario_vanish_die() {
  local r=$1 c=vanish
  launch "$r" "$c" --restart=on-failure "wdt-img-$name" || return
  check "$r: the watchdog is the container's PID 1" test "$(cat /proc/"$pid1"/comm)" = wdog
  first_start "$r" "$c" || return
  check "$r: the program runs as RUN_AS (uid $(stat -c %u /proc/"$program"))" \
    test "$(stat -c %u /proc/"$program")" -ne 0
  check "$r: the launcher handed it the heartbeat (owner $(stat -c %u "$(heartbeat)"))" \
    test "$(stat -c %u "$(heartbeat)")" -eq "$(stat -c %u /proc/"$program")"
  until_ 5 logged "$r" "$c"
  check "$r: the container's log holds the launcher's line" logged "$r" "$c"
  local t before
  before=$(starts)
  t=$(up)
  kill -9 "$program"
  until_ 45 starts_above "$before" || { bad "$r: no restart within 45 s of the vanish"; return; }
  until_ 5 new_program "$program"
  program=$(program_pid)
  check "$r: the program that runs is the one started last" \
    test "$(awk '$1 == "NSpid:" {print $NF}' /proc/"$program"/status)" = "$(tail -1 "$ctl/pids")"
  delay=$(minus "$(started "$program")" "$t")
  check "$r: a vanished program is started again about 20 s later ($delay s)" within "$delay" 18 25
  sleep 1
  die_ends "$r" "$c" "$r:" || return
  pause 5
  check "$r: --restart=on-failure leaves it stopped (restarts: $(field "$r" "$c" .RestartCount))" \
    test "$(field "$r" "$c" .RestartCount)" -eq 0 -a "$(field "$r" "$c" .State.Running)" = false
  rt_"$r" start "wdt-$c-$name" >/dev/null
  pid1=$(field "$r" "$c" .State.Pid)
  pause 3
  check "$r: a later start runs: the entry point cleared the \"die\"" \
    test "$(field "$r" "$c" .State.Running)" = true -a "$(stat -c %s "$(heartbeat)")" -eq 0
}

# A hang: the kill about 65 s after the last heartbeat, the start 5 s later,
# then a stop with the image's SIGKILL.
scenario_hang_stop() {
  local r=$1 c=hang
  launch "$r" "$c" --restart=on-failure "wdt-img-$name" || return
  first_start "$r" "$c" || return
  sleep 2
  touch "$ctl/hang-$(awk '$1 == "NSpid:" {print $NF}' /proc/"$program"/status)"
  sleep 1
  local last killed
  last=$(mtime "$(heartbeat)")
  until_ 100 is_gone "$program" || { bad "$r: the hung program was not killed within 100 s"; return; }
  # The watchdog empties the file just before the kill, and the next program
  # renews it no sooner than 5 s after.
  killed=$(mtime "$(heartbeat)")
  [[ $(stat -c %s "$(heartbeat)") -eq 0 ]] || bad "$r: the heartbeat was not emptied at the restart"
  delay=$(minus "$killed" "$last")
  check "$r: a hung program is killed about 65 s after its last heartbeat ($delay s)" within "$delay" 63 72
  until_ 20 program_runs || { bad "$r: no start within 20 s of the kill"; return; }
  delay=$(minus "$(started "$(program_pid)")" "$killed")
  check "$r: and started again about 5 s later ($delay s)" within "$delay" 4.8 9
  local t
  t=$(up)
  rt_"$r" stop "wdt-$c-$name" >/dev/null
  took=$(minus "$(up)" "$t")
  check "$r: a stop with the image's STOPSIGNAL SIGKILL takes under 3 s ($took s)" within "$took" 0 3
  check "$r: and ends with 137 ($(field "$r" "$c" .State.ExitCode))" test "$(field "$r" "$c" .State.ExitCode)" -eq 137
  pause 3
  check "$r: a stop is not restarted under on-failure" test "$(field "$r" "$c" .State.Running)" = false
}

# The runtime's own stop signal, SIGTERM, which the watchdog ignores.
scenario_plain_stop() {
  local r=$1 c=sigterm t
  launch "$r" "$c" --stop-signal=SIGTERM "wdt-img-$name" || return
  until_ 10 wdog_runs || { bad "$r $c: no watchdog"; return; }
  sleep 2
  t=$(up)
  rt_"$r" stop "wdt-$c-$name" >/dev/null
  took=$(minus "$(up)" "$t")
  # Beyond the 10 s, the runtime's own work, seconds with two dozen containers.
  check "$r: a stop with SIGTERM waits out the 10 s before its SIGKILL ($took s)" within "$took" 9.5 20
  check "$r: and ends with 137 ($(field "$r" "$c" .State.ExitCode))" test "$(field "$r" "$c" .State.ExitCode)" -eq 137
}

# A crash of the watchdog itself: on-failure starts the container again.
scenario_crash() {
  local r=$1 c=crash old
  launch "$r" "$c" --restart=on-failure "wdt-img-$name" || return
  until_ 10 wdog_runs || { bad "$r $c: no watchdog"; return; }
  sleep 2
  old=$pid1
  kill -9 "$pid1"
  until_ 20 restarted_once "$r" "$c"
  check "$r: after a SIGKILL of the watchdog, on-failure starts the container again (restarts: $(field "$r" "$c" .RestartCount))" \
    restarted_once "$r" "$c"
  pid1=$(field "$r" "$c" .State.Pid)
  [[ $pid1 != "$old" ]] || { bad "$r: the container's PID 1 is still $old"; return; }
  first_start "$r" "$c"
}

# --restart=always and "die": the recipe's entry point clears the file, so
# the container comes back once and runs on; with wdog as the entry point
# itself, the "die" stays and every new watchdog ends at once.
scenario_always() {
  local r=$1 c=always
  launch "$r" "$c" --restart=always "wdt-img-$name" || return
  until_ 10 wdog_runs || { bad "$r $c: no watchdog"; return; }
  sleep 2
  echo die >"$(heartbeat)"
  until_ 15 restarted_once "$r" "$c"
  pause 8
  check "$r: --restart=always after \"die\": back once, and running 8 s later (restarts: $(field "$r" "$c" .RestartCount))" \
    test "$(field "$r" "$c" .RestartCount)" -eq 1 -a "$(field "$r" "$c" .State.Running)" = true
}
scenario_always_loop() {
  local r=$1 c=loop
  launch "$r" "$c" --restart=always --entrypoint /usr/bin/wdog "wdt-img-$name" \
    /usr/bin/wdog-launch /run/wdog/recorder/heartbeat "$name" || return
  until_ 10 wdog_runs || { bad "$r $c: no watchdog"; return; }
  sleep 2
  echo die >"$(heartbeat)"
  pause 15
  local n
  n=$(field "$r" "$c" .RestartCount)
  check "$r: without the clearing entry point, \"die\" under --restart=always loops ($n restarts in 15 s)" \
    test "$n" -ge 3
  rt_"$r" rm -f "wdt-$c-$name" >/dev/null 2>&1
}

# --init: an init of the runtime's is PID 1, the watchdog its child.
scenario_init_die() {
  local r=$1 c=init
  launch "$r" "$c" --init "wdt-img-$name" || return
  local init
  init=$(cat /proc/"$pid1"/comm)
  check "$r --init: PID 1 is $init, not the watchdog" test "$init" != wdog
  first_start "$r" "$c" || return
  check "$r --init: the watchdog's parent is PID 1" test "$(ps -o ppid= -p "$(wdog_pid)" | tr -d ' ')" = "$pid1"
  sleep 1
  die_ends "$r" "$c" "$r --init:"
}
scenario_init_sigint() {
  local r=$1 c=sigint
  launch "$r" "$c" --init "wdt-img-$name" || return
  until_ 10 wdog_runs || { bad "$r $c: no watchdog"; return; }
  sleep 2
  rt_"$r" kill --signal INT "wdt-$c-$name" >/dev/null
  until_ 10 ended "$r" "$c"
  check "$r --init: SIGINT, passed on to the watchdog, ends the container with 130 ($(field "$r" "$c" .State.ExitCode))" \
    test "$(field "$r" "$c" .State.ExitCode)" -eq 130
}

# kept R C: the program still runs, unkilled, 70 s after its start (a
# heartbeat that cannot be written gets it killed at about 65 s).
kept() {
  local r=$1 c=$2 p=$program
  until_ 100 older_than "$p" 70
  if [[ -e /proc/$p ]]; then ok "$r $c: the program runs unkilled 70 s after its start"; else
    bad "$r $c: the program was killed $(minus "$(up)" "$(started "$p" || echo 0)") s after its start"
  fi
}
# killed_at_65 R C: the program killed about 65 s after its start.
killed_at_65() {
  local r=$1 c=$2 s
  s=$(started "$program")
  until_ 100 is_gone "$program" || { bad "$r $c: the program was not killed within 100 s"; return; }
  delay=$(minus "$(up)" "$s")
  check "$r $c: the program is killed about 65 s after its start ($delay s): no heartbeat can be written" \
    within "$delay" 63 72
}
# docker's --read-only leaves /run read-only; podman's puts a tmpfs there
# that holds a copy of the image's /run, unless --read-only-tmpfs=false.
scenario_read_only() {
  local r=$1 c=read-only
  launch "$r" "$c" --read-only "wdt-img-$name" || return
  first_start "$r" "$c" || return
  if [[ $r == podman ]]; then kept "$r" "$c"; else killed_at_65 "$r" "$c"; fi
}
scenario_read_only_bare() {
  local r=$1 c=read-only-bare
  [[ $r == podman ]] || return 0
  launch "$r" "$c" --read-only --read-only-tmpfs=false "wdt-img-$name" || return
  first_start "$r" "$c" || return
  killed_at_65 "$r" "$c"
}
scenario_read_only_tmpfs() {
  local r=$1 c=read-only-tmpfs
  launch "$r" "$c" --read-only --tmpfs /run/wdog/recorder:mode=0755 "wdt-img-$name" || return
  first_start "$r" "$c" || return
  kept "$r" "$c"
}
scenario_user() {
  local r=$1 c=user
  launch "$r" "$c" --user recorder "wdt-img-$name" || return
  first_start "$r" "$c" || return
  check "$r --user: the watchdog runs as that user (uid $(stat -c %u /proc/"$(wdog_pid)"))" \
    test "$(stat -c %u /proc/"$(wdog_pid)")" -ne 0
  killed_at_65 "$r" "$c"
}
# With --user, a heartbeat's directory of that user's: podman's U option
# gives the tmpfs to the container's user, docker takes the numbers.
scenario_user_tmpfs() {
  local r=$1 c=user-tmpfs owner=U uid gid
  if [[ $r == docker ]]; then
    uid=$(rt_"$r" run --rm --network=none --entrypoint id "wdt-img-$name" -u recorder)
    gid=$(rt_"$r" run --rm --network=none --entrypoint id "wdt-img-$name" -g recorder)
    [[ -n $uid && -n $gid ]] || { bad "$r $c: no uid and gid for the image's user recorder"; return; }
    owner=uid=$uid,gid=$gid
  fi
  launch "$r" "$c" --user recorder --tmpfs "/run/wdog/recorder:$owner,mode=0700" "wdt-img-$name" ||
    return
  first_start "$r" "$c" || return
  kept "$r" "$c"
}

scenarios=(vanish_die hang_stop plain_stop crash always always_loop init_die init_sigint
  read_only read_only_bare read_only_tmpfs user user_tmpfs)
runtimes=()
for r in podman docker; do
  step "$r: starting it and building the image" "1 min"
  if ! start_"$r" >"$work/start-$r.log" 2>&1; then
    echo "SKIPPED $r: $(tr '\n' ' ' <"$work/start-$r.log")"
    continue
  fi
  t=$(now)
  if image "$r" >"$work/image-$r.log" 2>&1; then
    echo "$r: the image built in $(since "$t") s"
    runtimes+=("$r")
  else
    cat "$work/image-$r.log"
    bad "$r: the image did not build"
  fi
done

step "the scenarios under ${runtimes[*]:-no runtime}, each in a container of its own, all at once" "100 s"
mkdir -p "$work/out"
jobs=()
for r in "${runtimes[@]}"; do
  for s in "${scenarios[@]}"; do
    scenario_"$s" "$r" >"$work/out/$r-$s" 2>&1 &
    jobs+=($!)
  done
done
wait "${jobs[@]}"
for r in "${runtimes[@]}"; do
  for s in "${scenarios[@]}"; do
    cat "$work/out/$r-$s"
    failures=$((failures + $(grep -c '^FAIL' "$work/out/$r-$s")))
  done
done
if [[ $failures -ne 0 ]]; then
  for r in "${runtimes[@]}"; do
    for c in $(rt_"$r" ps -a --format '{{.Names}}'); do echo "$r logs $c:"; rt_"$r" logs "$c" 2>&1 | tail -5; done
  done
fi
finish
