# Whole-run set "append", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- Append: three tables of ROWS/2 rows, their columns in three orders, stacked by name
run_append() {
  local n=$1 tag=$2 dir o=$out
  dir=$(ensure append "$n")
  echo "== append of three tables of $((n / 2)) rows$tag"
  local s=append$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/a.csv" "$dir/b.csv" "$dir/c.csv"
  measure "$s" engine.csv.append "$n" "${engine[@]}" "$here/graphs/append-csv.xml" -D A="$dir/a.csv" -D B="$dir/b.csv" -D C="$dir/c.csv" -D OUT="$o/e-all.csv"
  [ -n "$tag" ] && { cleanup_out; return; }
  local t pf
  for t in 1 "$cores"; do
    [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.append "$n" "${duck[@]}" "$t" append "$dir/a.csv" "$dir/b.csv" "$dir/c.csv" "$o/d$t-all.csv"
    if [ "$have_polars" = 1 ]; then
      if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
      measure "$s" polars.t$t.append "$n" "${pf[@]}" append "$dir/a.csv" "$dir/b.csv" "$dir/c.csv" "$o/p$t-all.csv"
    fi
  done
  [ "$have_duckdb" = 1 ] && verify append unordered "$o/e-all.csv" "$o/d1-all.csv"
  [ "$have_polars" = 1 ] && verify append ordered "$o/e-all.csv" "$o/p1-all.csv"
  cleanup_out
}
