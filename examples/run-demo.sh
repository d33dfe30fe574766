#!/usr/bin/env bash
# Runs the shipped running-sum graph and prints its input and output.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== input: examples/running-sum/sales.csv"
cat "$here/running-sum/sales.csv"
echo
echo "== kestrilo run examples/running-sum/graph.xml"
"$build/kestrilo" run "$here/running-sum/graph.xml" -D OUT="$out/running-total.csv" --quiet
echo
echo "== output: running total of amount per region"
cat "$out/running-total.csv"
