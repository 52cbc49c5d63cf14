#!/bin/sh
# prometheus_test.sh EXAMPLES PAGE: the Prometheus examples pass promtool's
# checks (the scrape configuration with the rule file it loads, the rules,
# each query as a recording rule) and the alertmanager route amtool's, the
# rules and the queries give what PAGE (doc/fleet.md) says on a small set of
# series (wdog-rules.test.yml beside this script), and PAGE quotes each file
# whole.
set -eu
examples=$1 page=$2
here=$(dirname -- "$0")
for tool in promtool:prometheus amtool:prometheus-alertmanager; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    echo "SKIPPED: ${tool%%:*} is not installed (Debian package ${tool#*:})"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

cp "$examples/prometheus.yml" "$examples/wdog-rules.yml" "$here/wdog-rules.test.yml" "$work/"
promtool check config "$work/prometheus.yml" || fail "promtool check config prometheus.yml"
promtool check rules "$work/wdog-rules.yml" || fail "promtool check rules wdog-rules.yml"
amtool check-config "$examples/alertmanager.yml" || fail "amtool check-config alertmanager.yml"

# Each line of the queries that is no comment, as the recording rule query_N.
queries=0
{
  echo 'groups:'
  echo '  - name: queries'
  echo '    rules:'
  while IFS= read -r query; do
    case $query in '' | '#'*) continue ;; esac
    queries=$((queries + 1))
    echo "      - record: query_$queries"
    echo '        expr: |'
    printf '          %s\n' "$query"
  done <"$examples/wdog-queries.promql"
} >"$work/queries.yml"
[ "$(grep -c '^      - record: ' "$work/queries.yml")" -eq 3 ] || fail "not 3 queries in wdog-queries.promql"
promtool check rules "$work/queries.yml" || fail "a query does not parse"
promtool test rules "$work/wdog-rules.test.yml" || fail "promtool test rules"

# The page's fenced blocks, one file each; every example is one of them.
awk -v dir="$work" '
  /^```/ { if (open) { open = 0; close(file) } else { open = 1; n++; file = dir "/block." n; printf "" > file } next }
  open { print > file }' "$page"
for example in prometheus.yml wdog-rules.yml wdog-queries.promql alertmanager.yml; do
  found=''
  for block in "$work"/block.*; do
    if cmp -s "$block" "$examples/$example"; then found=1; fi
  done
  [ -n "$found" ] || fail "$page does not quote doc/examples/$example whole"
done
echo "prometheus examples: config, rules, route and $queries queries checked and tested"
