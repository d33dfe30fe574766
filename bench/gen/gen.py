#!/usr/bin/env python3
"""Generates the CSV inputs of the whole-run benchmarks, with fixed seeds.

    gen.py runsum ROWS DIR   DIR/runsum.csv      id:K (runs of 1-5 rows), amount:F, label:U
    gen.py join   ROWS DIR   DIR/master.csv      id:K sorted, runs of 1-3 rows; qty:K, amount:F, label:U
                             DIR/slave.csv       about ROWS/2 sorted unique ids; price:F, name:U
    gen.py inmem  ROWS DIR   DIR/master.csv      id:K, code:U unsorted; amount:F, label:U
                             DIR/slave_int.csv   ROWS/10 unique ids, shuffled; price:F, name:U
                             DIR/slave_text.csv  ROWS/10 unique codes, shuffled; weight:F

Other sets live in gen_SET.py beside this file, each with generate(rows, out).

Amounts are decimals with at most two fraction digits, written in their shortest form, so
every tool reads back the same doubles. About two thirds of the keys of each side meet a key of
the other side. Files are written under a temporary name and renamed when complete.
"""

import importlib
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CHUNK = 200_000


def label_pool(rng, size=4096):
    letters = "abcdefghijklmnopqrstuvwxyz"
    return ["".join(rng.choice(letters) for _ in range(rng.randint(3, 10))) for _ in range(size)]


def amount_pool(rng, size=1 << 16):
    # Two-decimal values between -1000 and 1000, as Python's shortest float text.
    return [repr(rng.randrange(-100_000, 100_000) / 100) for _ in range(size)]


def code_text(n):
    # Unique per n below 2**32 (odd multiplier), looks random, 9 characters.
    return "c%08x" % ((n * 2654435761) & 0xFFFFFFFF)


class Writer:
    def __init__(self, path, header):
        self.path = path
        self.tmp = path + ".part"
        self.f = open(self.tmp, "w", newline="\n", buffering=1 << 20)
        self.f.write(header + "\n")
        self.lines = []
        self.count = 0

    def add(self, line):
        self.lines.append(line)
        if len(self.lines) >= CHUNK:
            self.flush()

    def flush(self):
        if self.lines:
            self.f.write("\n".join(self.lines))
            self.f.write("\n")
            self.count += len(self.lines)
            self.lines = []

    def close(self):
        self.flush()
        self.f.close()
        os.replace(self.tmp, self.path)
        return self.count


def gen_runsum(rows, out):
    rng = random.Random(20261222)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    w = Writer(os.path.join(out, "runsum.csv"), "id,amount,label")
    rand = rng.getrandbits
    key = 0
    left = 0
    for _ in range(rows):
        if left == 0:
            key += 1
            left = 1 + rand(16) % 5
        left -= 1
        w.add("%d,%s,%s" % (key, amounts[rand(16)], labels[rand(12)]))
    return {"runsum.csv": w.close()}


def gen_join(rows, out):
    rng = random.Random(20261223)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    m = Writer(os.path.join(out, "master.csv"), "id,qty,amount,label")
    key = 0
    left = 0
    for _ in range(rows):
        if left == 0:
            key += 1 + rand(1)  # distinct keys step by 1 or 2: about 0.75 * rows of range
            left = 1 + rand(16) % 3
        left -= 1
        m.add("%d,%d,%s,%s" % (key, rand(10), amounts[rand(16)], labels[rand(12)]))
    counts = {"master.csv": m.close()}
    # Each key of the master's range is a slave key with probability 2/3: about rows/2 rows.
    s = Writer(os.path.join(out, "slave.csv"), "id,price,name")
    for k in range(1, key + 2):
        if rand(16) % 3:
            s.add("%d,%s,%s" % (k, amounts[rand(16)], labels[rand(12)]))
    counts["slave.csv"] = s.close()
    return counts


def gen_inmem(rows, out):
    rng = random.Random(20261224)
    labels = label_pool(rng)
    amounts = amount_pool(rng)
    rand = rng.getrandbits
    slaves = max(1, rows // 10)
    space = slaves * 3 // 2  # keys drawn from 1.5x the slave keys: two thirds match
    ids = rng.sample(range(space), slaves)
    s1 = Writer(os.path.join(out, "slave_int.csv"), "id,price,name")
    for k in ids:
        s1.add("%d,%s,%s" % (k, amounts[rand(16)], labels[rand(12)]))
    counts = {"slave_int.csv": s1.close()}
    codes = rng.sample(range(space), slaves)
    s2 = Writer(os.path.join(out, "slave_text.csv"), "code,weight")
    for k in codes:
        s2.add("%s,%s" % (code_text(k), amounts[rand(16)]))
    counts["slave_text.csv"] = s2.close()
    m = Writer(os.path.join(out, "master.csv"), "id,code,amount,label")
    rr = rng.randrange
    for _ in range(rows):
        m.add("%d,%s,%s,%s" % (rr(space), code_text(rr(space)), amounts[rand(16)], labels[rand(12)]))
    counts["master.csv"] = m.close()
    return counts


def generator(name):
    """The generator of a set: one of the above, or generate() of gen_NAME.py beside this file
    (such a module imports its helpers from here: `from gen import Writer, label_pool`)."""
    builtin = {"runsum": gen_runsum, "join": gen_join, "inmem": gen_inmem}
    if name in builtin:
        return builtin[name]
    if not name.isidentifier() or not os.path.exists(os.path.join(HERE, "gen_%s.py" % name)):
        return None
    return importlib.import_module("gen_%s" % name).generate


def main(argv):
    gen = generator(argv[1]) if len(argv) == 4 else None
    if gen is None:
        sys.stderr.write("usage: gen.py SET ROWS DIR (SET: runsum, join, inmem or a gen_SET.py)\n")
        return 2
    rows = int(argv[2])
    os.makedirs(argv[3], exist_ok=True)
    for name, n in gen(rows, argv[3]).items():
        print("%s %d rows" % (name, n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
