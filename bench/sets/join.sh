# Whole-run set "join", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- sorted merge joins
prepare_join() {
  local dir=$1
  "${engine[@]}" "$here/graphs/join-to-rows.xml" --quiet -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave.csv" \
    -D MASTER_ROWS="$dir/master.rows" -D SLAVE_ROWS="$dir/slave.rows"
}

run_join() {
  local n=$1 tag=$2 dir o=$out g
  dir=$(ensure join "$n")
  echo "== sorted join, master $n rows$tag"
  local s=join$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/master.csv" "$dir/slave.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/master.rows" "$dir/slave.rows"
  for m in 0 1 2 6; do
    g=$(graph join-csv join-csv-m$m MODE=$m)
    measure "$s" engine.csv.mode$m "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave.csv" -D OUT="$o/e-m$m.csv"
    g=$(graph join-rows join-rows-m$m MODE=$m)
    measure "$s" engine.rows.mode$m "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.rows" -D SLAVE="$dir/slave.rows" -D OUT="$o/e-m$m.rows"
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  local how
  for t in 1 "$cores"; do
    for how in left inner full; do
      [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.$how "$n" "${duck[@]}" "$t" join $how "$dir/master.csv" "$dir/slave.csv" "$o/d$t-$how.csv"
      if [ "$have_polars" = 1 ]; then
        if [ "$t" = 1 ]; then
          measure "$s" polars.t$t.$how "$n" "${pol1[@]}" join $how "$dir/master.csv" "$dir/slave.csv" "$o/p$t-$how.csv"
        else
          measure "$s" polars.t$t.$how "$n" "${polN[@]}" join $how "$dir/master.csv" "$dir/slave.csv" "$o/p$t-$how.csv"
        fi
      fi
    done
    [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.joinmem "$n" "${duck[@]}" "$t" joinmem left "$dir/master.csv" "$dir/slave.csv"
    if [ "$have_polars" = 1 ]; then
      if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
      measure "$s" polars.t$t.joinmem "$n" "${pf[@]}" joinmem left "$dir/master.csv" "$dir/slave.csv"
    fi
  done
  if [ "$have_duckdb" = 1 ]; then
    verify join unordered "$o/e-m0.csv" "$o/d1-left.csv"
    verify join unordered "$o/e-m1.csv" "$o/d1-inner.csv"
    verify join unordered "$o/e-m2.csv" "$o/d1-full.csv"
    verify join unordered "$o/e-m6.csv" "$o/d1-left.csv"
    verify_rows join unordered "$o/e-m0.rows" "$o/d1-left.csv"
    verify_rows join unordered "$o/e-m2.rows" "$o/d1-full.csv"
    [ "$have_polars" = 1 ] && verify join unordered "$o/p$cores-full.csv" "$o/d1-full.csv"
  fi
  cleanup_out
}
