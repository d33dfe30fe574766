"""Input of the "sort" set: gen.py sort ROWS DIR

    DIR/sort.csv   ROWS rows k:K, a:K, b:F, c:U in no order: k uniform in 0..ROWS*10-1 (about
                   one row in twenty shares its k), a uniform in 0..999, b a two-decimal amount,
                   c a random word of 4 to 12 lower-case letters (nearly all distinct).
"""

import os
import random

from gen import Writer, amount_pool


def generate(rows, out):
    rng = random.Random(20261225)
    amounts = amount_pool(rng)
    letters = "abcdefghijklmnopqrstuvwxyz"
    # Words from a pool of random prefixes and suffixes: cheap to draw, nearly all distinct.
    heads = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 6))) for _ in range(1 << 14)]
    tails = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 6))) for _ in range(1 << 14)]
    rand = rng.getrandbits
    space = max(1, rows * 10)
    rr = rng.randrange
    w = Writer(os.path.join(out, "sort.csv"), "k,a,b,c")
    for _ in range(rows):
        w.add("%d,%d,%s,%s%s" % (rr(space), rand(10) % 1000, amounts[rand(16)], heads[rand(14)], tails[rand(14)]))
    return {"sort.csv": w.close()}
