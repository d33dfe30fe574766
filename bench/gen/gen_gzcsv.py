"""Set "gzcsv": a CSV file (about 35 bytes a row, 350 MB at 10 M rows) and its gzip form."""

import os
import random
import subprocess

from gen import Writer, amount_pool, code_text, label_pool


def generate(rows, out):
    rng = random.Random(20261226)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    path = os.path.join(out, "gzcsv.csv")
    w = Writer(path, "id,amount,label,code")
    rand = rng.getrandbits
    for i in range(rows):
        w.add("%d,%s,%s,%s" % (i, amounts[rand(16)], labels[rand(12)], code_text(rand(32))))
    n = w.close()
    with open(path + ".gz.part", "wb") as gz:
        subprocess.run(["gzip", "-6", "-c", path], stdout=gz, check=True)
    os.replace(path + ".gz.part", path + ".gz")
    return {"gzcsv.csv": n, "gzcsv.csv.gz": n}
