# Whole-run set "joins2", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- MultiJoin, IntervalJoin, JoinInput
prepare_joins2() {
  local dir=$1
  "${engine[@]}" "$here/graphs/joins2-to-rows.xml" --quiet -D DIR="$dir"
  printf 'filenames,prefix\n%s/ji_f1.rows,f1_\n%s/ji_f2.rows,f2_\n%s/ji_f3.rows,f3_\n' "$dir" "$dir" "$dir" >"$dir/ji_files.csv"
}

run_joins2() {
  local n=$1 tag=$2 dir o=$out g p iv form ext
  dir=$(ensure joins2 "$n")
  echo "== MultiJoin, IntervalJoin, JoinInput, master $n rows$tag"
  local s=joins2$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/mj_master.csv" "$dir/iv_points.csv"
  measure "$s" cat.rows "$n" "${catfiles[@]}" "$dir/mj_master.rows" "$dir/iv_points.rows"
  for p in 1 4; do
    for form in csv rows; do
      g=$(graph multijoin-$form multijoin-$form-p$p P=$p)
      measure "$s" engine.$form.multijoin.p$p "$n" "${engine[@]}" "$g" -D DIR="$dir" -D OUT="$o/e-multijoin-p$p.$form"
      for iv in disjoint overlap; do
        g=$(graph intervaljoin-$form intervaljoin-$form-p$p P=$p)
        measure "$s" engine.$form.interval-$iv.p$p "$n" "${engine[@]}" "$g" -D DIR="$dir" -D INTERVALS="iv_$iv" -D OUT="$o/e-$iv-p$p.$form"
      done
    done
  done
  g=$(graph joininput-rows joininput-rows NONE=0)
  measure "$s" engine.rows.joininput "$n" "${engine[@]}" "$g" -D DIR="$dir" -D OUT="$o/e-joininput.rows"
  g=$(graph join3-rows join3-rows NONE=0)
  measure "$s" engine.rows.join3 "$n" "${engine[@]}" "$g" -D DIR="$dir" -D OUT="$o/e-join3.rows"
  [ -n "$tag" ] && { cleanup_out; return; }
  local t
  for t in 1 "$cores"; do
    if [ "$have_duckdb" = 1 ]; then
      measure "$s" duckdb.t$t.multijoin "$n" "${duck[@]}" "$t" multijoin "$dir/mj_master.csv" "$dir/mj_s1.csv" "$dir/mj_s2.csv" "$dir/mj_s3.csv" "$o/d$t-multijoin.csv"
      for iv in disjoint overlap; do
        measure "$s" duckdb.t$t.interval-$iv "$n" "${duck[@]}" "$t" interval "$dir/iv_points.csv" "$dir/iv_$iv.csv" "$o/d$t-$iv.csv"
      done
    fi
    if [ "$have_polars" = 1 ]; then
      if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
      measure "$s" polars.t$t.multijoin "$n" "${pf[@]}" multijoin "$dir/mj_master.csv" "$dir/mj_s1.csv" "$dir/mj_s2.csv" "$dir/mj_s3.csv" "$o/p$t-multijoin.csv"
      measure "$s" polars.t$t.interval-disjoint "$n" "${pf[@]}" intervalasof "$dir/iv_points.csv" "$dir/iv_disjoint.csv" "$o/p$t-disjoint.csv"
    fi
  done
  if [ "$have_duckdb" = 1 ]; then
    verify joins2 unordered "$o/e-multijoin-p1.csv" "$o/d1-multijoin.csv"
    verify joins2 unordered "$o/e-multijoin-p4.csv" "$o/d1-multijoin.csv"
    verify_rows joins2 unordered "$o/e-multijoin-p4.rows" "$o/d1-multijoin.csv"
    for iv in disjoint overlap; do
      verify joins2 unordered "$o/e-$iv-p1.csv" "$o/d1-$iv.csv"
      verify_rows joins2 unordered "$o/e-$iv-p4.rows" "$o/d1-$iv.csv"
    done
    [ "$have_polars" = 1 ] && verify joins2 unordered "$o/p$cores-disjoint.csv" "$o/d1-disjoint.csv"
  fi
  # JoinInput and Join give the same rows in the same order.
  if [ "$check" = 1 ]; then
    "${engine[@]}" "$here/graphs/rows-to-csv.xml" --quiet -D IN="$o/e-join3.rows" -D OUT="$o/e-join3.csv"
    verify_rows joins2 ordered "$o/e-joininput.rows" "$o/e-join3.csv"
  fi
  cleanup_out
}
