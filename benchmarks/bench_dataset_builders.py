"""Bias dataset builder against the equivalent pandas preprocessing.

On 1,000,000 rows x 20 columns (text and integer categories, floats with missing values, a text
protected column) this prints, side by side:
- BiasDatasetBuilder.from_dataframe(...).build(), checksums of every part included;
- the pandas preprocessing the builder stands for: a deep copy, to_numeric per column, the
  distinct-value role guess, train_test_split of the row positions, iloc per part and
  reset_index (no checksums);
- the peak memory of each (process RSS growth, native allocations included) against the size of
  the input table;
- a small table (1,000 rows), where the fixed costs of the builder weigh most.

    python benchmarks/bench_dataset_builders.py [--rows N]
"""
import argparse
import warnings

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

from process_memory import measured
from timing import load_average
from ruko.datasets.builders import BiasDatasetBuilder

MIB = 1 << 20


def table(rows, seed=0):
    rng = np.random.default_rng(seed)
    cities = np.array(["Oslo", "New York", "Berlin", "Paris", "Lima", "Rome", "Zürich", "Tokyo"], dtype=object)
    data = {}
    for k in range(8):
        values = rng.normal(50, 10, rows).round(2)
        values[rng.random(rows) < 0.03] = np.nan
        data[f"f{k}"] = values
    for k in range(5):
        data[f"i{k}"] = rng.integers(0, 12, rows)
    for k in range(5):
        data[f"c{k}"] = cities[rng.integers(0, len(cities), rows)]
    data["sex"] = np.array(["female", "male"], dtype=object)[rng.integers(0, 2, rows)]
    data["income"] = rng.integers(0, 2, rows)
    return pd.DataFrame(data)


def ruko_build(frame):
    return BiasDatasetBuilder.from_dataframe(frame, (0.6, 0.2, 0.2), target_feature="income",
                                             protected_feature="sex", random_seed=2).build()


def pandas_reference(frame):
    df = frame.copy(deep=True)
    for name in df.columns:
        try:
            df[name] = pd.to_numeric(df[name])
        except (ValueError, TypeError):
            pass
    protected = df.pop("sex")
    target = df.pop("income")
    rows = len(df)
    categorical = [c for c in df.columns
                   if df[c].nunique(dropna=False) / rows < 0.001 or str(df[c].dtype) not in
                   ("int16", "int32", "int64", "float16", "float32", "float64")]
    positions = list(range(rows))
    rest, testing = train_test_split(positions, test_size=0.2, random_state=2)
    training, validation = train_test_split(rest, test_size=0.25, random_state=2)
    parts = []
    for p in (training, validation, testing):
        p = np.asarray(p)
        parts.append((df.iloc[p].reset_index(drop=True), target.iloc[p].reset_index(drop=True),
                      protected.iloc[p].reset_index(drop=True)))
    return parts, categorical


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    warnings.simplefilter("error", FutureWarning)

    frame = table(args.rows)
    input_bytes = int(frame.memory_usage(deep=True).sum())
    print(f"pandas {pd.__version__}, numpy {np.__version__}")
    print(f"table: {len(frame):,} rows x {frame.shape[1]} columns, {input_bytes / MIB:.1f} MiB (deep)")

    ds, t_ruko, rss_ruko = measured(lambda: ruko_build(frame))
    cpu_ruko = measured.cpu
    sizes = (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples)
    del ds
    (parts, categorical), t_ref, rss_ref = measured(lambda: pandas_reference(frame))
    cpu_ref = measured.cpu
    ref_sizes = tuple(len(x) for x, _, _ in parts)
    del parts

    print(f"{'':<44}{'seconds':>9}{'CPU s':>8}{'peak RSS growth':>18}")
    print(f"{'ruko BiasDatasetBuilder (with checksums)':<44}{t_ruko:>9.2f}{cpu_ruko:>8.2f}{rss_ruko / MIB:>13.1f} MiB"
          f"  = {rss_ruko / input_bytes:.2f}x input (target <= 2x)")
    print(f"{'pandas preprocessing (no checksums)':<44}{t_ref:>9.2f}{cpu_ref:>8.2f}{rss_ref / MIB:>13.1f} MiB"
          f"  = {rss_ref / input_bytes:.2f}x input")
    print(f"load average while measuring: {load_average().split()[0]} "
          "(the checksums spread over up to 8 threads)")
    print(f"ratio (pandas / ruko): {t_ref / t_ruko:.1f}x  (target >= 2x); part sizes agree: {sizes == ref_sizes}")

    small = table(1_000, seed=1)
    _, t_small, _ = measured(lambda: ruko_build(small), repeat=5)
    _, t_small_ref, _ = measured(lambda: pandas_reference(small), repeat=5)
    print(f"1,000 rows: ruko {t_small * 1e3:.1f} ms, pandas {t_small_ref * 1e3:.1f} ms")
    if sizes != ref_sizes:
        raise SystemExit("part sizes differ")


if __name__ == "__main__":
    main()
