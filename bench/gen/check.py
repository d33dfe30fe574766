#!/usr/bin/env python3
"""Checks that two CSV outputs hold the same rows: check.py [--ordered] [--tolerance R] A.csv B.csv

Fields that read as numbers compare as doubles (so 48 and 48.0 are equal), others as text;
an empty field is a null in either tool. Without --ordered the rows compare as multisets
(joins whose tools order equal keys differently). With --tolerance R two numbers are equal
when they differ by at most R * max(1, |a|, |b|): for sums and averages that the tools round
differently (the engine's are exactly rounded, the peers' add in their own order). The header
lines must be equal.
Exit status 0 when equal; 1 with the first differences on standard error.
"""

import csv
import sys


def canon(field):
    try:
        return repr(float(field))
    except ValueError:
        return field


def rows(path):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader, [])
        return header, [tuple(canon(x) for x in r) for r in reader]


def close(x, y, tolerance):
    if len(x) != len(y):
        return False
    for a, b in zip(x, y):
        if a == b:
            continue
        try:
            fa, fb = float(a), float(b)
        except ValueError:
            return False
        if not abs(fa - fb) <= tolerance * max(1.0, abs(fa), abs(fb)):
            return False
    return True


def main(argv):
    ordered = "--ordered" in argv
    args = [a for a in argv[1:] if a != "--ordered"]
    tolerance = None
    if "--tolerance" in args:
        at = args.index("--tolerance")
        tolerance = float(args[at + 1])
        del args[at:at + 2]
    paths = args
    if len(paths) != 2:
        sys.stderr.write(__doc__)
        return 2
    (ha, a), (hb, b) = rows(paths[0]), rows(paths[1])
    if ha != hb:
        sys.stderr.write("headers differ: %s / %s\n" % (ha, hb))
        return 1
    if not ordered:
        a.sort()
        b.sort()
    same = lambda x, y: x == y if tolerance is None else close(x, y, tolerance)
    if len(a) == len(b) and all(same(x, y) for x, y in zip(a, b)):
        print("same %d rows" % len(a) + ("" if tolerance is None else " (numbers within %g)" % tolerance))
        return 0
    sys.stderr.write("%s: %d rows, %s: %d rows\n" % (paths[0], len(a), paths[1], len(b)))
    shown = 0
    for i, (x, y) in enumerate(zip(a, b)):
        if not same(x, y):
            sys.stderr.write("row %d: %s / %s\n" % (i + 1, ",".join(x), ",".join(y)))
            shown += 1
            if shown == 5:
                break
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
