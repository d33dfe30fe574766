"""Inputs of the "text" set (fixed seeds):

    DIR/text.csv   id:K ascending; code:U ("Abc-123" mostly, some without a match);
                   city:U (2000 names); email:U (three in four valid addresses, some null);
                   amount:F
    DIR/map.csv    column,before,after: 1000 of the 2000 cities renamed, for ReplaceStrings
    DIR/wide.csv   c0..c49, all :K (c0 ascending, the others small numbers)
"""

import os
import random

from gen import Writer, amount_pool

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def word(rng, lo, hi):
    return "".join(rng.choice(LETTERS) for _ in range(rng.randint(lo, hi)))


def code_pool(rng, size=1 << 16):
    pool = []
    for _ in range(size):
        r = rng.random()
        w = "".join(c.upper() if rng.random() < 0.3 else c for c in word(rng, 2, 5))
        digits = str(rng.randrange(1, 100000))
        if r < 0.8:
            pool.append("%s-%s" % (w, digits))
        elif r < 0.9:
            pool.append(w)
        else:
            pool.append("%s-%s" % (digits, w))
    return pool


def email_pool(rng, size=1 << 16):
    pool = []
    for _ in range(size):
        r = rng.random()
        user, host, tld = word(rng, 3, 9), word(rng, 3, 8), rng.choice(["com", "org", "net", "de"])
        if r < 0.75:
            pool.append("%s.%s@%s.%s" % (user, word(rng, 1, 4), host, tld))
        elif r < 0.85:
            pool.append("%s at %s.%s" % (user, host, tld))
        elif r < 0.95:
            pool.append("%s@%s" % (user, host))
        else:
            pool.append("")  # null
    return pool


def generate(rows, out):
    rng = random.Random(20261225)
    codes, emails, amounts = code_pool(rng), email_pool(rng), amount_pool(rng)
    cities = sorted({word(rng, 4, 10) for _ in range(2600)})[:2000]
    rng.shuffle(cities)
    m = Writer(os.path.join(out, "map.csv"), "column,before,after")
    for c in cities[:1000]:
        m.add("city,%s,%s" % (c, c.upper()))
    counts = {"map.csv": m.close()}
    w = Writer(os.path.join(out, "text.csv"), "id,code,city,email,amount")
    rand = rng.getrandbits
    for i in range(rows):
        w.add("%d,%s,%s,%s,%s" % (i, codes[rand(16)], cities[rand(11) % 2000], emails[rand(16)],
                                  amounts[rand(16)]))
    counts["text.csv"] = w.close()
    tails = [",".join(str(rng.randrange(0, 100)) for _ in range(49)) for _ in range(4096)]
    wide = Writer(os.path.join(out, "wide.csv"), ",".join("c%d" % i for i in range(50)))
    for i in range(rows):
        wide.add("%d,%s" % (i, tails[rand(12)]))
    counts["wide.csv"] = wide.close()
    return counts
