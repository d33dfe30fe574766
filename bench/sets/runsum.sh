# Whole-run set "runsum", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- running sum
prepare_runsum() {
  local dir=$1
  "${engine[@]}" "$here/graphs/runsum-to-rows.xml" --quiet -D IN="$dir/runsum.csv" -D OUT="$dir/runsum.rows"
}

run_runsum() {
  local n=$1 tag=$2 dir o=$out g
  dir=$(ensure runsum "$n")
  echo "== running sum, $n rows$tag"
  local s=runsum$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/runsum.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/runsum.rows"
  measure "$s" cat.rows.to-file "$n" "${catcopy[@]}" "$dir/runsum.rows" "$o/cat-copy.rows"
  measure "$s" engine.csv.copy "$n" "${engine[@]}" "$here/graphs/runsum-csv-copy.xml" -D IN="$dir/runsum.csv" -D OUT="$o/e-copy.csv"
  measure "$s" engine.csv.to-rows "$n" "${engine[@]}" "$here/graphs/runsum-to-rows.xml" -D IN="$dir/runsum.csv" -D OUT="$o/e-copy.rows"
  measure "$s" engine.rows.copy "$n" "${engine[@]}" "$here/graphs/rows-copy.xml" -D IN="$dir/runsum.rows" -D OUT="$o/e-copy2.rows"
  for p in 1 4; do
    g=$(graph runsum-csv runsum-csv-p$p P=$p)
    measure "$s" engine.csv.runsum.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/runsum.csv" -D OUT="$o/e-runsum-p$p.csv"
    g=$(graph runsum-rows runsum-rows-p$p P=$p)
    measure "$s" engine.rows.runsum.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/runsum.rows" -D OUT="$o/e-runsum-p$p.rows"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  if [ "$have_duckdb" = 1 ]; then
    for t in 1 "$cores"; do
      measure "$s" duckdb.t$t.copy "$n" "${duck[@]}" "$t" copy "$dir/runsum.csv" "$o/d$t-copy.csv"
      measure "$s" duckdb.t$t.runsum "$n" "${duck[@]}" "$t" runsum "$dir/runsum.csv" "$o/d$t-runsum.csv"
    done
    verify runsum ordered "$o/e-runsum-p1.csv" "$o/d1-runsum.csv"
    verify runsum unordered "$o/e-runsum-p4.csv" "$o/d1-runsum.csv"
    verify runsum ordered "$o/e-copy.csv" "$o/d1-copy.csv"
    verify_rows runsum ordered "$o/e-runsum-p1.rows" "$o/d1-runsum.csv"
    verify_rows runsum unordered "$o/e-runsum-p4.rows" "$o/d1-runsum.csv"
  fi
  if [ "$have_polars" = 1 ]; then
    measure "$s" polars.t1.copy "$n" "${pol1[@]}" copy "$dir/runsum.csv" "$o/p1-copy.csv"
    measure "$s" polars.t1.runsum "$n" "${pol1[@]}" runsum "$dir/runsum.csv" "$o/p1-runsum.csv"
    measure "$s" polars.t$cores.copy "$n" "${polN[@]}" copy "$dir/runsum.csv" "$o/pN-copy.csv"
    measure "$s" polars.t$cores.runsum "$n" "${polN[@]}" runsum "$dir/runsum.csv" "$o/pN-runsum.csv"
    verify runsum ordered "$o/e-runsum-p1.csv" "$o/pN-runsum.csv"
  fi
  cleanup_out
}
