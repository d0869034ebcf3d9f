"""Drift scans against the same computation written as a per-feature NumPy/SciPy loop.

Feature drift scan (psi, jensen_shannon, kolmogorov_smirnov on every feature) on
(a) two tables of ROWS x 20 features: 10 continuous, 10 integer-coded categorical;
(b) two tables of ROWS x 20 features: 10 continuous, 10 text columns of 20 categories;
(c) the tables of (a) at 5,000 rows, where per-feature overhead counts most.
The reference computes per feature the scan's breakpoints (Scott width, last edge the maximum),
the fractions with np.histogram (categories by np.unique; text coded by pandas.factorize), the
PSI formula, scipy's jensenshannon and scipy.stats.ks_2samp. The target drift scan (same
measures on the target) and the concept drift scan (earth mover's distance, Jensen-Shannon
distance and relative entropy of P(target | feature class), the largest over the classes) run on
(a) against their loops. Dataset construction is not timed; each measurement runs in a fresh
forked child, so a scan's kept text codes never carry over into another measurement; a second
scan of the text tables is timed too, where the kept codes are checked row by row.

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
from ruko.pipelines import IdentifyConceptDriftPipeline, IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline

CONTINUOUS = [f"x{i}" for i in range(10)]
CATEGORICAL = [f"c{i}" for i in range(10)]


def measured(fn, before=None):
    """(seconds, CPU seconds, peak RSS growth in MiB, result) of one call, made in a forked
    child so that memory freed by an earlier measurement cannot hide this one's peak; `before`
    runs untimed in the child first."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        if before:
            before()
        result, seconds, growth = process_memory.measured(fn)
        with os.fdopen(write, "wb") as out:
            pickle.dump((seconds, process_memory.measured.cpu, growth / 2**20, result), out)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as source:
        data = source.read()
    os.waitpid(pid, 0)
    return pickle.loads(data)


TEXT_LABELS = [f"category_{j:02d}" for j in range(20)]


def tables(rows, seed, shift, text=False):
    rng = np.random.default_rng(seed)
    columns = {name: rng.normal(shift * (i % 3), 1 + 0.1 * i, rows) for i, name in enumerate(CONTINUOUS)}
    for i, name in enumerate(CATEGORICAL):
        p = np.arange(1, 4 + i, dtype=float) if not text else np.arange(1, 21, dtype=float)
        p = p[::-1] if shift and i % 2 else p
        codes = rng.choice(len(p), rows, p=p / p.sum())
        # Text as read from a file: one str object per row.
        columns[name] = np.array(TEXT_LABELS)[codes].astype(object) if text else codes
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


def target_scan(base, comparison):
    pipeline = IdentifyTargetDriftPipeline(datasets=[base, comparison], threshold_lower=0.0, threshold_upper=0.2)
    pipeline.run()
    return {"y": {m: float(v) for m, v in pipeline.store.target_drift_measure_values.items()}}


def concept_scan(base, comparison):
    pipeline = IdentifyConceptDriftPipeline(datasets=[base, comparison])
    pipeline.run()
    return {f: {m: float(v) for m, v in values.items()}
            for f, values in pipeline.store.concept_drift_measure_values.items()}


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


def column_measures(a, b, categorical):
    if a.dtype == object:
        codes = pd.factorize(np.concatenate([a, b]), sort=True)[0]
        a, b = codes[:len(a)], codes[len(a):]
    if categorical:
        categories = np.unique(np.concatenate([a, b]))
        fa = np.array([np.count_nonzero(a == c) for c in categories]) / len(a)
        fb = np.array([np.count_nonzero(b == c) for c in categories]) / len(b)
    else:
        e = edges(a, b)
        fa, fb = np.histogram(a, e)[0] / len(a), np.histogram(b, e)[0] / len(b)
    return {"psi": psi(fa, fb), "jensen_shannon": float(jensenshannon(fa, fb)),
            "kolmogorov_smirnov": float(stats.ks_2samp(a, b).pvalue)}


def reference(base_frame, comparison_frame):
    return {name: column_measures(base_frame[name].to_numpy(), comparison_frame[name].to_numpy(), name in CATEGORICAL)
            for name in CONTINUOUS + CATEGORICAL}


def target_reference(base_target, comparison_target):
    return {"y": column_measures(base_target.to_numpy(), comparison_target.to_numpy(), True)}


def conditional(target, classes, class_count):
    """P(target class | feature class): rows are the target classes 0, 1, columns the feature classes."""
    joint = np.bincount(target * class_count + classes, minlength=2 * class_count).reshape(2, class_count)
    return joint / joint.sum(axis=0)


def concept_reference(base_frame, base_target, comparison_frame, comparison_target):
    result = {}
    n = len(base_frame)
    for name in CONTINUOUS + CATEGORICAL:
        pooled = np.concatenate([base_frame[name].to_numpy(), comparison_frame[name].to_numpy()])
        if name in CATEGORICAL:
            classes = np.unique(pooled, return_inverse=True)[1]
        else:
            bins = np.searchsorted(np.quantile(pooled, np.arange(10) / 10), pooled, side="right")
            classes = np.unique(bins, return_inverse=True)[1]
        count = classes.max() + 1
        tables = (conditional(base_target.to_numpy(), classes[:n], count),
                  conditional(comparison_target.to_numpy(), classes[n:], count))
        measures = {"earth_mover_distance": stats.wasserstein_distance, "jensen_shannon_distance": jensenshannon,
                    "kl_divergence": stats.entropy}
        result[name] = {m: max(float(f(tables[0][:, j], tables[1][:, j])) for j in range(count))
                        for m, f in measures.items()}
    return result


def report(label, rows, input_mib, ours, ref):
    (t_ours, c_ours, m_ours, got), (t_ref, c_ref, m_ref, expected) = ours, ref
    worst = max(abs(got[f][m] - expected[f][m]) / max(abs(expected[f][m]), 1e-300)
                for f in expected for m in expected[f])
    print(f"{label:<22} {rows:>9} rows  ruko {t_ours:7.3f} s (cpu {c_ours:6.2f}) {m_ours:6.0f} MiB   "
          f"reference {t_ref:7.3f} s (cpu {c_ref:6.2f}) {m_ref:6.0f} MiB   speed ratio {t_ref / t_ours:6.2f}   "
          f"ruko peak / input {m_ours / input_mib:4.2f} (input {input_mib:.0f} MiB)   "
          f"largest relative difference {worst:.1e}")


def compare(label, rows, text=False, others=False):
    base_frame, base_target = tables(rows, 0, 0.0, text)
    comparison_frame, comparison_target = tables(rows, 1, 0.01, text)
    base, comparison = dataset(base_frame, base_target), dataset(comparison_frame, comparison_target)
    input_mib = (base_frame.memory_usage(deep=True).sum() + comparison_frame.memory_usage(deep=True).sum()) / 2**20
    report(label, rows, input_mib, measured(lambda: scan(base, comparison)),
           measured(lambda: reference(base_frame, comparison_frame)))
    if text:
        # A second scan of the same datasets: the kept codes are checked against every row.
        report("(b) scanned again", rows, input_mib, measured(lambda: scan(base, comparison), before=lambda: scan(base, comparison)),
               measured(lambda: reference(base_frame, comparison_frame)))
    if others:
        report("target drift", rows, input_mib, measured(lambda: target_scan(base, comparison)),
               measured(lambda: target_reference(base_target, comparison_target)))
        report("concept drift", rows, input_mib, measured(lambda: concept_scan(base, comparison)),
               measured(lambda: concept_reference(base_frame, base_target, comparison_frame, comparison_target)))


def main():
    warnings.simplefilter("ignore")
    logging.disable(logging.INFO)
    rows = [int(arg) for arg in sys.argv[1:]] or [1_000_000]
    print("drift scans vs NumPy/SciPy per-feature loops (ratio above 1: ruko is faster)")
    for n in rows:
        compare("(a) integer categories", n, others=True)
        compare("(b) text categories", n, text=True)
    compare("(c) integer categories", 5_000)


if __name__ == "__main__":
    main()
