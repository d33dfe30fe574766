"""Set "dedup": a table sorted on id, for NaiveDeduplicate (the first row of every id).

    runsum.csv   the runsum set's table: ROWS rows "id,amount,label", id sorted in runs of
                 1-5 rows
"""

from gen import gen_runsum


def generate(rows, out):
    return gen_runsum(rows, out)
