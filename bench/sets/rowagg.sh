# Whole-run set "rowagg", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- aggregates across the ten columns of every row
run_rowagg() {
  local n=$1 tag=$2 dir o=$out g p t
  dir=$(ensure rowagg "$n")
  echo "== row aggregates over 10 columns, $n rows$tag"
  local s=rowagg$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/rowagg.csv"
  measure "$s" engine.csv.copy "$n" "${engine[@]}" "$here/graphs/rowagg-csv-copy.xml" -D IN="$dir/rowagg.csv" -D OUT="$o/e-copy.csv"
  for p in 1 4; do
    g=$(graph rowagg-csv rowagg-csv-p$p P=$p)
    measure "$s" engine.csv.rowagg.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/rowagg.csv" -D OUT="$o/e-rowagg-p$p.csv"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  for t in 1 "$cores"; do
    [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.rowagg "$n" "${duck[@]}" "$t" rowagg "$dir/rowagg.csv" "$o/d$t-rowagg.csv"
    if [ "$have_polars" = 1 ]; then
      if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
      measure "$s" polars.t$t.rowagg "$n" "${pf[@]}" rowagg "$dir/rowagg.csv" "$o/p$t-rowagg.csv"
    fi
  done
  if [ "$have_duckdb" = 1 ]; then
    verify rowagg ordered "$o/e-rowagg-p1.csv" "$o/d1-rowagg.csv"
    verify rowagg unordered "$o/e-rowagg-p4.csv" "$o/d1-rowagg.csv"
  fi
  # Polars' horizontal sum adds in another order (last-bit differences): DuckDB's sums, left
  # to right as the engine's, are the check.
  cleanup_out
}
