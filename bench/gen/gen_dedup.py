"""Set "dedup": a table sorted on id, for NaiveDeduplicate (the first row of every id).

    dedup.csv   ROWS rows "id,amount,label": id sorted, in runs of 1-5 rows
"""

import os
import random

from gen import Writer, amount_pool, label_pool


def generate(rows, out):
    rng = random.Random(20261226)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    w = Writer(os.path.join(out, "dedup.csv"), "id,amount,label")
    key = 0
    left = 0
    for _ in range(rows):
        if left == 0:
            key += 1
            left = 1 + rand(16) % 5
        left -= 1
        w.add("%d,%s,%s" % (key, amounts[rand(16)], labels[rand(12)]))
    return {"dedup.csv": w.close()}
