"""Table-backed bias dataset and precalculated model against their pandas references.

Prints, side by side in one run:
1. constructing a BiasPandasDataset from 1,000,000 rows x 20 mixed columns split 60/20/20, all
   checksums included, vs the row-wise pandas + hashlib computation of the same checksums; peak
   memory (process RSS, native allocations included) against the size of the input frames;
2. a metric-tree pattern on the bias prediction cache: 2,000 distinct conditions over 200,000
   validation rows, each asked for rows, targets, predictions and protected values, vs
   DataFrame.query and column selection (and one lone condition, where pandas does best);
3. PrecalculatedModel.predict of 100,000 rows against 1,000,000 stored rows, ten calls, vs the
   drop_duplicates + merge composition (and a single call, where the lookup is built).

    python benchmarks/bench_pandas_datasets.py [--rows N] [--skip-reference-hash]
"""
import argparse
import gc
import hashlib

import numpy as np
import pandas as pd

from process_memory import measured
from timing import seconds, timed
from ruko.datasets.pandas import BiasPandasDataset
from ruko.model import PrecalculatedModel

MASK = (1 << 128) - 1
MIB = 1 << 20


# ---------------------------------------------------------------- data

def mixed_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    cities = np.array(["Oslo", "New York", "Berlin", "Paris", "Lima", "São Paulo", "Rome", "Zürich"], dtype=object)
    data = {"ID": np.arange(rows)}
    for k in range(8):
        values = rng.normal(0, 1, rows).round(4)
        values[rng.random(rows) < 0.02] = np.nan
        data[f"f{k}"] = values
    for k in range(5):
        data[f"i{k}"] = rng.integers(0, 10, rows)
    for k in range(5):
        data[f"c{k}"] = cities[rng.integers(0, len(cities), rows)]
    data["b_flag"] = rng.random(rows) < 0.3
    x = pd.DataFrame(data)
    y = pd.Series(rng.integers(0, 2, rows), name="target")
    protected = pd.Series(rng.choice(np.array(["female", "male"], dtype=object), rows), name="sex")
    return x, y, protected


def split(obj, rows):
    a, b = int(rows * 0.6), int(rows * 0.8)
    return obj.iloc[:a].reset_index(drop=True), obj.iloc[a:b].reset_index(drop=True), obj.iloc[b:].reset_index(drop=True)


def columns_of(x):
    return dict(
        features_col=list(x.columns),
        cat_col=[c for c in x.columns if c[0] in "icb"],
        cont_col=[c for c in x.columns if c[0] == "f"],
    )


def build(parts, x):
    return BiasPandasDataset(**parts, col=columns_of(x), id_features=["ID"], target_name="target", protected_name="sex")


def reference_hash(frame):
    if len(frame) == 0:
        return 0
    texts = frame.apply(lambda row: "|".join(str(v) for v in row), axis=1)
    return sum(int(hashlib.md5(t.encode("utf-8")).hexdigest(), 16) for t in texts) & MASK


def reference_checksums(parts):
    sums = {}
    for key in ("x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test",
                "protected_train", "protected_valid", "protected_test"):
        value = parts[key]
        frame = value if isinstance(value, pd.DataFrame) else value.to_frame()
        sums[key] = format(reference_hash(frame), "x")
    return sums


def frames_bytes(parts):
    return sum(int(v.memory_usage(deep=True).sum()) if isinstance(v, pd.DataFrame) else int(v.memory_usage(deep=True))
               for v in parts.values())


# ---------------------------------------------------------------- 1. construction and checksums

def bench_construction(rows, skip_reference):
    x, y, protected = mixed_frame(rows)
    parts = {}
    for name, obj in (("x", x), ("y", y), ("protected", protected)):
        parts.update(zip([f"{name}_train", f"{name}_valid", f"{name}_test"], split(obj, rows)))
    del x, y, protected
    input_bytes = frames_bytes(parts)
    x_all = parts["x_train"]

    ds, t_ruko, rss_ruko = measured(lambda: build(parts, x_all))
    checksums = dict(ds.checksum)
    del ds
    gc.collect()
    print(f"1. BiasPandasDataset construction, {rows:,} rows x {x_all.shape[1]} columns, split 60/20/20")
    print(f"   input frames               {input_bytes / MIB:9.1f} MiB (deep)")
    print(f"   ruko (checksums included)  {t_ruko:9.2f} s   peak RSS growth {rss_ruko / MIB:8.1f} MiB"
          f" = {rss_ruko / input_bytes:.2f}x input  (target <= 2x)")
    # The training part alone: its tables are copied, as every part the caller holds.
    alone = {k: v for k, v in parts.items() if k.endswith("_train")}
    alone_bytes = frames_bytes(alone)
    ds, t_alone, rss_alone = measured(lambda: build(alone, x_all))
    del ds
    gc.collect()
    print(f"   training part alone        {t_alone:9.2f} s   peak RSS growth {rss_alone / MIB:8.1f} MiB"
          f" = {rss_alone / alone_bytes:.2f}x its frames")
    if skip_reference:
        print("   row-wise pandas + hashlib  skipped")
        return
    reference, t_ref, rss_ref = measured(lambda: reference_checksums(parts))
    print(f"   row-wise pandas + hashlib  {t_ref:9.2f} s   peak RSS growth {rss_ref / MIB:8.1f} MiB")
    print(f"   ratio (reference / ruko)   {t_ref / t_ruko:9.1f}x  (target >= 20x)")
    agree = all(checksums[k] == v for k, v in reference.items())
    print(f"   checksums agree: {agree}")
    if not agree:
        raise SystemExit("checksum mismatch")


# ---------------------------------------------------------------- 2. prediction cache under many conditions

def tree_conditions(count, seed=1):
    """Conditions as the segment trees write them: backquoted names, single-quoted texts, "not"."""
    rng = np.random.default_rng(seed)
    cities = ["Oslo", "New York", "Berlin", "Paris", "Lima", "Rome"]
    seen, out = set(), []
    while len(out) < count:
        clauses = []
        for _ in range(int(rng.integers(1, 4))):
            kind = int(rng.integers(0, 3))
            if kind == 0:
                clause = f"`f{int(rng.integers(0, 8))}` <= {round(float(rng.normal()), 3)!r}"
            elif kind == 1:
                clause = f"`i{int(rng.integers(0, 5))}` <= {int(rng.integers(0, 10))}"
            else:
                clause = f"`c{int(rng.integers(0, 5))}` == '{cities[int(rng.integers(0, len(cities)))]}'"
            if rng.random() < 0.3:
                clause = "not " + clause
            clauses.append(clause)
        text = " and ".join(clauses)
        if text not in seen:
            seen.add(text)
            out.append(text)
    return out


def bench_prediction_cache(valid_rows, conditions):
    rows = valid_rows * 5  # validation is 20 % of the dataset
    x, y, protected = mixed_frame(rows, seed=2)
    parts = {}
    for name, obj in (("x", x), ("y", y), ("protected", protected)):
        parts.update(zip([f"{name}_train", f"{name}_valid", f"{name}_test"], split(obj, rows)))
    ds = build(parts, x)
    rng = np.random.default_rng(3)
    table = parts["x_valid"].assign(target=parts["y_valid"], prediction=rng.integers(0, 2, len(parts["x_valid"])),
                                    sex=parts["protected_valid"])
    texts = tree_conditions(conditions)

    def ruko_run(cache, texts):
        total = 0
        for t in texts:
            total += len(cache.get_data(t))
            cache.get_target(t)
            cache.get_predicted(t)
            cache.get_protected(t)
        return total

    def pandas_run(texts):
        total = 0
        for t in texts:
            rows_ = table.query(t)
            total += len(rows_)
            rows_["target"]
            rows_["prediction"]
            rows_["sex"]
        return total

    ds.cache_predictions(table, "prediction")
    cache = ds.get_predictions_cache()
    ours, t_ruko = timed(lambda: ruko_run(cache, texts))
    theirs, t_pandas = timed(lambda: pandas_run(texts))

    # Where pandas does best and ruko worst: one lone condition on a fresh cache (columns not yet converted).
    fresh = build(parts, x)
    fresh.cache_predictions(table, "prediction")
    lone = texts[0]
    t_ruko_one = seconds(lambda: ruko_run(fresh.get_predictions_cache(), [lone]))
    t_pandas_one = seconds(lambda: pandas_run([lone]))

    print(f"2. bias prediction cache: {conditions:,} distinct tree conditions over {len(table):,} validation rows,"
          " each asked for rows, targets, predictions, protected values")
    print(f"   ruko prediction cache      {t_ruko:9.2f} s   ({t_ruko / conditions * 1e3:.2f} ms per condition)")
    print(f"   DataFrame.query + columns  {t_pandas:9.2f} s   ({t_pandas / conditions * 1e3:.2f} ms per condition)")
    print(f"   ratio (pandas / ruko)      {t_pandas / t_ruko:9.1f}x  (target >= 5x); rows agree: {ours == theirs}")
    print(f"   one lone condition, cold:  ruko {t_ruko_one * 1e3:.1f} ms, pandas {t_pandas_one * 1e3:.1f} ms")
    if ours != theirs:
        raise SystemExit("row counts differ")


# ---------------------------------------------------------------- 3. precalculated model

def bench_precalculated(stored_rows, asked_rows, calls):
    rng = np.random.default_rng(4)
    cities = np.array(["Oslo", "New York", "Berlin", "Paris"], dtype=object)
    stored = pd.DataFrame({
        "a": rng.integers(0, 1000, stored_rows),
        "b": rng.normal(0, 1, stored_rows).round(3),
        "c": cities[rng.integers(0, len(cities), stored_rows)],
        "d": rng.integers(0, 50, stored_rows),
        "predicted": rng.integers(0, 2, stored_rows),
    })
    model = PrecalculatedModel(stored, "predicted")
    asked = [stored.drop(columns="predicted").sample(asked_rows, replace=True, random_state=k).reset_index(drop=True)
             for k in range(calls)]

    def reference(x):
        keys = list(x.columns)
        merged = x.reset_index(drop=True).merge(stored.drop_duplicates(subset=keys, keep="last"), on=keys, how="left")
        if merged["predicted"].isnull().any():
            raise Exception("Attempt to predict for non-precalculated value(s).")
        return merged["predicted"].reset_index(drop=True)

    results, t_ruko, rss_ruko = measured(lambda: [model.predict(x) for x in asked])
    expected, t_ref, rss_ref = measured(lambda: [reference(x) for x in asked])
    agree = all(np.array_equal(r.to_numpy(), e.to_numpy()) for r, e in zip(results, expected))

    # Where the reference does best: one call on a new model, whose lookup is built inside the call.
    fresh = PrecalculatedModel(stored, "predicted")
    t_ruko_one = seconds(lambda: fresh.predict(asked[0]))
    t_ref_one = seconds(lambda: reference(asked[0]))

    print(f"3. PrecalculatedModel.predict: {asked_rows:,} rows against {stored_rows:,} stored rows, {calls} calls")
    print(f"   ruko                       {t_ruko:9.2f} s   peak RSS growth {rss_ruko / MIB:8.1f} MiB")
    print(f"   drop_duplicates + merge    {t_ref:9.2f} s   peak RSS growth {rss_ref / MIB:8.1f} MiB")
    print(f"   ratio (reference / ruko)   {t_ref / t_ruko:9.1f}x  (target >= 5x); predictions agree: {agree}")
    print(f"   one call on a new model:   ruko {t_ruko_one * 1e3:.1f} ms, reference {t_ref_one * 1e3:.1f} ms")
    if not agree:
        raise SystemExit("predictions differ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--skip-reference-hash", action="store_true",
                        help="skip the slow row-wise hashlib reference of part 1")
    args = parser.parse_args()
    print(f"pandas {pd.__version__}, numpy {np.__version__}")
    bench_construction(args.rows, args.skip_reference_hash)
    bench_prediction_cache(max(1, args.rows // 5), 2_000)
    bench_precalculated(args.rows, max(1, args.rows // 10), 10)


if __name__ == "__main__":
    main()
