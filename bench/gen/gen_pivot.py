"""Set "pivot": a long table and its wide form, for Flatten (pivot) and Unflatten (unpivot).

    long.csv        ROWS rows "id,cat,v": id sorted, 8 rows per id, one per category c0..c7
                    in that order; v an amount
    wide.csv        ROWS/8 rows "id,c0,...,c7": the same values, one row per id
    categories.csv  the 8 categories, one per row
"""

import os
import random

from gen import Writer, amount_pool

CATEGORIES = ["c%d" % i for i in range(8)]


def generate(rows, out):
    rng = random.Random(20261225)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    long_w = Writer(os.path.join(out, "long.csv"), "id,cat,v")
    wide_w = Writer(os.path.join(out, "wide.csv"), "id," + ",".join(CATEGORIES))
    for key in range(max(1, rows // len(CATEGORIES))):
        values = [amounts[rand(16)] for _ in CATEGORIES]
        for cat, v in zip(CATEGORIES, values):
            long_w.add("%d,%s,%s" % (key, cat, v))
        wide_w.add("%d,%s" % (key, ",".join(values)))
    cats = Writer(os.path.join(out, "categories.csv"), "cat")
    for cat in CATEGORIES:
        cats.add(cat)
    return {"long.csv": long_w.close(), "wide.csv": wide_w.close(), "categories.csv": cats.close()}
