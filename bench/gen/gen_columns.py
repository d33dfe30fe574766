"""Set "columns": a table of 10 columns, for SelectColumns (3 of them) and Split (one text
column into 4).

    columns.csv  ROWS rows "id,a1,a2,n1,t1,t2,addr,a3,n2,t3": amounts a*, numbers n*, words t*,
                 addr four words joined by ";"
"""

import os
import random

from gen import Writer, amount_pool, label_pool


def generate(rows, out):
    rng = random.Random(20261228)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    w = Writer(os.path.join(out, "columns.csv"), "id,a1,a2,n1,t1,t2,addr,a3,n2,t3")
    for i in range(rows):
        addr = ";".join(labels[rand(12)] for _ in range(4))
        w.add("%d,%s,%s,%d,%s,%s,%s,%s,%d,%s" % (
            i, amounts[rand(16)], amounts[rand(16)], rand(20), labels[rand(12)], labels[rand(12)],
            addr, amounts[rand(16)], rand(20), labels[rand(12)]))
    return {"columns.csv": w.close()}
