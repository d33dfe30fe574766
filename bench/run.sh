#!/usr/bin/env bash
# Whole-run benchmarks: `kestrilo run` against `cat`, DuckDB and Polars on the same generated
# files, every figure of one set measured in the same run of this script.
#
#   bash bench/run.sh BUILD_DIR [--full] [--sets runsum,join,inmem] [--rows N] [--reps N]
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
sets=runsum,join,inmem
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
command -v node >/dev/null || peers=0
data=$here/data
cores=$(nproc)
stamp=$(date -u +%Y%m%d-%H%M%S)
results=$data/results/$stamp
# Outputs and graph copies per run, so that runs at the same time do not meet.
out=$data/out/$stamp.$$
mkdir -p "$results/graphs" "$out"
tsv=$results/results.tsv
printf 'set\tname\trows\trep\twall\tuser\tsys\trss_kib\tengine_peak_mib\tinner_s\tcommand\n' >"$tsv"

# --- peers
if [ "$peers" = 1 ]; then
  if [ ! -d "$here/node_modules/@duckdb/node-api" ] || [ ! -d "$here/node_modules/nodejs-polars" ]; then
    echo "== installing the peers (npm ci in bench/)"
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) || {
      echo "run.sh: the peers could not be installed; measuring the engine alone" >&2
      peers=0
    }
  fi
fi
have_duckdb=0 have_polars=0
if [ "$peers" = 1 ]; then
  (cd "$here" && node --input-type=module -e "await import('@duckdb/node-api')") 2>/dev/null && have_duckdb=1 || true
  (cd "$here" && node --input-type=module -e "await import('nodejs-polars')") 2>/dev/null && have_polars=1 || true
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
} >"$results/machine.txt"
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
    # The engine's own summary line; a peer's own JSON line (the join alone for joinmem).
    local peak inner wall user sys rss
    peak=$(sed -n 's/.*peak memory \([0-9.]*\) MiB.*/\1/p' "$log.err" | tail -1)
    inner=$(sed -n 's/.*"joinSeconds":\([0-9.e+-]*\).*/\1/p' "$log.out" | tail -1)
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
  sum=$(md5sum "$here/gen/gen.py" | cut -c1-12)
  if [ ! -f "$dir/.stamp" ] || [ "$(cat "$dir/.stamp")" != "$sum" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    echo "  generating $set with $n rows" >&2
    python3 "$here/gen/gen.py" "$set" "$n" "$dir" >&2
    case $set in
      runsum) "${engine[@]}" "$here/graphs/runsum-to-rows.xml" --quiet -D IN="$dir/runsum.csv" -D OUT="$dir/runsum.rows" ;;
      join) "${engine[@]}" "$here/graphs/join-to-rows.xml" --quiet -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave.csv" \
        -D MASTER_ROWS="$dir/master.rows" -D SLAVE_ROWS="$dir/slave.rows" ;;
      inmem) "${engine[@]}" "$here/graphs/inmem-to-rows.xml" --quiet -D MASTER="$dir/master.csv" -D SLAVE_INT="$dir/slave_int.csv" \
        -D SLAVE_TEXT="$dir/slave_text.csv" -D MASTER_ROWS="$dir/master.rows" \
        -D SLAVE_INT_ROWS="$dir/slave_int.rows" -D SLAVE_TEXT_ROWS="$dir/slave_text.rows" ;;
    esac
    echo "$sum" >"$dir/.stamp"
  fi
  echo "$dir"
}

checked=()
# verify SET ORDERED A B: the two CSV outputs hold the same rows (quick runs only).
verify() {
  [ "$check" = 1 ] || return 0
  local set=$1 ordered=$2 a=$3 b=$4 flag=()
  [ "$ordered" = ordered ] && flag=(--ordered)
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

# --- running sum
run_runsum() {
  local n=$1 tag=$2 dir o=$out g
  dir=$(ensure runsum "$n")
  echo "== running sum, $n rows$tag"
  local s=runsum$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/runsum.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/runsum.rows"
  measure "$s" cat.rows.to-file "$n" "${catcopy[@]}" "$dir/runsum.rows" "$o/cat-copy.rows"
  measure "$s" engine.csv.copy "$n" "${engine[@]}" "$here/graphs/runsum-csv-copy.xml" -D IN="$dir/runsum.csv" -D OUT="$o/e-copy.csv"
  measure "$s" engine.csv.to-rows "$n" "${engine[@]}" "$here/graphs/runsum-to-rows.xml" -D IN="$dir/runsum.csv" -D OUT="$o/e-copy.rows"
  measure "$s" engine.rows.copy "$n" "${engine[@]}" "$here/graphs/rows-copy.xml" -D IN="$dir/runsum.rows" -D OUT="$o/e-copy2.rows"
  for p in 1 4; do
    g=$(graph runsum-csv runsum-csv-p$p P=$p)
    measure "$s" engine.csv.runsum.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/runsum.csv" -D OUT="$o/e-runsum-p$p.csv"
    g=$(graph runsum-rows runsum-rows-p$p P=$p)
    measure "$s" engine.rows.runsum.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/runsum.rows" -D OUT="$o/e-runsum-p$p.rows"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  if [ "$have_duckdb" = 1 ]; then
    for t in 1 "$cores"; do
      measure "$s" duckdb.t$t.copy "$n" "${duck[@]}" "$t" copy "$dir/runsum.csv" "$o/d$t-copy.csv"
      measure "$s" duckdb.t$t.runsum "$n" "${duck[@]}" "$t" runsum "$dir/runsum.csv" "$o/d$t-runsum.csv"
    done
    verify runsum ordered "$o/e-runsum-p1.csv" "$o/d1-runsum.csv"
    verify runsum unordered "$o/e-runsum-p4.csv" "$o/d1-runsum.csv"
    verify runsum ordered "$o/e-copy.csv" "$o/d1-copy.csv"
    verify_rows runsum ordered "$o/e-runsum-p1.rows" "$o/d1-runsum.csv"
    verify_rows runsum unordered "$o/e-runsum-p4.rows" "$o/d1-runsum.csv"
  fi
  if [ "$have_polars" = 1 ]; then
    measure "$s" polars.t1.copy "$n" "${pol1[@]}" copy "$dir/runsum.csv" "$o/p1-copy.csv"
    measure "$s" polars.t1.runsum "$n" "${pol1[@]}" runsum "$dir/runsum.csv" "$o/p1-runsum.csv"
    measure "$s" polars.t$cores.copy "$n" "${polN[@]}" copy "$dir/runsum.csv" "$o/pN-copy.csv"
    measure "$s" polars.t$cores.runsum "$n" "${polN[@]}" runsum "$dir/runsum.csv" "$o/pN-runsum.csv"
    verify runsum ordered "$o/e-runsum-p1.csv" "$o/pN-runsum.csv"
  fi
  cleanup_out
}

# --- sorted merge joins
run_join() {
  local n=$1 tag=$2 dir o=$out g
  dir=$(ensure join "$n")
  echo "== sorted join, master $n rows$tag"
  local s=join$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/master.csv" "$dir/slave.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/master.rows" "$dir/slave.rows"
  for m in 0 1 2 6; do
    g=$(graph join-csv join-csv-m$m MODE=$m)
    measure "$s" engine.csv.mode$m "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave.csv" -D OUT="$o/e-m$m.csv"
    g=$(graph join-rows join-rows-m$m MODE=$m)
    measure "$s" engine.rows.mode$m "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.rows" -D SLAVE="$dir/slave.rows" -D OUT="$o/e-m$m.rows"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  local how
  for t in 1 "$cores"; do
    for how in left inner full; do
      [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.$how "$n" "${duck[@]}" "$t" join $how "$dir/master.csv" "$dir/slave.csv" "$o/d$t-$how.csv"
      if [ "$have_polars" = 1 ]; then
        if [ "$t" = 1 ]; then
          measure "$s" polars.t$t.$how "$n" "${pol1[@]}" join $how "$dir/master.csv" "$dir/slave.csv" "$o/p$t-$how.csv"
        else
          measure "$s" polars.t$t.$how "$n" "${polN[@]}" join $how "$dir/master.csv" "$dir/slave.csv" "$o/p$t-$how.csv"
        fi
      fi
    done
    [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.joinmem "$n" "${duck[@]}" "$t" joinmem left "$dir/master.csv" "$dir/slave.csv"
    if [ "$have_polars" = 1 ]; then
      if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
      measure "$s" polars.t$t.joinmem "$n" "${pf[@]}" joinmem left "$dir/master.csv" "$dir/slave.csv"
    fi
  done
  if [ "$have_duckdb" = 1 ]; then
    verify join unordered "$o/e-m0.csv" "$o/d1-left.csv"
    verify join unordered "$o/e-m1.csv" "$o/d1-inner.csv"
    verify join unordered "$o/e-m2.csv" "$o/d1-full.csv"
    verify join unordered "$o/e-m6.csv" "$o/d1-left.csv"
    verify_rows join unordered "$o/e-m0.rows" "$o/d1-left.csv"
    verify_rows join unordered "$o/e-m2.rows" "$o/d1-full.csv"
    [ "$have_polars" = 1 ] && verify join unordered "$o/p$cores-full.csv" "$o/d1-full.csv"
  fi
  cleanup_out
}

# --- in-memory joins and key filters
run_inmem() {
  local n=$1 tag=$2 dir o=$out g
  dir=$(ensure inmem "$n")
  echo "== in-memory joins, master $n rows$tag"
  local s=inmem$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/master.csv" "$dir/slave_int.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/master.rows" "$dir/slave_int.rows"
  local jm name pin p
  for p in 1 4; do
    for jm in 0 1; do
      name=$([ $jm = 0 ] && echo left || echo inner)
      g=$(graph inmem-join-csv inmem-join-csv-$name-p$p JM=$jm P=$p)
      measure "$s" engine.csv.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave_int.csv" -D OUT="$o/e-$name-p$p.csv"
      g=$(graph inmem-join-rows inmem-join-rows-$name-p$p JM=$jm P=$p)
      measure "$s" engine.rows.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.rows" -D SLAVE="$dir/slave_int.rows" -D OUT="$o/e-$name-p$p.rows"
    done
    for pin in 0 2; do
      name=$([ $pin = 0 ] && echo semi || echo anti)
      g=$(graph filter-csv filter-csv-$name-p$p PIN=$pin P=$p)
      measure "$s" engine.csv.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave_text.csv" -D OUT="$o/e-$name-p$p.csv"
      g=$(graph filter-rows filter-rows-$name-p$p PIN=$pin P=$p)
      measure "$s" engine.rows.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.rows" -D SLAVE="$dir/slave_text.rows" -D OUT="$o/e-$name-p$p.rows"
    done
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  local t how slave
  for t in 1 "$cores"; do
    for how in left inner semi anti; do
      case $how in left | inner) task=inmem slave=$dir/slave_int.csv ;; *) task=filter slave=$dir/slave_text.csv ;; esac
      [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.$how "$n" "${duck[@]}" "$t" $task $how "$dir/master.csv" "$slave" "$o/d$t-$how.csv"
      if [ "$have_polars" = 1 ]; then
        if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
        measure "$s" polars.t$t.$how "$n" "${pf[@]}" $task $how "$dir/master.csv" "$slave" "$o/p$t-$how.csv"
      fi
    done
  done
  if [ "$have_duckdb" = 1 ]; then
    for how in left inner semi anti; do
      verify inmem unordered "$o/e-$how-p1.csv" "$o/d1-$how.csv"
      verify inmem unordered "$o/e-$how-p4.csv" "$o/d1-$how.csv"
      verify_rows inmem unordered "$o/e-$how-p4.rows" "$o/d1-$how.csv"
    done
  fi
  cleanup_out
}

IFS=, read -r -a chosen <<<"$sets"
for set in "${chosen[@]}"; do
  case $set in
    runsum | join | inmem) ;;
    *) echo "run.sh: unknown set '$set'" >&2; exit 2 ;;
  esac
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
if grep -q '^FAILED' "$results/checks.txt" 2>/dev/null; then
  echo "run.sh: some outputs differ from the peers' (see $results/checks.txt)" >&2
  exit 1
fi
