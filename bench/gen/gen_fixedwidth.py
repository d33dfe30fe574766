"""Set "fixedwidth": the same records as a fixed-width file and as CSV.

fixed.dat: records of 34 bytes, no line end:
  name   10 bytes, windows-1252 text, space-padded
  k       4 bytes, unsigned 32-bit little-endian ('K')
  f       8 bytes, IEEE double little-endian ('F')
  packed  5 bytes, a 9-digit packed decimal (B9)
  zoned   7 bytes, a 7-digit zoned decimal (Z7)
fixed.csv: name,k,f,packed,zoned with the texts ReadSquareFiles gives for those fields.
"""

import os
import random
import struct

from gen import label_pool


def packed(value, digits):
    text = str(abs(value)).rjust(digits, "0")
    if len(text) % 2 == 0:
        text = "0" + text
    nibbles = [int(c) for c in text] + [0xD if value < 0 else 0xC]
    return bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, len(nibbles), 2))


def zoned(value, digits):
    b = bytearray(0xF0 | int(c) for c in str(abs(value)).rjust(digits, "0"))
    if value < 0:
        b[-1] = 0xD0 | (b[-1] & 0x0F)
    return bytes(b)


def generate(rows, out):
    rng = random.Random(20261225)
    names = label_pool(rng)
    pool = 1 << 16
    ks = [rng.getrandbits(32) % 4294967295 for _ in range(pool)]
    fs = [rng.randrange(-10_000_000, 10_000_000) / 100 for _ in range(pool)]
    ps = [rng.randrange(1, 999_999_999) * rng.choice((1, -1)) for _ in range(pool)]
    zs = [rng.randrange(1, 9_999_999) * rng.choice((1, -1)) for _ in range(pool)]
    fixed_fields = (
        [n.ljust(10).encode("cp1252") for n in names],
        [struct.pack("<I", k) for k in ks],
        [struct.pack("<d", f) for f in fs],
        [packed(p, 9) for p in ps],
        [zoned(z, 7) for z in zs],
    )
    text_fields = (names, [str(k) for k in ks], [repr(f) for f in fs], [str(p) for p in ps],
                   [str(z) for z in zs])
    dat_path = os.path.join(out, "fixed.dat")
    csv_path = os.path.join(out, "fixed.csv")
    rand = rng.getrandbits
    with open(dat_path + ".part", "wb", buffering=1 << 20) as dat, \
            open(csv_path + ".part", "w", newline="\n", buffering=1 << 20) as csv:
        csv.write("name,k,f,packed,zoned\n")
        for start in range(0, rows, 100_000):
            records, lines = [], []
            for _ in range(min(100_000, rows - start)):
                i, j, l, m, n = rand(12), rand(16), rand(16), rand(16), rand(16)
                records.append(b"".join((fixed_fields[0][i], fixed_fields[1][j], fixed_fields[2][l],
                                         fixed_fields[3][m], fixed_fields[4][n])))
                lines.append(",".join((text_fields[0][i], text_fields[1][j], text_fields[2][l],
                                       text_fields[3][m], text_fields[4][n])))
            dat.write(b"".join(records))
            csv.write("\n".join(lines) + "\n")
    os.replace(dat_path + ".part", dat_path)
    os.replace(csv_path + ".part", csv_path)
    return {"fixed.dat": rows, "fixed.csv": rows}
