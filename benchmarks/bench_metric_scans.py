"""The bias-metric scan against Fairlearn's MetricFrame on the same columns.

Ours: BiasMetricsScanPipeline run with three metrics (demographic parity, the true positive rate
and true negative rate differences) on a bias dataset whose validation part has 1,000,000 rows
with predictions: reading the validation columns from the dataset, the three privileged-minus-
unprivileged differences, the threshold test and its findings. Reference: MetricFrame over the
same validation target, predictions and protected column with selection rate, true positive rate
and true negative rate, and its between-group differences. Also a small dataset (2,000 validation
rows), where our fixed costs (the pipeline, its store and findings) weigh most.

Prints the best time of a few runs, the ratio, and the peak growth of the process RSS (native
allocations included) of the first run of each, and checks that both sides agree.

    python benchmarks/bench_metric_scans.py
"""
import logging

import numpy as np
import pandas as pd
from fairlearn.metrics import MetricFrame, selection_rate, true_negative_rate, true_positive_rate

import process_memory
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.pipelines import BiasMetricsScanPipeline

MIB = 1 << 20
PARAMS = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr"]
logging.getLogger("ruko.pipeline").setLevel(logging.ERROR)
measured = process_memory.measured_trimmed


def dataset(validation_rows, seed=0, features=8, other_rows=1000):
    rng = np.random.default_rng(seed)
    n = other_rows + validation_rows + other_rows
    x = pd.DataFrame({f"f{k}": rng.normal(0, 1, n) for k in range(features)})
    g = pd.Series(rng.integers(0, 2, n), name="g")
    y = pd.Series((x["f0"] + 0.3 * g + rng.normal(0, 1, n) > 0.2).astype(np.int64), name="y")
    p = pd.Series((x["f0"] + 0.5 * g > 0.1).astype(np.int64), name="p")
    cuts = (slice(0, other_rows), slice(other_rows, other_rows + validation_rows), slice(other_rows + validation_rows, n))
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", g), ("prediction", p)):
        for split, cut in zip(("train", "valid", "test"), cuts):
            parts[f"{prefix}_{split}"] = obj.iloc[cut]
    col = dict(features_col=list(x.columns), cat_col=[], cont_col=list(x.columns))
    return BiasPandasDataset(**parts, col=col, target_name="y", protected_name="g", prediction_name="p")


def ours(ds):
    p = BiasMetricsScanPipeline(dataset=ds, bias_params=PARAMS, metric_filter=METRICS, ignore_lower_threshold=False)
    p.run()
    return [float(p.store.metrics[m]) for m in METRICS]


def reference(y, pred, group):
    frame = MetricFrame(metrics={"sr": selection_rate, "tpr": true_positive_rate, "tnr": true_negative_rate},
                        y_true=y, y_pred=pred, sensitive_features=group)
    d = frame.difference()
    return [float(d["sr"]), float(d["tpr"]), float(d["tnr"])]


def compare(label, validation_rows):
    ds = dataset(validation_rows)
    y, pred, group = ds.target_validation, ds.prediction_validation, ds.protected_validation
    ref, ref_time, ref_mem = measured(lambda: reference(y, pred, group))
    got, our_time, our_mem = measured(lambda: ours(ds))
    assert np.allclose(got, ref, rtol=0, atol=1e-12), (got, ref)
    print(f"{label}: ours {our_time * 1e3:9.1f} ms, peak RSS +{our_mem / MIB:7.1f} MiB | "
          f"Fairlearn MetricFrame {ref_time * 1e3:9.1f} ms, peak RSS +{ref_mem / MIB:7.1f} MiB | "
          f"ratio {ref_time / our_time:6.1f}x (target >= 5x)")


if __name__ == "__main__":
    compare("bias metric scan, 1,000,000 validation rows", 1_000_000)
    compare("bias metric scan, 2,000 validation rows    ", 2_000)
