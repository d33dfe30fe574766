"""Input of the movavg set: rows grouped by partition (sequence_rows.py)."""

import sequence_rows


def generate(rows, out):
    return sequence_rows.write(rows, out, 20261303)
