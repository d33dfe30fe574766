# Whole-run set "pivot", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- Flatten (long to wide) and Unflatten (wide to long), 8 categories
run_pivot() {
  local n=$1 tag=$2 dir o=$out g p
  dir=$(ensure pivot "$n")
  echo "== pivot and unpivot, $n long rows$tag"
  local s=pivot$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/long.csv"
  for p in 1 4; do
    g=$(graph pivot-csv pivot-csv-p$p P=$p)
    measure "$s" engine.csv.pivot.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/long.csv" -D CATS="$dir/categories.csv" -D OUT="$o/e-wide-p$p.csv"
    g=$(graph unpivot-csv unpivot-csv-p$p P=$p)
    measure "$s" engine.csv.unpivot.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/wide.csv" -D OUT="$o/e-long-p$p.csv"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  local t pf
  for t in 1 "$cores"; do
    if [ "$have_duckdb" = 1 ]; then
      measure "$s" duckdb.t$t.pivot "$n" "${duck[@]}" "$t" pivot "$dir/long.csv" "$dir/categories.csv" "$o/d$t-wide.csv"
      measure "$s" duckdb.t$t.unpivot "$n" "${duck[@]}" "$t" unpivot "$dir/wide.csv" "$o/d$t-long.csv"
    fi
    if [ "$have_polars" = 1 ]; then
      if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
      measure "$s" polars.t$t.pivot "$n" "${pf[@]}" pivot "$dir/long.csv" "$dir/categories.csv" "$o/p$t-wide.csv"
      measure "$s" polars.t$t.unpivot "$n" "${pf[@]}" unpivot "$dir/wide.csv" "$o/p$t-long.csv"
    fi
  done
  if [ "$have_duckdb" = 1 ]; then
    verify pivot ordered "$o/e-wide-p1.csv" "$o/d1-wide.csv"
    verify pivot unordered "$o/e-wide-p4.csv" "$o/d1-wide.csv"
    verify pivot unordered "$o/e-long-p1.csv" "$o/d1-long.csv"
    verify pivot unordered "$o/e-long-p4.csv" "$o/d1-long.csv"
  fi
  [ "$have_polars" = 1 ] && verify pivot unordered "$o/e-long-p1.csv" "$o/p1-long.csv"
  cleanup_out
}
