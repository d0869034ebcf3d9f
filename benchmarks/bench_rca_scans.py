"""The feature drift root-cause scan against the same drift trees grown directly.

Ours: IdentifyFeatureDriftIssuesRCA run over two datasets of 1,000,000 rows x 20 features (15
continuous, 5 categorical) with the three built-in drift measures (one searched side, the scan's
default), which reads the feature tables, bin edges and column kinds from the datasets once,
grows one tree per feature and measure and records every tree's segments, issues and aggregates.
Reference: the same trees (same keywords) built from two data frames made once before the clock
starts, with NumPy's bin edges per feature, grown and read; the sum of their times. The pipeline's
own cost is the difference. Also a small pair (2,000 rows x 4 features), where the pipeline's fixed
costs weigh most.

Prints the best time of a few runs, the ratio ours / reference (target at most 1.2x) and the
peak growth of the process RSS (native allocations included) of the first run of each, and checks
that both sides found the same segments.

    python benchmarks/bench_rca_scans.py [rows] [ours|reference]

With a side named only that side runs (each in a fresh process, where one run of both would take
too long), printing its time, peak RSS and a digest of its segments to compare by hand.

At 1,000,000 rows each side's 60 trees take about three minutes (psi and jensen_shannon on a
categorical feature count the pooled categories per side, as over fixed bins); one run of both
sides nears ten minutes, so run them as two processes there. The default is 5,000 rows (the same
60 trees; the pipeline's share of the time only shrinks as the trees grow).
"""
import hashlib
import sys
import logging
import math

import numpy as np
import pandas as pd

import process_memory
from ruko.algorithms import RukoDriftDecisionTreePandas
from ruko.datasets.pandas import SimplePandasDataset
from ruko.drift_measures import DRIFT_MEASURES
from ruko.pipelines import IdentifyFeatureDriftIssuesRCA

MIB = 1 << 20
logging.getLogger("ruko.pipeline").setLevel(logging.ERROR)
MEASURES = [m for m in DRIFT_MEASURES if m.__name__ in ("psi", "jensen_shannon", "kolmogorov_smirnov")]
measured = process_memory.measured_trimmed


def dataset(rows, continuous, categorical, seed, shift):
    rng = np.random.default_rng(seed)
    data = {f"c{k}": rng.normal(shift * (k == 0), 1, rows) for k in range(continuous)}
    data.update({f"k{k}": rng.integers(0, 6, rows) for k in range(categorical)})
    frame = pd.DataFrame(data)
    names = list(frame.columns)
    cats = [n for n in names if n.startswith("k")]
    return SimplePandasDataset(x_train=frame, y_train=pd.Series(rng.integers(0, 2, rows), name="y"), feature_names=names,
                               categorical_features=cats, continuous_features=[n for n in names if n not in cats],
                               target_name="y", target_categorical=True)


def edges(a, b, cap=1000):
    pooled = np.concatenate([a, b])
    width = 3.49 * np.std(pooled) / len(pooled) ** (1 / 3)
    lo, hi = pooled.min(), pooled.max()
    n = min((hi - lo) / width, cap)
    return lo + np.arange(math.ceil(n) + 1) * (hi - lo) / n


def ours(base, comparison):
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=MEASURES,
                                      threshold_lower=0.0, threshold_upper=0.2)
    p.run()
    return sorted(s.business_rule for s in p.segments)


def reference(x, y, base, min_samples):
    categorical = [n for n in base.feature_names if n in base.categorical_features]
    rules = set()
    for feature in base.feature_names:
        is_categorical = feature in base.categorical_features
        cuts = None if is_categorical else edges(x[feature].to_numpy(), y[feature].to_numpy())
        for measure in MEASURES:
            tree = RukoDriftDecisionTreePandas(x=x, y=y, score_feature=feature, threshold=0.0, min_samples=min_samples,
                                               measure=measure, maximize=False, find_most_granular=False,
                                               breakpoints=cuts, is_categorical=is_categorical, max_depth=5,
                                               continuous=base.continuous_features, categorical=categorical)
            tree.build_decision_tree()
            tree.get_segments()
            rules.update(tree.get_all_segments(include_segments_below_min=True))
    return sorted(rules)


def compare(label, rows, continuous, categorical, repeat, side=None):
    base = dataset(rows, continuous, categorical, seed=0, shift=0.0)
    comparison = dataset(rows, continuous, categorical, seed=1, shift=0.3)
    x = pd.DataFrame(base.features, columns=list(base.feature_names))
    y = pd.DataFrame(comparison.features, columns=list(comparison.feature_names))
    min_samples = math.ceil(0.02 * rows)
    if side is not None:
        run = (lambda: ours(base, comparison)) if side == "ours" else (lambda: reference(x, y, base, min_samples))
        rules, seconds, memory = measured(run, repeat)
        digest = hashlib.sha256("\n".join(rules).encode()).hexdigest()[:16]
        print(f"{label}, {side} only: {seconds:8.2f} s, peak RSS +{memory / MIB:7.1f} MiB, "
              f"{len(rules)} segments, digest {digest}")
        return
    ref, ref_time, ref_mem = measured(lambda: reference(x, y, base, min_samples), repeat)
    got, our_time, our_mem = measured(lambda: ours(base, comparison), repeat)
    assert got == ref, (got[:5], ref[:5])
    print(f"{label}: ours {our_time:8.2f} s, peak RSS +{our_mem / MIB:7.1f} MiB | trees grown directly "
          f"{ref_time:8.2f} s, peak RSS +{ref_mem / MIB:7.1f} MiB | ratio {our_time / ref_time:5.2f}x (target <= 1.2x)")


if __name__ == "__main__":
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000
    side = sys.argv[2] if len(sys.argv) > 2 else None
    compare(f"feature drift RCA, 2 x {rows:,} rows x 20 features, 3 measures", rows, 15, 5, repeat=1, side=side)
    if side is not None:
        sys.exit(0)
    compare("feature drift RCA, 2 x 2,000 rows x 4 features, 3 measures      ", 2_000, 3, 1, repeat=5)
