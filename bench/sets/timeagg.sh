# Whole-run set "timeagg", sourced by bench/run.sh (which defines measure, graph, ensure, verify).
# --- sum and count over the last 1, 7 and 365 days per key (10 000 keys)
run_timeagg() {
  local n=$1 tag=$2 dir o=$out g p t days secs
  dir=$(ensure timeagg "$n")
  echo "== time windows per key, $n events$tag"
  local s=timeagg$tag
  measure "$s" cat "$n" "${catfiles[@]}" "$dir/timeagg.csv"
  for days in 1 7 365; do
    secs=$((days * 86400))
    for p in 1 4; do
      g=$(graph timeagg-csv timeagg-csv-${days}d-p$p WINDOW=$secs P=$p)
      measure "$s" engine.csv.${days}d.p$p "$n" "${engine[@]}" "$g" -D IN="$dir/timeagg.csv" -D OUT="$o/e-${days}d-p$p.csv"
    done
  done
  [ -n "$tag" ] && { cleanup_out; return; }
  for days in 1 7 365; do
    secs=$((days * 86400))
    for t in 1 "$cores"; do
      # One thread for the week only: the window length is what the other runs vary.
      [ "$t" = 1 ] && [ "$days" != 7 ] && continue
      [ "$have_duckdb" = 1 ] && measure "$s" duckdb.t$t.${days}d "$n" "${duck[@]}" "$t" timeagg "$secs" "$dir/timeagg.csv" "$o/d$t-${days}d.csv"
      if [ "$have_polars" = 1 ]; then
        if [ "$t" = 1 ]; then pf=("${pol1[@]}"); else pf=("${polN[@]}"); fi
        measure "$s" polars.t$t.${days}d "$n" "${pf[@]}" timeagg "$secs" "$dir/timeagg.csv" "$o/p$t-${days}d.csv"
      fi
    done
  done
  for days in 1 7 365; do
    if [ "$have_duckdb" = 1 ]; then
      verify timeagg unordered "$o/e-${days}d-p1.csv" "$o/d$cores-${days}d.csv"
      verify timeagg unordered "$o/e-${days}d-p4.csv" "$o/d$cores-${days}d.csv"
    fi
    [ "$have_polars" = 1 ] && verify timeagg unordered "$o/e-${days}d-p1.csv" "$o/p$cores-${days}d.csv"
  done
  cleanup_out
}
