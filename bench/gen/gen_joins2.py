"""Inputs of the whole-run set "joins2" (MultiJoin, IntervalJoin, JoinInput), fixed seeds.

    mj_master.csv   ROWS rows: id:K, k1:K, k2:K, k3:U, amount:F, unsorted
    mj_s1.csv       ROWS/10 unique k1 (shuffled): name1:U, price1:F
    mj_s2.csv       ROWS/100 unique k2: w2:F
    mj_s3.csv       ROWS/10000 unique codes k3: label3:U
                    (each master key is drawn from 1.5x its slave's keys: two thirds match)
    iv_points.csv   ROWS rows: id:K, x:F, whole numbers below 10^9
    iv_disjoint.csv ROWS/100 intervals lo:F, hi:F, tag:U that do not overlap, covering about
                    half of the line; bounds end in .5, so no point lies on a bound and a
                    closed range (BETWEEN) finds what the half-open one does
    iv_overlap.csv  ROWS/100 intervals with random starts and lengths: about three cover each
                    point of the line
    ji_master.csv   ROWS rows: id:K sorted (runs of 1 to 3 rows), v:K
    ji_f1..3.csv    the ids of the master's range, each with probability 1/2, sorted unique:
                    a:F, b:U
"""

import os
import random

from gen import Writer, amount_pool, code_text, label_pool

LINE = 10**9


def generate(rows, out):
    rng = random.Random(20261225)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    rr = rng.randrange
    counts = {}

    # --- MultiJoin: a master and three slaves of 1/10, 1/100 and 1/10000 of its rows
    sizes = [max(1, rows // 10), max(1, rows // 100), max(1, rows // 10000)]
    spaces = [s * 3 // 2 + 1 for s in sizes]
    s1 = Writer(os.path.join(out, "mj_s1.csv"), "k1,name1,price1")
    for k in rng.sample(range(spaces[0]), sizes[0]):
        s1.add("%d,%s,%s" % (k, labels[rand(12)], amounts[rand(16)]))
    counts["mj_s1.csv"] = s1.close()
    s2 = Writer(os.path.join(out, "mj_s2.csv"), "k2,w2")
    for k in rng.sample(range(spaces[1]), sizes[1]):
        s2.add("%d,%s" % (k, amounts[rand(16)]))
    counts["mj_s2.csv"] = s2.close()
    s3 = Writer(os.path.join(out, "mj_s3.csv"), "k3,label3")
    for k in rng.sample(range(spaces[2]), sizes[2]):
        s3.add("%s,%s" % (code_text(k), labels[rand(12)]))
    counts["mj_s3.csv"] = s3.close()
    m = Writer(os.path.join(out, "mj_master.csv"), "id,k1,k2,k3,amount")
    for i in range(rows):
        m.add("%d,%d,%d,%s,%s" % (i, rr(spaces[0]), rr(spaces[1]), code_text(rr(spaces[2])),
                                  amounts[rand(16)]))
    counts["mj_master.csv"] = m.close()

    # --- IntervalJoin: points on the line, disjoint and overlapping intervals
    n = max(1, rows // 100)
    width = LINE // n
    intervals = []
    for slot in range(n):
        start = slot * width + rr(width // 4 + 1)
        length = width // 4 + rr(width // 2 + 1)
        intervals.append((start + 0.5, start + length + 0.5))
    rng.shuffle(intervals)
    d = Writer(os.path.join(out, "iv_disjoint.csv"), "lo,hi,tag")
    for i, (lo, hi) in enumerate(intervals):
        d.add("%s,%s,d%d" % (lo, hi, i))
    counts["iv_disjoint.csv"] = d.close()
    o = Writer(os.path.join(out, "iv_overlap.csv"), "lo,hi,tag")
    for i in range(n):
        lo = rr(LINE) + 0.5
        o.add("%s,%s,o%d" % (lo, lo + 1 + rr(6 * width), i))
    counts["iv_overlap.csv"] = o.close()
    p = Writer(os.path.join(out, "iv_points.csv"), "id,x")
    for i in range(rows):
        p.add("%d,%d" % (i, rr(LINE)))
    counts["iv_points.csv"] = p.close()

    # --- JoinInput: a sorted master and three sorted files on its ids
    jm = Writer(os.path.join(out, "ji_master.csv"), "id,v")
    key = 0
    left = 0
    for _ in range(rows):
        if left == 0:
            key += 1
            left = 1 + rand(16) % 3
        left -= 1
        jm.add("%d,%d" % (key, rand(20)))
    counts["ji_master.csv"] = jm.close()
    for f in (1, 2, 3):
        w = Writer(os.path.join(out, "ji_f%d.csv" % f), "id,a,b")
        for k in range(1, key + 1):
            if rand(1):
                w.add("%d,%s,%s" % (k, amounts[rand(16)], labels[rand(12)]))
        counts["ji_f%d.csv" % f] = w.close()
    return counts
