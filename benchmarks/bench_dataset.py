"""Table-backed dataset: condition evaluation against pandas, and the memory cost of building.

On 1,000,000 rows x 20 columns (12 continuous with missing values, 4 integer-coded and 4 text
categorical columns) this prints, side by side:
- a 3-clause condition evaluated by the dataset (cold: columns converted on first use; warm:
  a new condition over converted columns) and by DataFrame.query / DataFrame.eval of the same text;
- a tree-like run of overlapping conditions (two shared clauses, one changing threshold);
- the peak growth of the process's resident memory (RSS, native allocations included) while
  building the dataset, against the size of its input frames, and the process's peak RSS.
"""
import gc
import resource

import numpy as np
import pandas as pd

from process_memory import measured_trimmed
from timing import best_seconds, load_average, seconds, timed
from ruko.datasets.abstract_dataset import DatasetSegment
from ruko.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from ruko.datasets.simple_dataset import SimpleDataset

ROWS = 1_000_000


class Dataset(BasePandasDatasetMixin, SimpleDataset):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def filter(self, *args, **kwargs):
        raise NotImplementedError

    def compare_feature(self, *args, **kwargs):
        raise NotImplementedError

    def cache_predictions(self, *args, **kwargs):
        raise NotImplementedError

    def get_predictions_cache(self, *args, **kwargs):
        raise NotImplementedError


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    columns = {}
    for k in range(12):
        values = rng.normal(0, 1, rows)
        values[rng.random(rows) < 0.02] = np.nan
        columns[f"f{k}"] = values
    for k in range(4):
        columns[f"i{k}"] = rng.integers(0, 10, rows)
    cities = np.array(["Poland", "New York", "Berlin", "Paris", "and", "Oslo", "Rome", "Lima"], dtype=object)
    for k in range(4):
        columns[f"c{k}"] = cities[rng.integers(0, len(cities), rows)]
    x = pd.DataFrame(columns)
    y = pd.Series(rng.integers(0, 2, rows), name="target")
    return x, y


def parts(x, y):
    a, b = int(len(x) * 0.6), int(len(x) * 0.8)
    return dict(
        x_train=x.iloc[:a].copy(), y_train=y.iloc[:a].copy(),
        x_valid=x.iloc[a:b].copy(), y_valid=y.iloc[a:b].copy(),
        x_test=x.iloc[b:].copy(), y_test=y.iloc[b:].copy(),
    )


def build(x, p):
    return Dataset(
        **p,
        feature_names=list(x.columns),
        categorical_features=[c for c in x.columns if c[0] in "ic"],
        continuous_features=[c for c in x.columns if c[0] == "f"],
        target_name="target",
    )


def main():
    x, y = make_frame(ROWS)
    p = parts(x, y)
    del x, y
    gc.collect()
    input_deep = sum(int(v.memory_usage(deep=True).sum()) if isinstance(v, pd.DataFrame) else int(v.memory_usage(deep=True))
                     for v in p.values())
    input_shallow = sum(int(v.memory_usage(deep=False).sum()) if isinstance(v, pd.DataFrame) else int(v.memory_usage(deep=False))
                        for v in p.values())
    columns = list(p["x_train"].columns)

    # ---------------------------------------------------------------- memory of building
    ds, t_build, growth = measured_trimmed(lambda: build(p["x_train"], p), repeat=1)
    gc.collect()

    frame = ds._all_data
    text = "`f0` > 0.5 and `c1` == 'New York' and `i2` <= 5"
    expected = frame.eval(text).to_numpy()

    # ---------------------------------------------------------------- one 3-clause condition
    t_query = best_seconds(lambda: frame.query(text), 3)
    t_eval = best_seconds(lambda: frame.eval(text), 3)

    def cold():
        fresh = build(p["x_train"], p)
        mask, elapsed = timed(lambda: fresh.get_eval(DatasetSegment.ALL, text))
        assert np.array_equal(mask.to_numpy(), expected)
        return elapsed

    t_cold = min(cold() for _ in range(2))
    counter = iter(range(10**9))

    def warm():
        # A new text each time, so neither the mask cache nor the clause cache answers it.
        k = next(counter)
        ds.get_eval(DatasetSegment.ALL, f"`f0` > {0.5 + k * 1e-9!r} and `c1` == 'New York' and `i2` <= {5 + k}")

    ds.get_eval(DatasetSegment.ALL, "`f0` > 0 and `c1` == 'Paris' and `i2` <= 1")  # converts the three columns
    t_warm = best_seconds(warm, 5)

    # ---------------------------------------------------------------- overlapping conditions
    thresholds = np.linspace(-1.5, 1.5, 40)
    texts = [f"`f0` > 0.25 and `c1` != 'Berlin' and `f3` <= {float(t)!r}" for t in thresholds]

    def query_each():
        for t in texts:
            frame.query(t)

    def evaluate_each():
        for t in texts:
            ds.get_eval(DatasetSegment.ALL, t)

    t_query_many = seconds(query_each) / len(texts)
    t_ruko_many = seconds(evaluate_each) / len(texts)
    counts_ok = all(int(ds.filter_count(t)) == int(frame.eval(t).sum()) for t in texts[:3])

    mb = 1 << 20
    try:
        import numexpr  # noqa: F401  (pandas' query uses it when it is installed)
        engine = "numexpr"
    except ImportError:
        engine = "python"
    print(f"load average: {load_average()}")
    print(f"rows x columns: {len(frame):,} x {len(columns)}  (pandas {pd.__version__}, query engine: {engine})")
    print(f"condition: {text}")
    print(f"  DataFrame.query          {t_query * 1e3:9.1f} ms")
    print(f"  DataFrame.eval           {t_eval * 1e3:9.1f} ms")
    print(f"  ruko, cold (converts)    {t_cold * 1e3:9.1f} ms   {t_query / t_cold:6.1f}x faster than query (target >= 5x)")
    print(f"  ruko, new condition      {t_warm * 1e3:9.1f} ms   {t_query / t_warm:6.1f}x faster than query")
    print(f"overlapping conditions ({len(texts)}, two shared clauses), per condition:")
    print(f"  DataFrame.query          {t_query_many * 1e3:9.1f} ms")
    print(f"  ruko                     {t_ruko_many * 1e3:9.1f} ms   {t_query_many / t_ruko_many:6.1f}x faster"
          f"   (counts agree: {counts_ok})")
    print("building the dataset:")
    print(f"  input frames             {input_deep / mb:9.1f} MiB deep, {input_shallow / mb:.1f} MiB shallow")
    print(f"  peak RSS growth          {growth / mb:9.1f} MiB   {growth / input_deep:.2f}x deep input, "
          f"{growth / input_shallow:.2f}x shallow input   (built in {t_build * 1e3:.0f} ms)")
    print(f"process peak RSS           {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:9.1f} MiB")


if __name__ == "__main__":
    main()
