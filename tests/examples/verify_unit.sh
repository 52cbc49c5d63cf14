#!/bin/sh
# verify_unit.sh UNIT WDOG EMPTY: systemd-analyze verify on one instance of the
# template UNIT, in a root of its own that holds the host's units and the
# programs the unit names, where the package puts them (WDOG and EMPTY, the
# built binaries, as /usr/bin/wdog and /usr/bin/wdog-empty). Any message
# fails, not only an error.
set -eu
unit=$1 wdog=$2 empty=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
units=/usr/lib/systemd/system
[ -d "$units" ] || units=/lib/systemd/system
if [ ! -d "$units" ]; then
  echo "SKIPPED: no systemd units on this machine ($units) for the unit's dependencies"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd" "$root/etc/systemd/system"
ln -s usr/bin "$root/bin"
cp -a "$units" "$root/usr/lib/systemd/system"
cp "$wdog" "$root/usr/bin/wdog"
cp "$empty" "$root/usr/bin/wdog-empty"
cp "$unit" "$root/etc/systemd/system/"
instance="$(basename "$unit" .service)wdt-verify.service"
out=$(systemd-analyze verify --root="$root" "$instance" 2>&1) || status=$?
if [ -n "$out" ] || [ "${status:-0}" -ne 0 ]; then
  printf '%s\n' "$out"
  echo "verify_unit: systemd-analyze verify $instance: status ${status:-0}"
  exit 1
fi
