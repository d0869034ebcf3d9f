"""get_data_issues against the same checks written directly in pandas.

Prints, side by side in one run:
1. two 1,000,000-row x 20-column tables (10 float, 5 text and 5 low-cardinality integer columns,
   roles guessed; the comparison shifted, with new and missing categories, some missing values,
   one identical column, one column missing and one new): best time of each and the peak memory
   growth (process RSS, native allocations included) against the size of the two input tables;
2. the case where pandas does best: five high-cardinality text columns given as categorical, where
   both sides spend their time in pandas' hashing of the texts;
3. get_abstractdataset_issues on the tables of 1 built as datasets (the comparison itself timed).

    python benchmarks/bench_data_issues.py [--rows N]
"""
import argparse

import numpy as np
import pandas as pd

from process_memory import measured_trimmed as measured
from ruko import get_data_issues
from ruko.datasets.pandas import SimplePandasDataset
from ruko.ruko_dataissues import get_abstractdataset_issues

MIB = 1 << 20
NUMERICS = {"int16", "int32", "int64", "float16", "float32", "float64"}
CITIES = np.array(["Oslo", "New York", "Berlin", "Paris", "Lima", "São Paulo", "Rome", "Zürich"], dtype=object)


# ---------------------------------------------------------------- data

def tables(rows, seed=0):
    rng = np.random.default_rng(seed)

    def make(shift, cities, levels):
        data = {}
        for k in range(10):
            values = rng.normal(shift, 1, rows)
            values[rng.random(rows) < 0.02] = np.nan
            data[f"f{k}"] = values
        for k in range(5):
            words = cities[rng.integers(0, len(cities), rows)]
            words[rng.random(rows) < 0.01] = None
            data[f"t{k}"] = words
        for k in range(5):
            data[f"i{k}"] = rng.integers(levels[0], levels[1], rows)
        return pd.DataFrame(data)

    base = make(0.0, CITIES, (0, 10))
    comparison = make(0.5, np.append(CITIES[CITIES != "Lima"], "Tokyo"), (1, 11))
    comparison["f9"] = base["f9"]  # one identical column
    comparison = comparison.drop(columns="t4")  # one column missing
    comparison["extra"] = 1.0  # and one new
    return base, comparison


def text_tables(rows, seed=1):
    rng = np.random.default_rng(seed)
    make = lambda: pd.DataFrame({f"w{k}": rng.integers(0, rows // 4, rows).astype(str).astype(object) for k in range(5)})
    return make(), make()


# ---------------------------------------------------------------- reference

def pandas_issues(base, comp, cat=None, cont=None):
    """The comparison written with pandas: roles by nunique and dtype, set differences of unique(),
    min/max and position-wise equality (missing values one category, missing equal to missing)."""
    if cat is None and cont is None:
        guessed = [c for c in base.columns
                   if base[c].nunique(dropna=False) / len(base) < 0.001 or str(base[c].dtype) not in NUMERICS]
        cat = set(guessed)
        cont = set(base.columns) - cat
    cat, cont = set(cat or ()), set(cont or ())
    out = [("Missing feature", None, v) for v in sorted(set(base.columns) - set(comp.columns))]
    out += [("Unrecognized feature", None, v) for v in sorted(set(comp.columns) - set(base.columns))]

    def difference(a, b):
        ua, ub = pd.unique(a), pd.unique(b)
        na, nb = pd.isna(ua), pd.isna(ub)
        values = sorted(set(ua[~na]) - set(ub[~nb]))
        return values + ([np.nan] if na.any() and not nb.any() else [])

    for c in base.columns:
        if c not in comp.columns:
            continue
        b, k = base[c], comp[c]
        if c in cat:
            out += [("Missing Value", c, v) for v in difference(b, k)]
            out += [("Unrecognized Value", c, v) for v in difference(k, b)]
        if c in cont:
            if k.min() < b.min():
                out.append(("Min value below base", c, k.min()))
            if k.max() > b.max():
                out.append(("Max value above base", c, k.max()))
        if len(b) == len(k):
            bv, kv = b.to_numpy(), k.to_numpy()
            if ((bv == kv) | (pd.isna(bv) & pd.isna(kv))).all():
                out.append(("Identical values", c, ""))
    return out


def same(records, reference):
    key = lambda v: "<nan>" if isinstance(v, float) and v != v else v
    return [(r.name, r.feature, key(r.value)) for r in records] == [(n, f, key(v)) for n, f, v in reference]


def side_by_side(title, ours, reference, inputs, repeat=3):
    got, ours_s, ours_rss = measured(ours, repeat)
    expected, ref_s, ref_rss = measured(reference, repeat)
    print(f"{title}")
    print(f"  ruko   {ours_s * 1000:9.1f} ms   peak RSS growth {ours_rss / MIB:8.1f} MiB "
          f"({ours_rss / inputs:.2f}x the inputs)")
    print(f"  pandas {ref_s * 1000:9.1f} ms   peak RSS growth {ref_rss / MIB:8.1f} MiB "
          f"({ref_rss / inputs:.2f}x the inputs)")
    print(f"  speed-up {ref_s / ours_s:5.1f}x, same records: {same(got, expected)} ({len(got)} records)")


def size(*frames):
    return sum(int(f.memory_usage(deep=True).sum()) for f in frames)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    rows = parser.parse_args().rows

    base, comparison = tables(rows)
    inputs = size(base, comparison)
    print(f"inputs: two tables of {rows:,} rows, {inputs / MIB:.0f} MiB together")
    side_by_side("1. 20 mixed columns, roles guessed", lambda: get_data_issues(base, comparison),
                 lambda: pandas_issues(base, comparison), inputs)

    words_base, words_comparison = text_tables(rows)
    cat = list(words_base.columns)
    side_by_side("2. 5 high-cardinality text columns, given as categorical (pandas' best case)",
                 lambda: get_data_issues(words_base, words_comparison, categorical_features=cat, continuous_features=[]),
                 lambda: pandas_issues(words_base, words_comparison, cat=cat, cont=[]),
                 size(words_base, words_comparison), repeat=2)

    def dataset(frame):
        return SimplePandasDataset(x_train=frame, y_train=pd.Series(np.zeros(len(frame), dtype=int), name="label"),
                                   feature_names=list(frame.columns),
                                   categorical_features=[c for c in frame.columns if c[0] in "ti"],
                                   continuous_features=[c for c in frame.columns if c[0] not in "ti"], target_name="label")
    base_ds, comparison_ds = dataset(base), dataset(comparison)
    records, seconds, rss = measured(lambda: get_abstractdataset_issues(base_ds, comparison_ds), 3)
    print("3. get_abstractdataset_issues on the same data as datasets")
    print(f"  ruko   {seconds * 1000:9.1f} ms   peak RSS growth {rss / MIB:8.1f} MiB, {len(records)} records")


if __name__ == "__main__":
    main()
