# Whole-run set "text", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- ReplaceStrings (a pattern with two captures; a 1000-entry value map), ActionMD5 of
# three columns, RegularExpressionTest routing, ColumnRename of 50 columns
run_text() {
  local n=$1 tag=$2 dir o=$out g p w
  dir=$(ensure text "$n")
  echo "== text actions, $n rows$tag"
  local s=text$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/text.csv"
  g=$(graph text-copy-csv text-copy-csv P=1)
  measure "$s" engine.csv.copy "$n" "${engine[@]}" "$g" -D IN="$dir/text.csv" -D OUT="$o/e-copy.csv"
  for p in 1 4 8; do
    for w in regex map md5 regextest; do
      g=$(graph text-$w-csv text-$w-csv-p$p P=$p)
      measure "$s" engine.csv.$w.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/text.csv" -D MAP="$dir/map.csv" \
        -D OUT="$o/e-$w-p$p.csv" -D OUT2="$o/e2-$w-p$p.csv"
    done
  done
  g=$(graph text-wide-copy-csv text-wide-copy-csv P=1)
  measure "$s" engine.csv.wide.copy "$n" "${engine[@]}" "$g" -D IN="$dir/wide.csv" -D OUT="$o/e-wide.csv"
  g=$(graph text-rename-csv text-rename-csv-p1 P=1)
  measure "$s" engine.csv.rename.p1 "$n" "${engine[@]}" "$g" -D IN="$dir/wide.csv" -D OUT="$o/e-rename.csv"
  [ -n "$tag" ] && { cleanup_out; return; }
  local t how pf
  for t in 1 "$cores"; do
    if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
    for how in regex map md5 test rename; do
      local in=$dir/text.csv extra=()
      [ "$how" = rename ] && in=$dir/wide.csv
      [ "$how" = map ] && extra=("$dir/map.csv")
      [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.$how "$n" "${duck[@]}" "$t" text $how "$in" "${extra[@]}" \
        "$o/d$t-$how.csv" "$o/d$t-$how-2.csv"
      # Polars has no MD5 of texts.
      [ "$have_polars" = 1 ] && [ "$how" != md5 ] && measure "$s" polars.t$t.$how "$n" "${pf[@]}" text $how "$in" \
        "${extra[@]}" "$o/p$t-$how.csv" "$o/p$t-$how-2.csv"
    done
  done
  if [ "$have_duckdb" = 1 ]; then
    for p in 1 8; do
      verify text unordered "$o/e-regex-p$p.csv" "$o/d1-regex.csv"
      verify text unordered "$o/e-map-p$p.csv" "$o/d1-map.csv"
      verify text unordered "$o/e-regextest-p$p.csv" "$o/d1-test.csv"
      verify text unordered "$o/e2-regextest-p$p.csv" "$o/d1-test-2.csv"
    done
    verify text ordered "$o/e-rename.csv" "$o/d1-rename.csv"
  fi
  cleanup_out
}
