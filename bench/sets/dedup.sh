# Whole-run set "dedup", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- NaiveDeduplicate: the first row of every id of a sorted table
run_dedup() {
  local n=$1 tag=$2 dir o=$out g p
  dir=$(ensure dedup "$n")
  echo "== first row per key, $n sorted rows$tag"
  local s=dedup$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/runsum.csv"
  for p in 1 4; do
    g=$(graph dedup-csv dedup-csv-p$p P=$p)
    measure "$s" engine.csv.dedup.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/runsum.csv" -D OUT="$o/e-dedup-p$p.csv"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  local t pf
  for t in 1 "$cores"; do
    [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.dedup "$n" "${duck[@]}" "$t" dedup "$dir/runsum.csv" "$o/d$t-dedup.csv"
    if [ "$have_polars" = 1 ]; then
      if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
      measure "$s" polars.t$t.dedup "$n" "${pf[@]}" dedup "$dir/runsum.csv" "$o/p$t-dedup.csv"
    fi
  done
  if [ "$have_duckdb" = 1 ]; then
    verify dedup ordered "$o/e-dedup-p1.csv" "$o/d1-dedup.csv"
    verify dedup unordered "$o/e-dedup-p4.csv" "$o/d1-dedup.csv"
  fi
  [ "$have_polars" = 1 ] && verify dedup ordered "$o/e-dedup-p1.csv" "$o/p1-dedup.csv"
  cleanup_out
}
