"""Feature drift scan against the same per-feature computation written with NumPy/SciPy.

Two datasets of ROWS rows x 20 features (10 continuous, 10 integer-coded categorical); the scan
measures psi, jensen_shannon and kolmogorov_smirnov on every feature. The reference computes
per feature the scan's breakpoints (Scott width, last edge the maximum), the fractions with
np.histogram (categories by np.unique), the PSI formula, scipy's jensenshannon and
scipy.stats.ks_2samp. Dataset construction is not timed.

Prints wall time, CPU time and peak memory (process RSS growth, benchmarks/process_memory.py) of each, the ratio
reference / ruko (above 1: ruko is faster) and ruko's peak against the size of the input tables.
A small table is timed too: there the per-feature overhead counts and the reference is at its
fastest relative to the scan.
"""
import logging
import math
import os
import pickle
import sys
import warnings

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

import process_memory
from ruko.datasets.pandas import SimplePandasDataset
from ruko.pipelines import IdentifyFeatureDriftPipeline

CONTINUOUS = [f"x{i}" for i in range(10)]
CATEGORICAL = [f"c{i}" for i in range(10)]


def measured(fn):
    """(seconds, CPU seconds, peak RSS growth in MiB, result) of one call, made in a forked
    child so that memory freed by an earlier measurement cannot hide this one's peak."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        result, seconds, growth = process_memory.measured(fn)
        with os.fdopen(write, "wb") as out:
            pickle.dump((seconds, process_memory.measured.cpu, growth / 2**20, result), out)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as source:
        data = source.read()
    os.waitpid(pid, 0)
    return pickle.loads(data)


def tables(rows, seed, shift):
    rng = np.random.default_rng(seed)
    columns = {name: rng.normal(shift * (i % 3), 1 + 0.1 * i, rows) for i, name in enumerate(CONTINUOUS)}
    for i, name in enumerate(CATEGORICAL):
        p = np.arange(1, 4 + i, dtype=float)
        p = p[::-1] if shift and i % 2 else p
        columns[name] = rng.choice(len(p), rows, p=p / p.sum())
    frame = pd.DataFrame(columns)
    target = pd.Series(rng.integers(0, 2, rows), name="y")
    return frame, target


def dataset(frame, target):
    return SimplePandasDataset(x_train=frame, y_train=target, feature_names=CONTINUOUS + CATEGORICAL,
                               categorical_features=CATEGORICAL, continuous_features=CONTINUOUS, target_name="y")


def scan(base, comparison):
    pipeline = IdentifyFeatureDriftPipeline(datasets=[base, comparison], threshold_lower=0.0, threshold_upper=0.2)
    pipeline.run()
    return {f: {m: float(v) for m, v in values.items()} for f, values in pipeline.store.drift_measures.items()}


def edges(a, b):
    pooled = np.concatenate([a, b])
    width = 3.49 * pooled.std() / len(pooled) ** (1 / 3)
    lo, hi = pooled.min(), pooled.max()
    n = min((hi - lo) / width, 1000)
    grid = np.arange(math.ceil(n) + 1) * 100 / n
    out = grid * ((hi - lo) / grid[-1]) + lo
    out[-1] = hi
    return out


def psi(e, a):
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return float(np.sum((e - a) * np.log(e / a)))


def reference(base_frame, comparison_frame):
    result = {}
    for name in CONTINUOUS + CATEGORICAL:
        a, b = base_frame[name].to_numpy(), comparison_frame[name].to_numpy()
        if name in CATEGORICAL:
            categories = np.unique(np.concatenate([a, b]))
            fa = np.array([np.count_nonzero(a == c) for c in categories]) / len(a)
            fb = np.array([np.count_nonzero(b == c) for c in categories]) / len(b)
        else:
            e = edges(a, b)
            fa, fb = np.histogram(a, e)[0] / len(a), np.histogram(b, e)[0] / len(b)
        result[name] = {"psi": psi(fa, fb), "jensen_shannon": float(jensenshannon(fa, fb)),
                        "kolmogorov_smirnov": float(stats.ks_2samp(a, b).pvalue)}
    return result


def compare(rows):
    base_frame, base_target = tables(rows, 0, 0.0)
    comparison_frame, comparison_target = tables(rows, 1, 0.01)
    base, comparison = dataset(base_frame, base_target), dataset(comparison_frame, comparison_target)
    input_mib = (base_frame.memory_usage(deep=True).sum() + comparison_frame.memory_usage(deep=True).sum()) / 2**20
    t_ref, c_ref, m_ref, expected = measured(lambda: reference(base_frame, comparison_frame))
    t_ours, c_ours, m_ours, got = measured(lambda: scan(base, comparison))
    worst = max(abs(got[f][m] - expected[f][m]) / max(abs(expected[f][m]), 1e-300)
                for f in expected for m in expected[f])
    print(f"{rows:>9} rows x 20  ruko {t_ours:8.2f} s (cpu {c_ours:7.2f}) {m_ours:6.0f} MiB   "
          f"reference {t_ref:8.2f} s (cpu {c_ref:7.2f}) {m_ref:6.0f} MiB   speed ratio {t_ref / t_ours:5.2f}   "
          f"ruko peak / input tables {m_ours / input_mib:4.2f} (input {input_mib:.0f} MiB)   "
          f"largest relative difference {worst:.1e}")


def main():
    warnings.simplefilter("ignore")
    logging.disable(logging.INFO)
    rows = [int(arg) for arg in sys.argv[1:]] or [1_000_000, 5_000]
    print("feature drift scan (psi, jensen_shannon, kolmogorov_smirnov) vs NumPy/SciPy per-feature loop")
    for n in rows:
        compare(n)


if __name__ == "__main__":
    main()
