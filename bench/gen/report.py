#!/usr/bin/env python3
"""Turns one run of bench/run.sh into Markdown: report.py RESULTS_DIR

Reads RESULTS_DIR/results.tsv (one line per repetition) and machine.txt. Per set: the median
wall time of every measurement, its CPU time, peak RSS, the engine's own peak-memory figure,
the ratio to `cat` of the same inputs, and the targets of the set as ratios between
measurements of this same run.
"""

import csv
import os
import statistics
import sys


def load(path):
    groups = {}
    order = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            key = (row["set"], row["name"])
            if key not in groups:
                groups[key] = []
                order.append(key)
            groups[key].append(row)
    stats = {}
    for key in order:
        rows = groups[key]
        walls = [float(r["wall"]) for r in rows]
        inner = [float(r["inner_s"]) for r in rows if r["inner_s"] not in ("", "-")]
        peaks = [float(r["engine_peak_mib"]) for r in rows if r["engine_peak_mib"] not in ("", "-")]
        stats[key] = {
            "rows": int(rows[0]["rows"]),
            "wall": statistics.median(walls),
            "min": min(walls),
            "cpu": statistics.median(float(r["user"]) + float(r["sys"]) for r in rows),
            "rss": max(int(r["rss_kib"]) for r in rows) / 1024.0,
            "peak": max(peaks) if peaks else None,
            "inner": statistics.median(inner) if inner else None,
            "reps": len(rows),
            "command": rows[0]["command"],
        }
    return order, stats


def timed(st):
    return st["inner"] if st["inner"] is not None else st["wall"]


def targets(cores):
    n = "t%d" % cores
    # (set, description, numerator, denominator, limit): numerator / denominator <= limit.
    t = [
        ("runsum", "CSV → Accumulator → CSV vs DuckDB, all threads", "engine.csv.runsum.p1", "duckdb.%s.runsum" % n, 1.0),
        ("runsum", "CSV → Accumulator → CSV vs Polars, all threads", "engine.csv.runsum.p1", "polars.%s.runsum" % n, 1.0),
        ("runsum", "same, Accumulator x4, vs DuckDB, all threads", "engine.csv.runsum.p4", "duckdb.%s.runsum" % n, 1.0),
        ("runsum", "same, Accumulator x4, vs Polars, all threads", "engine.csv.runsum.p4", "polars.%s.runsum" % n, 1.0),
        ("runsum", "ReadCSV → WriteCSV vs Polars copy, all threads", "engine.csv.copy", "polars.%s.copy" % n, 1.5),
        ("runsum", "row files → Accumulator → row file vs the CSV form", "engine.rows.runsum.p1", "engine.csv.runsum.p1", 1 / 3),
        ("runsum", "ReadRows → WriteRows vs cat of the row file", "engine.rows.copy", "cat.rows", 2.0),
        ("runsum", "ReadRows → WriteRows vs cat of the row file into a file", "engine.rows.copy", "cat.rows.to-file", None),
    ]
    t += [
        ("fixedwidth", "fixed-width to rows vs the same records as CSV (time; per byte in docs)",
         "engine.fixed.to-rows", "engine.csv.to-rows", None),
        ("gzcsv", "ReadCSV of the .gz vs DuckDB read_csv of the .gz, all threads",
         "engine.gz.to-rows.t0", "duckdb.%s.scan.gz" % n, 1.0),
        ("gzcsv", "ReadCSV of the .gz vs the plain file", "engine.gz.to-rows.t0", "engine.csv.to-rows.t0", None),
    ]
    # Sorted merge join: at most the faster peer from CSV; from row files at least twice as
    # fast as DuckDB's join of tables already loaded.
    for mode, how in (("0", "left"), ("1", "inner"), ("2", "full"), ("6", "left")):
        for form in ("csv",):
            t.append(("join", "mode %s CSV vs DuckDB %s join, all threads" % (mode, how),
                      "engine.%s.mode%s" % (form, mode), "duckdb.%s.%s" % (n, how), 1.0))
            t.append(("join", "mode %s CSV vs Polars %s join, all threads" % (mode, how),
                      "engine.%s.mode%s" % (form, mode), "polars.%s.%s" % (n, how), 1.0))
        t.append(("join", "mode %s row files vs DuckDB's join of loaded tables, all threads" % mode,
                  "engine.rows.mode%s" % mode, "duckdb.%s.joinmem" % n, 0.5))
    # In-memory joins and filters: with as many instances as cores, at most the faster peer.
    for how in ("left", "inner", "semi", "anti"):
        for p in ("p1", "p4", "p%d" % cores):
            limit = 1.0 if p == "p%d" % cores else None
            t.append(("inmem", "%s CSV (%s) vs DuckDB, all threads" % (how, p),
                      "engine.csv.%s.%s" % (how, p), "duckdb.%s.%s" % (n, how), limit))
            t.append(("inmem", "%s CSV (%s) vs Polars, all threads" % (how, p),
                      "engine.csv.%s.%s" % (how, p), "polars.%s.%s" % (n, how), limit))
    for w, peers in (("regex", ("duckdb", "polars")), ("map", ("duckdb", "polars")),
                     ("md5", ("duckdb",)), ("regextest", ("duckdb", "polars"))):
        task = "test" if w == "regextest" else w
        for p in ("p1", "p4", "p8"):
            for peer in peers:
                t.append(("text", "%s CSV (%s) vs %s, all threads" % (w, p, peer),
                          "engine.csv.%s.%s" % (w, p), "%s.%s.%s" % (peer, n, task),
                          1.0 if p == "p4" and w != "regextest" else None))
    t.append(("text", "ReadCSV → WriteCSV of the text input vs DuckDB's map, all threads",
              "engine.csv.copy", "duckdb.%s.map" % n, None))
    t.append(("text", "ColumnRename of 50 columns vs the pass-through", "engine.csv.rename.p1",
              "engine.csv.wide.copy", 1.05))
    for p in ("p1", "p4"):
        for peer in ("duckdb", "polars"):
            t.append(("rowagg", "row aggregates CSV (%s) vs %s, all threads" % (p, peer),
                      "engine.csv.rowagg.%s" % p, "%s.%s.rowagg" % (peer, n), 1.0))
            t.append(("timeagg", "7-day window CSV (%s) vs %s, all threads" % (p, peer),
                      "engine.csv.7d.%s" % p, "%s.%s.7d" % (peer, n), 1.0))
        for days in ("1d", "365d"):
            t.append(("timeagg", "window %s over the 7-day one, engine (%s)" % (days, p),
                      "engine.csv.%s.%s" % (days, p), "engine.csv.7d.%s" % p, 1.2))
    # Reshaping: at least as fast as the faster peer; deduplication within 1.5x of Polars' mask.
    reshape = (("pivot", "pivot", 1.0, 1.0), ("pivot", "unpivot", 1.0, 1.0),
               ("dedup", "dedup", 1.0, 1.5), ("append", "append", 1.0, 1.0),
               ("columns", "select", 1.0, 1.0), ("columns", "split", 1.0, 1.0))
    for s, how, duck_limit, polars_limit in reshape:
        for p in ("",) if s == "append" else (".p1", ".p4"):
            first = p != ".p4"
            t.append((s, "%s CSV%s vs DuckDB, all threads" % (how, p), "engine.csv.%s%s" % (how, p),
                      "duckdb.%s.%s" % (n, how), duck_limit if first else None))
            t.append((s, "%s CSV%s vs Polars, all threads" % (how, p), "engine.csv.%s%s" % (how, p),
                      "polars.%s.%s" % (n, how), polars_limit if first else None))
    for key in ("k", "c"):
        for peer in ("duckdb", "polars"):
            t.append(("sort", "CSV → Sort on %s → CSV vs %s, all threads" % (key, peer),
                      "engine.csv.%s" % key, "%s.%s.sort.%s" % (peer, n, key), 1.0))
        for form in ("csv", "rows"):
            t.append(("sort", "%s, Sort on %s, memory a tenth of the input vs in memory" % (form, key),
                      "engine.%s.%s.tenth" % (form, key), "engine.%s.%s" % (form, key), 1.5))
    for p in ("p1", "p4"):
        for peer in ("duckdb.%s.timetravel" % n, "polars.%s.timetravel" % n, "polars.%s.timetravel-mask" % n):
            t.append(("timetravel", "TimeTravel CSV (%s) vs %s" % (p, peer), "engine.csv.timetravel.%s" % p, peer, 1.0))
    t.append(("filldown", "PropagateDown CSV vs Polars, all threads", "engine.csv.filldown", "polars.%s.filldown" % n, 1.0))
    t.append(("filldown", "PropagateDown CSV vs DuckDB, all threads", "engine.csv.filldown", "duckdb.%s.filldown" % n, None))
    for w in ("8", "1000"):
        for p in ("p1", "p4"):
            for peer in ("duckdb", "polars"):
                t.append(("movavg", "SmoothenRows %s rows CSV (%s) vs %s, all threads" % (w, p, peer),
                          "engine.csv.movavg%s.%s" % (w, p), "%s.%s.movavg%s" % (peer, n, w), 1.0 if w == "8" else None))
    t.append(("movavg", "SmoothenRows 1000 rows over 8 rows (cost flat in the window)", "engine.csv.movavg1000.p1", "engine.csv.movavg8.p1", 1.1))
    for p in ("p1", "p4"):
        for peer in ("duckdb", "polars"):
            t.append(("joins2", "MultiJoin CSV (%s) vs %s, all threads" % (p, peer),
                      "engine.csv.multijoin.%s" % p, "%s.%s.multijoin" % (peer, n), 1.0))
        for iv in ("disjoint", "overlap"):
            t.append(("joins2", "IntervalJoin %s CSV (%s) vs DuckDB, all threads" % (iv, p),
                      "engine.csv.interval-%s.%s" % (iv, p), "duckdb.%s.interval-%s" % (n, iv), 1.0))
        t.append(("joins2", "IntervalJoin disjoint CSV (%s) vs Polars join_asof, all threads" % p,
                  "engine.csv.interval-disjoint.%s" % p, "polars.%s.interval-disjoint" % n, None))
    t.append(("joins2", "JoinInput vs Join over the same row files", "engine.rows.joininput",
              "engine.rows.join3", 1.5))
    return t


def main(argv):
    root = argv[1]
    machine = {}
    with open(os.path.join(root, "machine.txt")) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                machine[k] = v
    order, stats = load(os.path.join(root, "results.tsv"))
    cores = int(machine.get("cores", "1"))
    out = ["# Whole-run benchmarks %s" % machine.get("stamp", ""), ""]
    for k in ("mode", "cores", "cpu", "memory", "load_before", "load_after", "kestrilo", "build",
              "compiler", "node", "duckdb", "polars"):
        if k in machine:
            out.append("- %s: %s" % (k, machine[k]))
    if machine.get("unmeasured"):
        out += ["", "**Not measured (asked for, but could not run): %s. The targets against them are missing "
                "below.**" % machine["unmeasured"].replace(";", ", ")]
    out.append("")
    sets = []
    for s, _ in order:
        if s not in sets:
            sets.append(s)
    for s in sets:
        keys = [k for k in order if k[0] == s]
        base = stats.get((s, "cat"))
        out += ["## %s (%d rows, %d repetition(s), median wall time)" % (s, stats[keys[0]]["rows"], stats[keys[0]]["reps"]), ""]
        out += ["| measurement | wall s | CPU s | peak RSS MiB | engine peak MiB | tool's own s | wall vs cat |",
                "|---|---|---|---|---|---|---|"]
        for k in keys:
            st = stats[k]
            ratio = "%.1fx" % (st["wall"] / base["wall"]) if base and base["wall"] > 0 else "-"
            out.append("| %s | %.3f | %.2f | %.1f | %s | %s | %s |" % (
                k[1], st["wall"], st["cpu"], st["rss"],
                "%.1f" % st["peak"] if st["peak"] is not None else "-",
                "%.3f" % st["inner"] if st["inner"] is not None else "-", ratio))
        out.append("")
        rows = [t for t in targets(cores) if t[0] == s]
        if rows:
            out += ["Targets: a peer counts by its own clock (node start-up and module loading left out),",
                    "the engine and cat by the wall clock of the whole process.", "",
                    "| target | times | ratio | limit | met |", "|---|---|---|---|---|"]
            for _, text, a, b, limit in rows:
                sa, sb = stats.get((s, a)), stats.get((s, b))
                if sa and not sb and limit is not None and machine.get("unmeasured"):
                    out.append("| %s | %.3f s / - | - | %.2f | NOT MEASURED |" % (text, timed(sa), limit))
                    continue
                if not sa or not sb or timed(sb) <= 0:
                    continue
                va, vb = timed(sa), timed(sb)
                r = va / vb
                met = "-" if limit is None else ("yes" if r <= limit else "NO")
                out.append("| %s | %.3f s / %.3f s | %.2f | %s | %s |" % (
                    text, va, vb, r, "-" if limit is None else "%.2f" % limit, met))
            out.append("")
        small = s + ".small"
        if any(k[0] == small for k in order):
            out += ["Peak RSS of the engine's graphs against a tenth of the input:", "",
                    "| graph | RSS MiB, %d rows | RSS MiB, %d rows | growth |" % (
                        stats[next(k for k in order if k[0] == small)]["rows"], stats[keys[0]]["rows"]),
                    "|---|---|---|---|"]
            for k in keys:
                if not k[1].startswith("engine."):
                    continue
                sm = stats.get((small, k[1]))
                if sm:
                    out.append("| %s | %.1f | %.1f | %.2fx |" % (k[1], sm["rss"], stats[k]["rss"], stats[k]["rss"] / sm["rss"]))
            out.append("")
    out += ["## Commands", ""]
    for k in order:
        out.append("- %s/%s: `%s`" % (k[0], k[1], stats[k]["command"]))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
