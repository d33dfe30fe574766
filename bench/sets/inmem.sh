# Whole-run set "inmem", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- in-memory joins and key filters
prepare_inmem() {
  local dir=$1
  "${engine[@]}" "$here/graphs/inmem-to-rows.xml" --quiet -D MASTER="$dir/master.csv" -D SLAVE_INT="$dir/slave_int.csv" \
    -D SLAVE_TEXT="$dir/slave_text.csv" -D MASTER_ROWS="$dir/master.rows" \
    -D SLAVE_INT_ROWS="$dir/slave_int.rows" -D SLAVE_TEXT_ROWS="$dir/slave_text.rows"
}

run_inmem() {
  local n=$1 tag=$2 dir o=$out g
  dir=$(ensure inmem "$n")
  echo "== in-memory joins, master $n rows$tag"
  local s=inmem$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/master.csv" "$dir/slave_int.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/master.rows" "$dir/slave_int.rows"
  local jm name pin p
  for p in 1 4 "$cores"; do
    for jm in 0 1; do
      name=$([ $jm = 0 ] && echo left || echo inner)
      g=$(graph inmem-join-csv inmem-join-csv-$name-p$p JM=$jm P=$p)
      measure "$s" engine.csv.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave_int.csv" -D OUT="$o/e-$name-p$p.csv"
      g=$(graph inmem-join-rows inmem-join-rows-$name-p$p JM=$jm P=$p)
      measure "$s" engine.rows.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.rows" -D SLAVE="$dir/slave_int.rows" -D OUT="$o/e-$name-p$p.rows"
    done
    for pin in 0 2; do
      name=$([ $pin = 0 ] && echo semi || echo anti)
      g=$(graph filter-csv filter-csv-$name-p$p PIN=$pin P=$p)
      measure "$s" engine.csv.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.csv" -D SLAVE="$dir/slave_text.csv" -D OUT="$o/e-$name-p$p.csv"
      g=$(graph filter-rows filter-rows-$name-p$p PIN=$pin P=$p)
      measure "$s" engine.rows.$name.p$p "$n" "${engine[@]}" "$g" -D MASTER="$dir/master.rows" -D SLAVE="$dir/slave_text.rows" -D OUT="$o/e-$name-p$p.rows"
    done
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  local t how slave
  for t in 1 "$cores"; do
    for how in left inner semi anti; do
      case $how in left | inner) task=inmem slave=$dir/slave_int.csv ;; *) task=filter slave=$dir/slave_text.csv ;; esac
      [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.$how "$n" "${duck[@]}" "$t" $task $how "$dir/master.csv" "$slave" "$o/d$t-$how.csv"
      if [ "$have_polars" = 1 ]; then
        if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
        measure "$s" polars.t$t.$how "$n" "${pf[@]}" $task $how "$dir/master.csv" "$slave" "$o/p$t-$how.csv"
      fi
    done
  done
  if [ "$have_duckdb" = 1 ]; then
    for how in left inner semi anti; do
      verify inmem unordered "$o/e-$how-p1.csv" "$o/d1-$how.csv"
      verify inmem unordered "$o/e-$how-p4.csv" "$o/d1-$how.csv"
      verify inmem unordered "$o/e-$how-p$cores.csv" "$o/d1-$how.csv"
      verify_rows inmem unordered "$o/e-$how-p4.rows" "$o/d1-$how.csv"
    done
  fi
  cleanup_out
}
