#!/usr/bin/env bash
# The package lives beside Debian's own watchdog daemon: no file of one is a
# file of the other, and the daemon's package has nothing called wdog.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need apt-get dpkg-deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq watchdog >/dev/null 2>&1) || {
  apt-get update -qq >/dev/null 2>&1 || true
  (cd "$work" && apt-get download -qq watchdog >/dev/null) || skip "Debian's watchdog package cannot be downloaded here"
}
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
files "$deb" >"$work/ours"
files "$work"/watchdog_*.deb >"$work/theirs"
[[ -s $work/ours && -s $work/theirs ]] || { echo "FAILED: an empty file list"; exit 1; }
shared=$(comm -12 "$work/ours" "$work/theirs")
if [[ -n $shared ]]; then
  echo "FAILED: both packages hold: $shared"
  exit 1
fi
if grep -q '/wdog' "$work/theirs"; then
  echo "FAILED: Debian's watchdog package holds a wdog: $(grep '/wdog' "$work/theirs")"
  exit 1
fi
echo "no shared file: ours $(wc -l <"$work/ours"), theirs $(wc -l <"$work/theirs")"
