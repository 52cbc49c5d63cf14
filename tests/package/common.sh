# shellcheck shell=bash
# Shared by the package tests: the built package, and a skip that ctest counts
# as skipped (status 77), for machines without the tools.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
need() {
  for tool in "$@"; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
}
package_dir=$1
# shellcheck disable=SC2012 # the package's name is this project's own
deb=$(ls "$package_dir"/wdog_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -1) || true
[[ -n $deb ]] || skip "no package was built in $package_dir"
