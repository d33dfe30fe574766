"""Input of the "timeagg" set: ROWS events "key,ts,amount" of 10 000 keys, sorted by key and
time. ts is in seconds (from 1.6e9), strictly increasing within a key by 1 s to 2 days (one
event a day on average); amount is a whole number, so that every tool's sums are exact."""

import os
import random

from gen import Writer

KEYS = 10_000


def generate(rows, out):
    rng = random.Random(20261226)
    rand = rng.randrange
    w = Writer(os.path.join(out, "timeagg.csv"), "key,ts,amount")
    for key in range(KEYS):
        count = rows // KEYS + (1 if key < rows % KEYS else 0)
        ts = 1_600_000_000 + rand(30 * 86400)
        for _ in range(count):
            ts += 1 + rand(2 * 86400)
            w.add("%d,%d,%d" % (key, ts, rand(-100_000, 100_000)))
    return {"timeagg.csv": w.close()}
