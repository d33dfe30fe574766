# Whole-run set "fixedwidth", sourced by bench/run.sh: ReadSquareFiles against ReadCSV on the
# same records (gen/gen_fixedwidth.py), each to a row file. Compare per byte read: the
# fixed-width file is about half the CSV's size.
run_fixedwidth() {
  local n=$1 tag=$2 dir o=$out
  dir=$(ensure fixedwidth "$n")
  echo "== fixed-width records, $n rows$tag ($(stat -c %s "$dir/fixed.dat") and $(stat -c %s "$dir/fixed.csv") bytes)"
  local s=fixedwidth$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/fixed.dat" "$dir/fixed.csv"
  measure "$s" cat.fixed "$n" "${catfiles[@]}" "$dir/fixed.dat"
  measure "$s" engine.fixed.to-rows "$n" "${engine[@]}" "$here/graphs/fixed-to-rows.xml" -D IN="$dir/fixed.dat" -D OUT="$o/fixed.rows"
  measure "$s" engine.csv.to-rows "$n" "${engine[@]}" "$here/graphs/fixedcsv-to-rows.xml" -D IN="$dir/fixed.csv" -D OUT="$o/csv.rows"
  if [ -z "$tag" ] && [ "$check" = 1 ]; then
    "${engine[@]}" "$here/graphs/rows-to-csv.xml" --quiet -D IN="$o/fixed.rows" -D OUT="$o/fixed.rows.csv"
    "${engine[@]}" "$here/graphs/rows-to-csv.xml" --quiet -D IN="$o/csv.rows" -D OUT="$o/csv.rows.csv"
    if cmp -s <(tail -n +2 "$o/fixed.rows.csv") <(tail -n +2 "$o/csv.rows.csv"); then
      echo "  check fixed.rows = csv.rows: same rows"
    else
      echo "  CHECK FAILED: the fixed-width and CSV reads differ"
      echo "FAILED $o/fixed.rows.csv $o/csv.rows.csv" >>"$results/checks.txt"
    fi
  fi
  cleanup_out
}
