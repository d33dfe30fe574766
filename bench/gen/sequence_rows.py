"""Rows grouped by partition, the input of the sequence sets (timetravel, filldown, movavg).

    DIR/seq.csv   key:K ascending in runs of 1 to 40 rows (about 20 a partition); seq:K the row
                  number; amount:F two-decimal, empty (null) in about one row of seven;
                  qty:K, empty in about one row of seven; label:U a word

Each set's gen_SET.py calls write(rows, out, seed) with its own seed, so the sets' files differ
and each is regenerated only when its own generator changes.
"""

import os

from gen import Writer, amount_pool, label_pool


def write(rows, out, seed):
    import random

    rng = random.Random(seed)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    w = Writer(os.path.join(out, "seq.csv"), "key,seq,amount,qty,label")
    key = 0
    left = 0
    for i in range(rows):
        if left == 0:
            key += 1
            left = 1 + rand(16) % 40
        left -= 1
        r = rand(16)
        amount = "" if r % 7 == 0 else amounts[r]
        qty = "" if (r >> 3) % 7 == 0 else str(rand(10))
        w.add("%d,%d,%s,%s,%s" % (key, i, amount, qty, labels[rand(12)]))
    return {"seq.csv": w.close()}
