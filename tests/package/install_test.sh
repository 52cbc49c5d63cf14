#!/usr/bin/env bash
# Installs the built package with apt-get, uses what it put on the system, and
# removes it: nothing of it may be left. Removes it also when a check fails.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need apt-get dpkg man
[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
dpkg -s wdog >/dev/null 2>&1 && skip "a wdog package is installed already; it is left alone"

trap 'dpkg -s wdog >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq wdog >/dev/null 2>&1' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$(realpath "$deb")" >/dev/null
files=$(dpkg -L wdog | while read -r path; do [[ -d $path ]] || echo "$path"; done)

fail() {
  echo "FAILED: $*"
  exit 1
}
[[ $(command -v wdog) == /usr/bin/wdog ]] || fail "wdog on PATH is $(command -v wdog)"
[[ $(dpkg -S /usr/bin/wdog) == "wdog: /usr/bin/wdog" ]] || fail "/usr/bin/wdog is not this package's"
status=0
message=$(wdog 2>&1) || status=$?
[[ $status -eq 255 ]] || fail "a start without arguments ended with $status"
[[ $message == "Error: wdog should not be run directly." ]] || fail "it said: $message"
[[ $(man -w wdog) == /usr/share/man/man1/wdog.1.gz ]] || fail "man -w wdog: $(man -w wdog)"
[[ $(dpkg -S /usr/bin/wdog-empty) == "wdog: /usr/bin/wdog-empty" ]] || fail "/usr/bin/wdog-empty is not this package's"
[[ $(man -w wdog-empty) == /usr/share/man/man1/wdog-empty.1.gz ]] || fail "man -w wdog-empty: $(man -w wdog-empty)"
status=0
message=$(wdog-empty 2>&1) || status=$?
[[ $status -eq 2 && $message == "usage: wdog-empty HEARTBEAT" ]] || fail "wdog-empty alone: status $status, $message"
[[ -f /usr/share/doc/wdog/README.md ]] || fail "no README"
# Every page that the installed README links to stands where the link leads.
pages=$(grep -o '(doc/[a-z0-9-]*\.md' /usr/share/doc/wdog/README.md | cut -c2- | sort -u)
[[ -n $pages ]] || fail "the installed README links to no page of doc/"
for page in $pages; do
  [[ -f /usr/share/doc/wdog/$page ]] || fail "the README links to $page, which the package does not hold"
done

# The launcher and the checker are programs of the package, with pages.
for program in wdog-launch wdog-check; do
  [[ $(command -v $program) == /usr/bin/$program ]] || fail "$program on PATH is $(command -v $program)"
  [[ $(dpkg -S /usr/bin/$program) == "wdog: /usr/bin/$program" ]] || fail "/usr/bin/$program is not this package's"
  [[ $(man -w $program) == /usr/share/man/man1/$program.1.gz ]] || fail "man -w $program: $(man -w $program)"
  [[ ! -e /usr/share/doc/wdog/examples/$program ]] || fail "$program is an example too"
done
[[ -f /usr/share/doc/wdog/examples/wdog@.service ]] || fail "the unit is not among the examples"
work=$(mktemp -d)
trap 'rm -rf "$work"; dpkg -s wdog >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq wdog >/dev/null 2>&1' EXIT
status=0
said=$(env -u WDOG_LAUNCH_CONF wdog-launch 2>&1) || status=$?
[[ $status -eq 1 && $said == *"not starting: no settings in /usr/bin/wdog-launch.conf (set WDOG_LAUNCH_CONF)" ]] ||
  fail "without settings, status $status: $said"
# Run as the unit runs it: the settings named by WDOG_LAUNCH_CONF, the program
# started in their directory, and the installed checker renewing the file.
mkdir "$work/settings"
cat >"$work/settings/wdog-launch.conf" <<'EOF'
PROGRAM=/bin/sh
set -- -c 'pwd >where; sleep 3'
CHECK=true
EOF
status=0
said=$(WDOG_LAUNCH_CONF=$work/settings/wdog-launch.conf WDOG_HEARTBEAT=$work/heartbeat \
  timeout 20 wdog-launch 2>&1 </dev/null) || status=$?
[[ $status -eq 0 && $said == *"wdog-launch["*"]: starting /bin/sh -c pwd >where; sleep 3, checker "* ]] ||
  fail "with settings, status $status: $said"
[[ $(cat "$work/settings/where" 2>/dev/null) == "$work/settings" ]] || fail "the program ran in $(cat "$work/settings/where")"
[[ -f $work/heartbeat ]] || fail "the checker did not renew the heartbeat"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq wdog >/dev/null
dpkg -s wdog >/dev/null 2>&1 && fail "still installed after the purge"
for path in $files; do [[ ! -e $path ]] || fail "$path is left after the purge"; done
[[ ! -e /usr/share/doc/wdog ]] || fail "/usr/share/doc/wdog is left"
echo "installed, used (wdog, wdog-launch, wdog-check) and removed: $(echo "$files" | wc -l) files, none left"
