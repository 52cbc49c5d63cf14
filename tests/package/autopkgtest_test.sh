#!/usr/bin/env bash
# Debian's own package tests (debian/tests) against the built package, run by
# autopkgtest on this machine (its null runner): it installs the package for
# real, so the package is purged again afterwards, also when a test fails.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need autopkgtest apt-get dpkg
[[ $(id -u) -eq 0 ]] || skip "the null runner installs the package system-wide, which needs root"
dpkg -s wdog >/dev/null 2>&1 && skip "a wdog package is installed already; it is left alone"

work=$(mktemp -d)
trap 'dpkg -s wdog >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq wdog >/dev/null 2>&1; rm -rf "$work"' EXIT
# The tests need debian/ alone, not the whole tree with its builds.
mkdir "$work/source"
cp -r "$(dirname "$0")/../../debian" "$work/source/"
status=0
autopkgtest --output-dir "$work/out" "$(realpath "$deb")" "$work/source" -- null >"$work/log" 2>&1 || status=$?
grep -E '^(refused|"restart"|"die")|FAILED' "$work/out"/supervise-stdout 2>/dev/null || true
grep -E '^(watching|SIGKILLed|ended)|FAILED' "$work/out"/status-stdout 2>/dev/null || true
if [[ $status -ne 0 ]]; then
  tail -30 "$work/log"
  # autopkgtest's own statuses, as its manual gives them.
  case $status in
    2) meaning="a test skipped, or a flaky one failed" ;;
    4) meaning="a test failed" ;;
    6) meaning="a test failed and another skipped" ;;
    8) meaning="no test ran" ;;
    12 | 14) meaning="an erroneous package" ;;
    16) meaning="the test bed failed" ;;
    20) meaning="an unexpected failure" ;;
    *) meaning="an unknown status" ;;
  esac
  echo "FAILED: autopkgtest ended with $status ($meaning)"
  exit 1
fi
for test in supervise status; do
  grep -E "^$test +PASS" "$work/out/summary" || { cat "$work/out/summary"; echo "FAILED: $test did not pass"; exit 1; }
done
