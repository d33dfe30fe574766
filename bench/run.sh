#!/usr/bin/env bash
# Whole-run benchmarks: `kestrilo run` against `cat`, DuckDB and Polars on the same generated
# files, every figure of one set measured in the same run of this script.
#
#   bash bench/run.sh BUILD_DIR [--full] [--sets SET,SET] [--rows N] [--reps N]
#                               [--no-peers] [--no-check] [--keep]
#
# Quick set (default): 1 million rows per master table, 3 repetitions, outputs checked against
# DuckDB's. --full: 10 million rows, 1 repetition, no checks, and the engine's graphs run again
# on the 1-million-row files for peak memory. Inputs are generated under bench/data/
# (git-ignored): the quick set's are kept, the full set's removed at the end; outputs go to
# bench/data/out/STAMP.PID/ and are removed after each set (--keep leaves both). Results:
# bench/data/results/STAMP/{results.tsv,results.md}, with the graphs the run ran.
set -euo pipefail

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$1
shift
full=0
sets=
rows=
reps=
peers=1
check=
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --full) full=1 ;;
    --sets | --rows | --reps) [ $# -ge 2 ] || usage ;;&
    --sets) sets=$2; shift ;;
    --rows) rows=$2; shift ;;
    --reps) reps=$2; shift ;;
    --no-peers) peers=0 ;;
    --no-check) check=0 ;;
    --keep) keep=1 ;;
    *) usage ;;
  esac
  shift
done
if [ "$full" = 1 ]; then
  rows=${rows:-10000000} reps=${reps:-1} check=${check:-0}
else
  rows=${rows:-1000000} reps=${reps:-3} check=${check:-1}
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
kestrilo=$build/kestrilo
[ -x "$kestrilo" ] || { echo "run.sh: no $kestrilo (build the kestrilo target first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is missing (Debian package 'time')" >&2; exit 2; }
data=$here/data
cores=$(nproc)
stamp=$(date -u +%Y%m%d-%H%M%S)
results=$data/results/$stamp
# Outputs and graph copies per run, so that runs at the same time do not meet.
out=$data/out/$stamp.$$
mkdir -p "$results/graphs" "$out"
tsv=$results/results.tsv
printf 'set\tname\trows\trep\twall\tuser\tsys\trss_kib\tengine_peak_mib\tinner_s\tcommand\n' >"$tsv"

# --- peers: installed from the committed lock file when missing. A peer that was asked for
# (no --no-peers) but cannot be measured is named in the results, and the run exits non-zero.
have_duckdb=0 have_polars=0
unmeasured=()
if [ "$peers" = 1 ]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    unmeasured+=("duckdb (node or npm is missing)" "polars (node or npm is missing)")
  else
    if [ ! -d "$here/node_modules/@duckdb/node-api" ] || [ ! -d "$here/node_modules/nodejs-polars" ]; then
      echo "== installing the peers (npm ci in bench/)"
      (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) ||
        echo "run.sh: npm ci in bench/ failed; the peers it could not install are not measured" >&2
    fi
    (cd "$here" && node --input-type=module -e "await import('@duckdb/node-api')") 2>/dev/null && have_duckdb=1 ||
      unmeasured+=("duckdb (@duckdb/node-api does not load)")
    (cd "$here" && node --input-type=module -e "await import('nodejs-polars')") 2>/dev/null && have_polars=1 ||
      unmeasured+=("polars (nodejs-polars does not load)")
  fi
fi

# --- the machine, recorded with the figures
{
  echo "stamp=$stamp"
  echo "mode=$([ "$full" = 1 ] && echo full || echo quick) rows=$rows reps=$reps"
  echo "cores=$cores"
  echo "cpu=$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
  echo "memory=$(free -g | awk '/^Mem:/ {print $2 " GiB"}')"
  echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "kestrilo=$(git -C "$here/.." rev-parse --short HEAD)$(git -C "$here/.." diff --quiet HEAD -- host cli actions framework storage plugin 2>/dev/null || echo '+local')"
  echo "build=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
  echo "compiler=$(g++ --version | head -1)"
  echo "node=$(node --version 2>/dev/null || echo none)"
  [ "$have_duckdb" = 1 ] && echo "duckdb=$(cd "$here" && node peers/duckdb.mjs 1 version)"
  [ "$have_polars" = 1 ] && echo "polars=nodejs-polars $(cd "$here" && node --input-type=module -e "import pl from 'nodejs-polars'; console.log(pl.version)")"
  [ ${#unmeasured[@]} -gt 0 ] && echo "unmeasured=$(IFS=';'; echo "${unmeasured[*]}")"
} >"$results/machine.txt"
[ ${#unmeasured[@]} -eq 0 ] || echo "run.sh: NOT MEASURED: ${unmeasured[*]}" >&2
cat "$results/machine.txt"

# measure SET NAME ROWS COMMAND...: runs COMMAND $reps times, one line per run in results.tsv.
# A failing run stops the script with its error output.
measure() {
  local set=$1 name=$2 n=$3
  shift 3
  local log=$results/$set.$name
  for ((r = 1; r <= reps; r++)); do
    local t0 t1
    t0=$(date +%s%N)
    if ! /usr/bin/time -f '%e %U %S %M' -o "$log.time" "$@" >"$log.out" 2>"$log.err"; then
      echo "run.sh: $set $name failed: $*" >&2
      tail -20 "$log.err" >&2
      exit 1
    fi
    # The engine's own summary line; a peer's own JSON line (the join or sort alone for
    # joinmem and sortmem).
    local peak inner wall user sys rss
    peak=$(sed -n 's/.*peak memory \([0-9.]*\) MiB.*/\1/p' "$log.err" | tail -1)
    inner=$(sed -n 's/.*"joinSeconds":\([0-9.e+-]*\).*/\1/p' "$log.out" | tail -1)
    [ -n "$inner" ] || inner=$(sed -n 's/.*"innerSeconds":\([0-9.e+-]*\).*/\1/p' "$log.out" | tail -1)
    [ -n "$inner" ] || inner=$(sed -n 's/.*"seconds":\([0-9.e+-]*\).*/\1/p' "$log.out" | tail -1)
    t1=$(date +%s%N)
    read -r wall user sys rss < <(tail -1 "$log.time")
    # /usr/bin/time counts wall time in hundredths; the clock around it in nanoseconds.
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$set" "$name" "$n" "$r" "$wall" "$user" "$sys" \
      "$rss" "${peak:--}" "${inner:--}" "${*@Q}" >>"$tsv"
    printf '  %-34s %7.3f s  %8.1f MiB\n' "$name" "$wall" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
  done
}

# graph TEMPLATE NAME TOKEN=VALUE...: a runnable copy of bench/graphs/TEMPLATE.xml with its
# @TOKEN@ placeholders (settings the engine reads without variable expansion) replaced.
graph() {
  local template=$1 name=$2 sedargs=()
  shift 2
  for kv in "$@"; do sedargs+=(-e "s/@${kv%%=*}@/${kv#*=}/g"); done
  sed "${sedargs[@]}" "$here/graphs/$template.xml" >"$results/graphs/$name.xml"
  echo "$results/graphs/$name.xml"
}

# The commands measured (plain programs: /usr/bin/time runs them).
engine=("$kestrilo" run)
duck=(node "$here/peers/duckdb.mjs")
pol1=(env POLARS_MAX_THREADS=1 node "$here/peers/polars.mjs")
polN=(env POLARS_MAX_THREADS="$cores" node "$here/peers/polars.mjs")
catfiles=(sh -c 'cat "$@" >/dev/null' cat)
catcopy=(sh -c 'cat "$1" >"$2"' cat)

# ensure SET ROWS: generates the set's CSV files (once) and their row files; echoes the dir.
ensure() {
  local set=$1 n=$2 dir=$data/$1-$2
  local sum
  sum=$(cat "$here/gen/gen.py" "$here/gen/gen_$set.py" 2>/dev/null | md5sum | cut -c1-12)
  if [ ! -f "$dir/.stamp" ] || [ "$(cat "$dir/.stamp")" != "$sum" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    echo "  generating $set with $n rows" >&2
    python3 "$here/gen/gen.py" "$set" "$n" "$dir" >&2
    # The set's row files, when its file defines prepare_SET.
    if declare -F "prepare_$set" >/dev/null; then "prepare_$set" "$dir"; fi
    echo "$sum" >"$dir/.stamp"
  fi
  echo "$dir"
}

checked=()
# verify SET ORDERED A B [CHECK_OPTION...]: the two CSV outputs hold the same rows (quick runs
# only); options go to check.py (--tolerance R).
verify() {
  [ "$check" = 1 ] || return 0
  local set=$1 ordered=$2 a=$3 b=$4 flag=("${@:5}")
  [ "$ordered" = ordered ] && flag+=(--ordered)
  if python3 "$here/gen/check.py" "${flag[@]}" "$a" "$b" >>"$results/checks.txt" 2>&1; then
    echo "  check $(basename "$a") = $(basename "$b"): same rows"
  else
    echo "  CHECK FAILED: $(basename "$a") differs from $(basename "$b") (see $results/checks.txt)"
    echo "FAILED $a $b" >>"$results/checks.txt"
  fi
}

# verify_rows SET ORDERED A.rows B.csv: verify, the row file first written as CSV.
verify_rows() {
  [ "$check" = 1 ] || return 0
  "${engine[@]}" "$here/graphs/rows-to-csv.xml" --quiet -D IN="$3" -D OUT="$3.csv"
  verify "$1" "$2" "$3.csv" "$4"
}

cleanup_out() { [ "$keep" = 1 ] || rm -rf "${out:?}"/*; }

# --- the sets: one file each under sets/, defining run_SET and optionally prepare_SET
known_sets=()
for f in "$here"/sets/*.sh; do
  known_sets+=("$(basename "$f" .sh)")
  # shellcheck source=/dev/null
  source "$f"
done

if [ -n "$sets" ]; then IFS=, read -r -a chosen <<<"$sets"; else chosen=("${known_sets[@]}"); fi
for set in "${chosen[@]}"; do
  declare -F "run_$set" >/dev/null || { echo "run.sh: unknown set '$set' (sets: ${known_sets[*]})" >&2; exit 2; }
  "run_$set" "$rows" ""
  # Peak memory must not grow with the input: the engine's graphs again on a tenth of it.
  if [ "$full" = 1 ]; then
    reps=1 "run_$set" $((rows / 10)) ".small"
    # The 10 M-row inputs are gigabytes: regenerated by the next full run rather than kept.
    [ "$keep" = 1 ] || rm -rf "${data:?}/$set-$rows"
  fi
done
echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/machine.txt"
[ "$keep" = 1 ] || rmdir "$out" 2>/dev/null || true
python3 "$here/gen/report.py" "$results" >"$results/results.md"
cat "$results/results.md"
status=0
if grep -q '^FAILED' "$results/checks.txt" 2>/dev/null; then
  echo "run.sh: some outputs differ from the peers' (see $results/checks.txt)" >&2
  status=1
fi
if [ ${#unmeasured[@]} -gt 0 ]; then
  echo "run.sh: the comparison is incomplete, not measured: ${unmeasured[*]} (--no-peers measures the engine alone)" >&2
  status=1
fi
exit $status
