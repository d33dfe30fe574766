"""Set "append": three tables of ROWS/2 rows with the same columns in three orders, for Append.

    a.csv   "id,amount,label"
    b.csv   "label,id,amount"
    c.csv   "amount,label,id"
"""

import os
import random

from gen import Writer, amount_pool, label_pool

ORDERS = {"a.csv": (0, 1, 2), "b.csv": (2, 0, 1), "c.csv": (1, 2, 0)}
NAMES = ("id", "amount", "label")


def generate(rows, out):
    rng = random.Random(20261227)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    counts = {}
    for name, order in ORDERS.items():
        w = Writer(os.path.join(out, name), ",".join(NAMES[i] for i in order))
        for _ in range(max(1, rows // 2)):
            fields = ("%d" % rand(31), amounts[rand(16)], labels[rand(12)])
            w.add(",".join(fields[i] for i in order))
        counts[name] = w.close()
    return counts
