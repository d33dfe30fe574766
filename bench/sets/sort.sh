# Whole-run set "sort", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- Sort on a 'K' key (k:0) and on a 'U' key (c:A), in memory and with `memory` at a tenth of
# the input, CSV to CSV and row file to row file; DuckDB ORDER BY and Polars sort with all
# threads, CSV to CSV, and the sort of a loaded table alone.
prepare_sort() {
  local dir=$1
  "${engine[@]}" "$here/graphs/sort-to-rows.xml" --quiet -D IN="$dir/sort.csv" -D OUT="$dir/sort.rows"
}

# verify_sorted FILE KEY: ReadCSV checks the declared sort KEY while it reads FILE.
verify_sorted() {
  [ "$check" = 1 ] || return 0
  local g
  g=$(graph sort-check "sort-check-${2%%:*}" KEY="$2")
  if "${engine[@]}" "$g" --quiet -D IN="$1" -D OUT="$1.check.rows" >>"$results/checks.txt" 2>&1; then
    echo "  check $(basename "$1"): sorted on $2"
  else
    echo "  CHECK FAILED: $(basename "$1") is not sorted on $2 (see $results/checks.txt)"
    echo "FAILED $1 sorted on $2" >>"$results/checks.txt"
  fi
}

run_sort() {
  local n=$1 tag=$2 dir o=$out g key name csvTenth rowsTenth
  dir=$(ensure sort "$n")
  echo "== sort, $n rows$tag"
  local s=sort$tag
  csvTenth=$(($(stat -c %s "$dir/sort.csv") / 10))
  rowsTenth=$(($(stat -c %s "$dir/sort.rows") / 10))
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/sort.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/sort.rows"
  for key in k:0 c:A; do
    name=${key%%:*}
    g=$(graph sort-csv sort-csv-$name KEY=$key MEM=)
    measure "$s" engine.csv.$name "$n" "${engine[@]}" "$g" -D IN="$dir/sort.csv" -D OUT="$o/e-$name.csv"
    g=$(graph sort-csv sort-csv-$name-tenth KEY=$key MEM=$csvTenth)
    measure "$s" engine.csv.$name.tenth "$n" "${engine[@]}" "$g" -D IN="$dir/sort.csv" -D OUT="$o/e-$name-tenth.csv"
    g=$(graph sort-rows sort-rows-$name KEY=$key MEM=)
    measure "$s" engine.rows.$name "$n" "${engine[@]}" "$g" -D IN="$dir/sort.rows" -D OUT="$o/e-$name.rows"
    g=$(graph sort-rows sort-rows-$name-tenth KEY=$key MEM=$rowsTenth)
    measure "$s" engine.rows.$name.tenth "$n" "${engine[@]}" "$g" -D IN="$dir/sort.rows" -D OUT="$o/e-$name-tenth.rows"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  for key in k c; do
    if [ "$have_duckdb" = 1 ]; then
      measure "$s" duckdb.t$cores.sort.$key "$n" "${duck[@]}" "$cores" sort $key "$dir/sort.csv" "$o/d-$key.csv"
      measure "$s" duckdb.t$cores.sortmem.$key "$n" "${duck[@]}" "$cores" sortmem $key "$dir/sort.csv"
    fi
    if [ "$have_polars" = 1 ]; then
      measure "$s" polars.t$cores.sort.$key "$n" "${polN[@]}" sort $key "$dir/sort.csv" "$o/p-$key.csv"
      measure "$s" polars.t$cores.sortmem.$key "$n" "${polN[@]}" sortmem $key "$dir/sort.csv"
    fi
  done
  verify_sorted "$o/e-k.csv" k:0
  verify_sorted "$o/e-c-tenth.csv" c:A
  if [ "$have_duckdb" = 1 ]; then
    for key in k c; do
      verify sort unordered "$o/e-$key.csv" "$o/d-$key.csv"
      verify sort unordered "$o/e-$key-tenth.csv" "$o/d-$key.csv"
      verify_rows sort unordered "$o/e-$key-tenth.rows" "$o/d-$key.csv"
    done
  fi
  cleanup_out
}
