# Whole-run set "filldown", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- missing amount and qty filled downward per key (PropagateDown)
run_filldown() {
  local n=$1 tag=$2 dir o=$out
  dir=$(ensure filldown "$n")
  echo "== PropagateDown, $n rows$tag"
  local s=filldown$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/seq.csv"
  measure "$s" engine.csv.filldown "$n" "${engine[@]}" "$here/graphs/filldown-csv.xml" -D IN="$dir/seq.csv" -D OUT="$o/e.csv"
  [ -n "$tag" ] && { cleanup_out; return; }
  if [ "$have_duckdb" = 1 ]; then
    measure "$s" duckdb.t$cores.filldown "$n" "${duck[@]}" "$cores" filldown "$dir/seq.csv" "$o/d.csv"
    verify filldown ordered "$o/e.csv" "$o/d.csv"
  fi
  if [ "$have_polars" = 1 ]; then
    measure "$s" polars.t$cores.filldown "$n" "${polN[@]}" filldown "$dir/seq.csv" "$o/p.csv"
    verify filldown ordered "$o/e.csv" "$o/p.csv"
  fi
  cleanup_out
}
