# Whole-run set "gzcsv", sourced by bench/run.sh: ReadCSV of a gzip-compressed CSV (inflated
# on the splitter thread, parsed by the workers) to a row file, against the plain file, zcat,
# and DuckDB's read_csv of the same .gz (a scan that reads every column).
run_gzcsv() {
  local n=$1 tag=$2 dir o=$out g
  dir=$(ensure gzcsv "$n")
  echo "== gzip-compressed CSV, $n rows$tag ($(stat -c %s "$dir/gzcsv.csv") bytes, $(stat -c %s "$dir/gzcsv.csv.gz") compressed)"
  local s=gzcsv$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/gzcsv.csv"
  measure "$s" zcat "$n" sh -c 'gzip -dc "$1" >/dev/null' zcat "$dir/gzcsv.csv.gz"
  for t in 0 1; do
    g=$(graph gzcsv-to-rows gzcsv-to-rows-t$t T=$t)
    measure "$s" engine.csv.to-rows.t$t "$n" "${engine[@]}" "$g" -D IN="$dir/gzcsv.csv" -D OUT="$o/plain-t$t.rows"
    measure "$s" engine.gz.to-rows.t$t "$n" "${engine[@]}" "$g" -D IN="$dir/gzcsv.csv.gz" -D OUT="$o/gz-t$t.rows"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  if [ "$check" = 1 ]; then
    "${engine[@]}" "$here/graphs/rows-to-csv.xml" --quiet -D IN="$o/gz-t0.rows" -D OUT="$o/gz.csv"
    verify gzcsv ordered "$o/gz.csv" "$dir/gzcsv.csv"
  fi
  if [ "$have_duckdb" = 1 ]; then
    for t in 1 "$cores"; do
      measure "$s" duckdb.t$t.scan.gz "$n" "${duck[@]}" "$t" scan "$dir/gzcsv.csv.gz"
      measure "$s" duckdb.t$t.scan "$n" "${duck[@]}" "$t" scan "$dir/gzcsv.csv"
    done
  fi
  cleanup_out
}
