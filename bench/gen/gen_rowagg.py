"""Input of the "rowagg" set: ROWS rows "id,x0..x9" (id ascending, ten two-decimal amounts)."""

import os
import random

from gen import Writer, amount_pool


def generate(rows, out):
    rng = random.Random(20261225)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    w = Writer(os.path.join(out, "rowagg.csv"), "id," + ",".join("x%d" % i for i in range(10)))
    for i in range(rows):
        w.add("%d,%s" % (i, ",".join(amounts[rand(16)] for _ in range(10))))
    return {"rowagg.csv": w.close()}
