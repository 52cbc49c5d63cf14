# shellcheck shell=bash
# Sourced by the project's scripts: the few things that several of them do.

# A line after the time of day: on standard error, or on the descriptor that
# SAY_FD names (the narrating scripts say theirs on standard output).
say() { printf '%s  %s\n' "$(date +%T)" "$*" >&"${SAY_FD:-2}"; }

# SECONDS as "M min S s".
took() { echo "$(($1 / 60)) min $(($1 % 60)) s"; }

is_root() { [[ $(id -u) -eq 0 ]]; }

# Whether the Debian package PACKAGE is installed: this machine's (or an
# architecture-independent one), or with PACKAGE:ARCH that architecture's. A
# package installed for a foreign architecture too is listed once for each.
installed() {
  local arch
  arch="$(dpkg --print-architecture)|all"
  [[ $1 == *:* ]] && arch=${1##*:}
  dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -q -E "^install ok installed ($arch)\$"
}

# The project's version, as CMakeLists.txt in the tree at $1 (default .)
# gives it.
project_version() { sed -n 's/^project(wdog VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt; }

# The line that every stage of scripts/test prints last, and that it counts.
stage_line() { echo "stage $1: $2 passed, $3 skipped, $4 failed"; }

# ctest_report NAME BUILD-DIR OUTPUT [STATUS [BESIDE]]: the stage line of a
# ctest run whose output is in the file OUTPUT and whose status was STATUS,
# with BESIDE failures found beside its tests (named by the caller). ctest counts
# a skipped test among the passed ones: here it counts as skipped, and each
# is named with its reason (from the test's own output in ctest's log), and
# each failed test is named on a line "failed: NAME". A
# run that failed without failing a test (a test that could not start, no
# tests at all) counts as one failure. Returns 1 when anything failed.
ctest_report() {
  local name=$1 dir=$2 output=$3 status=${4:-0} beside=${5:-0} total failed skipped
  read -r failed total < <(sed -n 's/.* \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$output" | tail -1) || true
  total=${total:-0} failed=${failed:-0}
  local names
  names=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$output" | sort -u)
  skipped=$(grep -c . <<<"$names" || true)
  if [[ -n $names ]]; then
    # In the log, a test's block starts with "N/M Test: NAME"; its reason is
    # gtest's line after "...: Skipped", or a script's "SKIPPED: why".
    awk -v wanted="$names" '
      BEGIN { n = split(wanted, list, "\n"); for (i = 1; i <= n; i++) skip[list[i]] = 1 }
      /^[0-9]+\/[0-9]+ Test: / { name = $3; next }
      !(name in skip) || (name in why) { next }
      /: Skipped$/ { if ((getline line) > 0) why[name] = line; next }
      /^SKIPPED: / { why[name] = substr($0, 10) }
      END { for (i = 1; i <= n; i++) print "skipped: " list[i] ": " (list[i] in why ? why[list[i]] : "(no reason given)") }' \
      "$dir/Testing/Temporary/LastTest.log"
  fi
  sed -n '/^The following tests FAILED:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - \(.*\) ([^()]*)$/failed: \1/p' "$output"
  if [[ $status -ne 0 && $failed -eq 0 ]]; then
    failed=1
    echo "$name: ctest ended with status $status without a failed test"
  fi
  stage_line "$name" $((total - failed - skipped)) "$skipped" $((failed + beside))
  [[ $((failed + beside)) -eq 0 ]]
}

# ctest_stage NAME BUILD-DIR ARGUMENTS...: runs ctest on BUILD-DIR with the
# arguments, its output as it comes, then ctest_report's lines.
ctest_stage() {
  local name=$1 dir=$2 output status=0
  shift 2
  output=$(mktemp)
  # "&& true" keeps a failure from ending the caller and PIPESTATUS ctest's.
  ctest --test-dir "$dir" "$@" 2>&1 | tee "$output" && true
  status=${PIPESTATUS[0]}
  ctest_report "$name" "$dir" "$output" "$status" || status=1
  rm -f "$output"
  return "$status"
}
