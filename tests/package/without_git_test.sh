#!/usr/bin/env bash
# A release tarball holds no .git: the package builds from such a tree all the
# same, checked by lintian, and holds the same files as the one built from the
# clone.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need dpkg-buildpackage lintian
source_tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
tar -C "$source_tree" --exclude=./.git --exclude='./build*' --exclude=./dist -cf - . |
  tar -C "$work/tree" -xf -
"$work/tree/scripts/package" "$work/dist" >"$work/log" 2>&1 || {
  cat "$work/log"
  echo "FAILED: scripts/package failed in a tree without .git"
  exit 1
}
files() { dpkg-deb -c "$1" | awk '{print $1, $6}' | sort; }
if ! diff <(files "$deb") <(files "$work"/dist/wdog_*.deb); then
  echo "FAILED: the package built without git holds other files (< from the clone, > without git)"
  exit 1
fi
echo "built from a tree without .git: the same $(files "$deb" | wc -l) entries"
