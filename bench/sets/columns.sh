# Whole-run set "columns", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- SelectColumns (3 of 10 columns) and Split (one text column into 4)
run_columns() {
  local n=$1 tag=$2 dir o=$out g p
  dir=$(ensure columns "$n")
  echo "== select and split, $n rows of 10 columns$tag"
  local s=columns$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/columns.csv"
  for p in 1 4; do
    g=$(graph select-csv select-csv-p$p P=$p)
    measure "$s" engine.csv.select.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/columns.csv" -D OUT="$o/e-select-p$p.csv"
    g=$(graph split-csv split-csv-p$p P=$p)
    measure "$s" engine.csv.split.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/columns.csv" -D OUT="$o/e-split-p$p.csv"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  local t pf how
  for t in 1 "$cores"; do
    for how in select split; do
      [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.$how "$n" "${duck[@]}" "$t" $how "$dir/columns.csv" "$o/d$t-$how.csv"
      if [ "$have_polars" = 1 ]; then
        if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
        measure "$s" polars.t$t.$how "$n" "${pf[@]}" $how "$dir/columns.csv" "$o/p$t-$how.csv"
      fi
    done
  done
  if [ "$have_duckdb" = 1 ]; then
    for how in select split; do
      verify columns ordered "$o/e-$how-p1.csv" "$o/d1-$how.csv"
      verify columns unordered "$o/e-$how-p4.csv" "$o/d1-$how.csv"
    done
  fi
  [ "$have_polars" = 1 ] && verify columns ordered "$o/e-split-p1.csv" "$o/p1-split.csv"
  cleanup_out
}
