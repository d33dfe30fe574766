#!/usr/bin/env python3
"""Checks that two CSV outputs hold the same rows: check.py [--ordered] A.csv B.csv

Fields that read as numbers compare as doubles (so 48 and 48.0 are equal), others as text;
an empty field is a null in either tool. Without --ordered the rows compare as multisets
(joins whose tools order equal keys differently). The header lines must be equal.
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


def main(argv):
    ordered = "--ordered" in argv
    paths = [a for a in argv[1:] if a != "--ordered"]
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
    if a == b:
        print("same %d rows" % len(a))
        return 0
    sys.stderr.write("%s: %d rows, %s: %d rows\n" % (paths[0], len(a), paths[1], len(b)))
    shown = 0
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            sys.stderr.write("row %d: %s / %s\n" % (i + 1, ",".join(x), ",".join(y)))
            shown += 1
            if shown == 5:
                break
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
