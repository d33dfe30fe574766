# Whole-run set "movavg", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- moving average of amount over 8 and over 1000 rows per key (SmoothenRows); the engine's
# averages are exactly rounded, the peers' add in their own order: numbers compare within 1e-9.
run_movavg() {
  local n=$1 tag=$2 dir o=$out g w p
  dir=$(ensure movavg "$n")
  echo "== SmoothenRows, $n rows$tag"
  local s=movavg$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/seq.csv"
  for w in 8 1000; do
    for p in 1 4; do
      g=$(graph movavg-csv movavg-csv-w$w-p$p N=$w P=$p)
      measure "$s" engine.csv.movavg$w.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/seq.csv" -D OUT="$o/e-w$w-p$p.csv"
    done
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  for w in 8 1000; do
    if [ "$have_duckdb" = 1 ]; then
      measure "$s" duckdb.t$cores.movavg$w "$n" "${duck[@]}" "$cores" movavg $w "$dir/seq.csv" "$o/d-w$w.csv"
      verify movavg ordered "$o/e-w$w-p1.csv" "$o/d-w$w.csv" --tolerance 1e-9
      verify movavg ordered "$o/e-w$w-p4.csv" "$o/d-w$w.csv" --tolerance 1e-9
    fi
    if [ "$have_polars" = 1 ]; then
      measure "$s" polars.t$cores.movavg$w "$n" "${polN[@]}" movavg $w "$dir/seq.csv" "$o/p-w$w.csv"
      verify movavg ordered "$o/e-w$w-p1.csv" "$o/p-w$w.csv" --tolerance 1e-9
    fi
  done
  cleanup_out
}
