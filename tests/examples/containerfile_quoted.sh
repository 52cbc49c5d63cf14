#!/bin/sh
# containerfile_quoted.sh CONTAINERFILE PAGE: PAGE's dockerfile block is the
# shipped Containerfile without its comments, so the page's recipe is the one
# that tests/init/containers.sh builds and runs.
set -eu
shipped=$(grep -v '^#' "$1")
# shellcheck disable=SC2016 # the backquotes are the page's, for sed
quoted=$(sed -n '/^ *```dockerfile$/,/^ *```$/p' "$2" | sed -e '1d' -e '$d' -e 's/^   //')
if [ "$shipped" != "$quoted" ]; then
  printf '%s\n' "$shipped" >"${TMPDIR:-/tmp}/shipped.$$"
  printf '%s\n' "$quoted" | diff -u "${TMPDIR:-/tmp}/shipped.$$" - || true
  rm -f "${TMPDIR:-/tmp}/shipped.$$"
  echo "containerfile_quoted: $2 does not quote $1 (comments left out)"
  exit 1
fi
