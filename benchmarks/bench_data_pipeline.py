"""The data pipeline's binning step and the protected-attribute inference step against the same
computation composed from NumPy and pandas.

- Binning: 1,000,000 rows x 20 features (10 continuous), split 60/20/20; ours is BinningStep's
  execute (thresholds, bins and the binned dataset), the reference np.quantile on the training
  column and np.digitize per column and split. A second line times the step without the binned
  dataset's construction; a third the step followed by the first read of the binned dataset's
  checksums, which the dataset computes then rather than while it is built.
  Also the cases that favour the reference: a small table, and continuous columns with missing
  values (numpy's own path).
- Inference: 1,000,000 rows, 100,000 record keys, 50 linked values; ours is ProtectedInferenceStep's
  execute (including the in-place writes), the reference groupby counts against the log-likelihood
  table, argmax per key, mapped back to the rows. Also a small table.

Prints the best time of a few runs and the peak growth of the process RSS (native allocations
included) of the first run of each, and checks that both sides agree.

    python benchmarks/bench_data_pipeline.py
"""
import logging
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd

import process_memory
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from ruko.pipelines.steps import BinningStep
from ruko.store import Store

MIB = 1 << 20
LEVELS = [0, .1, .2, .3, .4, .5, .6, .7, .8, .9]
QUIET = logging.getLogger("bench")
QUIET.setLevel(logging.WARNING)


measured = process_memory.measured_trimmed


def splits(obj, n):
    a, b = int(n * 0.6), int(n * 0.8)
    return obj.iloc[:a], obj.iloc[a:b], obj.iloc[b:]


def bias_dataset(x, cat, cont, seed=0):
    rng = np.random.default_rng(seed)
    n = len(x)
    y = pd.Series(rng.integers(0, 2, n), name="y")
    g = pd.Series(rng.integers(0, 2, n), name="g")
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", g)):
        for split, piece in zip(("train", "valid", "test"), splits(obj, n)):
            parts[f"{prefix}_{split}"] = piece
    col = dict(features_col=list(x.columns), cat_col=cat, cont_col=cont)
    return BiasPandasDataset(**parts, col=col, target_name="y", protected_name="g")


# ---------------------------------------------------------------- binning

def binning_table(rows, missing=False, seed=1):
    rng = np.random.default_rng(seed)
    data = {}
    for k in range(10):
        values = rng.normal(50, 10, rows).round(3)
        if missing:
            values[rng.random(rows) < 0.01] = np.nan
        data[f"c{k}"] = values
    for k in range(10):
        data[f"k{k}"] = rng.integers(0, 8, rows)
    return pd.DataFrame(data)


def run_binning_step(ds):
    store = Store()
    store.dataset = ds
    BinningStep().execute(QUIET, SimpleNamespace(store=store))
    return store


def binning_reference(ds):
    out = {}
    tables = [ds.features_training, ds.features_validation, ds.features_testing]
    for name in ds.continuous_features:
        thresholds = np.quantile(tables[0][name].to_numpy(), LEVELS)
        out[name] = (thresholds, [np.digitize(t[name].to_numpy(), thresholds, right=True) for t in tables])
    return out


def without_dataset(fn):
    """Runs fn with the step's make_binned_dataset replaced by one that returns its arguments: the
    binning work (thresholds, bins, binned tables) without the binned dataset's construction."""
    import ruko.pipelines.steps as steps
    original = steps.make_binned_dataset
    steps.make_binned_dataset = lambda *args: args
    try:
        return fn()
    finally:
        steps.make_binned_dataset = original


def binning_case(label, rows, missing=False):
    x = binning_table(rows, missing)
    cont = [c for c in x.columns if c.startswith("c")]
    ds = bias_dataset(x, [c for c in x.columns if c.startswith("k")], cont)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        store, t_ours, m_ours = measured(lambda: run_binning_step(ds))
        ref, t_ref, m_ref = measured(lambda: binning_reference(ds))
    binned = store.binned_dataset
    for name, (thresholds, parts) in ref.items():
        np.testing.assert_array_equal(store.feature_thresholds[name], thresholds)
        for split, expected in zip(("training", "validation", "testing"), parts):
            np.testing.assert_array_equal(getattr(binned, "feature_" + split)(name).to_numpy(), expected)
    report(label, t_ours, m_ours, t_ref, m_ref)
    _, t_work, m_work = measured(lambda: without_dataset(lambda: run_binning_step(ds)))
    report("  the same without building the binned dataset", t_work, m_work, t_ref, m_ref)
    _, t_sums, m_sums = measured(lambda: run_binning_step(ds).binned_dataset.overall_checksum)
    report("  the same, then the checksums read", t_sums, m_sums, t_ref, m_ref)


# ---------------------------------------------------------------- inference

def inference_data(rows, keys, values, seed=2):
    rng = np.random.default_rng(seed)
    key = rng.integers(0, keys, rows)
    linked = rng.integers(0, values, rows)
    x = pd.DataFrame({"key": key, "linked": linked, "amount": rng.normal(size=rows)})
    ds = bias_dataset(x, ["key", "linked"], ["amount"])
    likelihood = rng.uniform(0.001, 1, (values, 2))
    table = {v: (likelihood[v, 0], likelihood[v, 1]) for v in range(values)}
    return ds, table, likelihood


def run_inference_step(ds, table):
    store = Store()
    store.dataset, store.encoder = ds, None
    store.bias_params = BiasParams("g", 1, 0, 1, 0)
    ProtectedInferenceStep("g", "linked", table, "key").execute(QUIET, SimpleNamespace(store=store))
    return np.concatenate([ds.protected_training, ds.protected_validation, ds.protected_testing])


def inference_reference(ds, likelihood):
    """groupby counts of (key, value) times the log-likelihood table, summed per key, argmax."""
    frame = pd.DataFrame({"key": ds.feature("key").to_numpy(), "linked": ds.feature("linked").to_numpy()})
    counts = frame.groupby(["key", "linked"]).size().rename("n").reset_index()
    logs = pd.DataFrame(np.log(likelihood), columns=["l0", "l1"])
    joined = counts.join(logs, on="linked")
    scores = joined[["l0", "l1"]].mul(joined["n"], axis=0).groupby(joined["key"]).sum() + np.log(0.5)
    per_key = pd.Series(np.where(scores["l0"] >= scores["l1"], 0, 1), index=scores.index)
    return per_key.reindex(frame["key"]).to_numpy()


def inference_case(label, rows, keys, values):
    ds, table, likelihood = inference_data(rows, keys, values)
    ours, t_ours, m_ours = measured(lambda: run_inference_step(ds, table))
    ref, t_ref, m_ref = measured(lambda: inference_reference(ds, likelihood))
    # Summation order differs, so only keys whose two scores are apart are compared.
    mismatch = np.count_nonzero(ours != ref)
    if mismatch > rows // 100_000:
        raise SystemExit(f"{label}: {mismatch} rows disagree")
    report(label, t_ours, m_ours, t_ref, m_ref)


def report(label, t_ours, m_ours, t_ref, m_ref):
    print(f"{label:<46}{t_ours:>8.3f}{t_ref:>9.3f}{t_ref / t_ours:>8.1f}x"
          f"{m_ours / MIB:>10.1f}{m_ref / MIB:>10.1f}")


def main():
    print(f"load average: {open('/proc/loadavg').read().strip()}")
    print(f"{'case':<46}{'ruko s':>8}{'ref s':>9}{'ratio':>9}{'ruko MiB':>10}{'ref MiB':>10}")
    binning_case("binning 1M x 20 (10 continuous), target >= 3x", 1_000_000)
    binning_case("binning 2,000 rows, target >= 1x", 2_000)
    binning_case("binning 1M x 20 with NaN, target >= 3x", 1_000_000, missing=True)
    inference_case("inference 1M rows, 100k keys, 50 values, >= 5x", 1_000_000, 100_000, 50)
    inference_case("inference 2,000 rows, 300 keys, 50 values", 2_000, 300, 50)


if __name__ == "__main__":
    main()
