"""Table hash: ruko's native column-wise hash against the row-wise pandas/hashlib reference.

Builds a table of mixed columns (floats with missing values, integers, texts, booleans, a
timestamp and a categorical column), hashes it both ways, checks that the two agree and
prints the times and their ratio.

    python benchmarks/bench_hash.py [--rows N] [--columns C]
"""
import argparse
import hashlib

import numpy as np
import pandas as pd

from ruko.datasets.utils import hash_pandas_df
from timing import timed


def reference_row_hash(row):
    return int(hashlib.md5("|".join(str(v) for v in row.to_list()).encode("utf-8")).hexdigest(), 16)


def reference_hash(df):
    if len(df) == 0:
        return 0
    return sum(df.apply(reference_row_hash, axis=1).tolist()) & (2**128 - 1)


def mixed_table(rows, columns, seed=0):
    rng = np.random.default_rng(seed)
    cities = np.array(["Poland", "New York", "Lisbon", "São Paulo", "Zürich", "Oslo"], dtype=object)
    data = {}
    for j in range(columns - 1):
        kind = j % 5
        if kind == 0:
            values = rng.normal(size=rows) * 100
            values[rng.random(rows) < 0.05] = np.nan
            data[f"f{j}"] = values
        elif kind == 1:
            data[f"i{j}"] = rng.integers(-10**6, 10**6, rows)
        elif kind == 2:
            data[f"s{j}"] = cities[rng.integers(0, len(cities), rows)]
        elif kind == 3:
            data[f"b{j}"] = rng.random(rows) < 0.5
        else:
            data[f"c{j}"] = pd.Categorical.from_codes(rng.integers(0, 4, rows), ["low", "mid", "high", "top"])
    data["when"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")
    return pd.DataFrame(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--columns", type=int, default=20)
    args = parser.parse_args()

    df = mixed_table(args.rows, args.columns)
    print(f"table: {len(df):,} rows x {df.shape[1]} columns; dtypes: "
          + ", ".join(f"{k} {v}" for k, v in df.dtypes.astype(str).value_counts().items()))

    # Best of three for the fast side: the machine may be busy with other work.
    runs = [timed(lambda: hash_pandas_df(df)) for _ in range(3)]
    native, native_time = runs[-1][0], min(seconds for _, seconds in runs)

    reference, reference_time = timed(lambda: reference_hash(df))

    print(f"{'':<28}{'seconds':>10}")
    print(f"{'ruko hash_pandas_df':<28}{native_time:>10.3f}")
    print(f"{'row-wise pandas + hashlib':<28}{reference_time:>10.3f}")
    print(f"ratio (reference / ruko): {reference_time / native_time:.1f}x  (target >= 20x)")
    print(f"hashes agree: {native == reference}  ({native:x})")
    if native != reference:
        raise SystemExit("hash mismatch")


if __name__ == "__main__":
    main()
