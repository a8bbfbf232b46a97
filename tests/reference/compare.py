#!/usr/bin/env python3
"""How far an outlet table lies from a reference answer, column by column.

For each column both tables hold (t_h aside), the error is

    max over output times |value - ref| / max over output times |ref|

so a column is judged on the scale of its own largest value.  A column empty
in either table (an undefined quantity, or one the table does not write) is
left out; a value present in one table and empty in the other at the same
time is an infinite error, as is a value that is not finite.

Usage: compare.py OUTLET.csv REFERENCE.csv
"""

import csv
import math
import sys

TIME = "t_h"


def read_table(path):
    """{column: [float or None per row]} from a CSV with a header row."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        raise ValueError(f"{path}: no rows")
    for i, r in enumerate(rows, 2):
        if None in r or None in r.values():
            raise ValueError(f"{path}:{i}: not one field per column")
    return {
        name: [float(r[name]) if r[name].strip() else None for r in rows]
        for name in rows[0]
    }


def column_error(values, ref):
    pairs = list(zip(values, ref))
    if all(v is None for v in values) or all(r is None for r in ref):
        return None
    if any((v is None) != (r is None) for v, r in pairs):
        return math.inf
    scale = max(abs(r) for r in ref if r is not None)
    worst = max(abs(v - r) for v, r in pairs if r is not None)
    if not math.isfinite(worst):
        return math.inf
    if scale == 0:
        return 0.0 if worst == 0 else math.inf
    return worst / scale


def errors(table, reference):
    """{column: largest relative error} of `table` against `reference` (paths
    or dicts from read_table) over the columns both hold; the output times
    must agree."""
    a = read_table(table) if not isinstance(table, dict) else table
    b = read_table(reference) if not isinstance(reference, dict) else reference
    ta, tb = a[TIME], b[TIME]
    if len(ta) != len(tb) or any(abs(x - y) > 1e-12 * max(abs(y), 1e-300) for x, y in zip(ta, tb)):
        raise ValueError(f"the output times differ: {ta} against {tb}")
    out = {}
    for name in b:
        if name == TIME or name not in a:
            continue
        e = column_error(a[name], b[name])
        if e is not None:
            out[name] = e
    return out


def format_errors(errs):
    width = max(len(k) for k in errs)
    return "\n".join(f"{k:>{width}}  {v:.2e}" for k, v in errs.items())


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    print(format_errors(errors(argv[0], argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
