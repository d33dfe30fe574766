# Whole-run set "timetravel", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- values of earlier and later rows: amount and qty 1 and 2 rows back and 1 ahead, per key
run_timetravel() {
  local n=$1 tag=$2 dir o=$out g p
  dir=$(ensure timetravel "$n")
  echo "== TimeTravel, $n rows$tag"
  local s=timetravel$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/seq.csv"
  for p in 1 4; do
    g=$(graph timetravel-csv timetravel-csv-p$p P=$p)
    measure "$s" engine.csv.timetravel.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/seq.csv" -D OUT="$o/e-p$p.csv"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  if [ "$have_duckdb" = 1 ]; then
    measure "$s" duckdb.t$cores.timetravel "$n" "${duck[@]}" "$cores" timetravel "$dir/seq.csv" "$o/d.csv"
    verify timetravel ordered "$o/e-p1.csv" "$o/d.csv"
    verify timetravel ordered "$o/e-p4.csv" "$o/d.csv"
  fi
  if [ "$have_polars" = 1 ]; then
    measure "$s" polars.t$cores.timetravel "$n" "${polN[@]}" timetravel "$dir/seq.csv" "$o/p.csv"
    measure "$s" polars.t$cores.timetravel-mask "$n" "${polN[@]}" timetravel-mask "$dir/seq.csv" "$o/pm.csv"
    verify timetravel ordered "$o/e-p1.csv" "$o/pm.csv"
  fi
  cleanup_out
}
