"""Every table tree with DEBUG logging on against the same tree with it off.

With DEBUG on the tree's logger goes to a handler that formats every record and drops it (a
log written nowhere, so the time is the tree's and the formatting's, not a disk's). For each tree
family, on two tables of ROWS rows x 8 features (4 continuous, 4 categorical, missing values in
both kinds), depth 4, this prints the best of 3 times with logging off and on, their ratio, the
number of messages, whether the segments are the same, and the peak resident memory the case
adds over the loaded data (each case in a fresh process).

Target: same segments, at most 1.5x the time with logging off.
"""
import logging
import os
import subprocess
import sys

import numpy as np
import pandas as pd
from process_memory import peak_rss_kib, rss_kib_from_here
from timing import best_seconds

ROWS = 200_000
FAMILIES = {  # family: rows
    "drift psi": ROWS, "drift jensen_shannon": ROWS, "drift kolmogorov_smirnov": ROWS,
    "metric accuracy": ROWS, "metric demographic_parity gap": ROWS, "skew": ROWS,
    "concept kl_divergence": ROWS, "concept earth_mover_distance": ROWS, "correlation": ROWS, "proxy": ROWS,
}


class Formatted(logging.Handler):
    """Formats every record and keeps only the count."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.count = 0

    def emit(self, record):
        self.format(record)
        self.count += 1


def table(rng, n, drift=0.0):
    t = pd.DataFrame({f"f{k}": rng.normal(0, 1, n) for k in range(3)})
    t["age"] = rng.normal(40, 10, n).round(0)
    for k, cats in enumerate((3, 5, 8)):
        t[f"c{k}"] = rng.integers(0, cats, n).astype(float)
    t["city"] = rng.choice(list("abcd"), n).astype(object)
    hit = ((t.city == "c") & (t.age > 40)).to_numpy()
    t["score"] = rng.normal(0, 1, n) + drift * hit
    t["y"] = (rng.random(n) < np.where(t.score > 0, 0.7, 0.2)).astype(float)
    t.loc[rng.random(n) < 0.05, "age"] = np.nan
    t.loc[rng.random(n) < 0.03, "city"] = np.nan
    return t


CATEGORICAL = ["c0", "c1", "c2", "city"]
CONTINUOUS = ["f0", "f1", "f2", "age"]


def make_tree(family, rows):
    import ruko.algorithms
    import ruko.metrics
    from ruko import drift_measures
    from ruko.algorithms.bias_decision_trees import (RukoCorrelationDecisionTree, RukoProxyDecisionTree,
                                                      RukoSkewDecisionTree)
    from ruko.algorithms.concept_drift_decision_tree import RukoConceptDriftDecisionTree
    from ruko.biasparams import BiasParams
    rng = np.random.default_rng(0)
    x, y = table(rng, rows), table(rng, rows, 1.5)
    common = dict(categorical=CATEGORICAL, continuous=CONTINUOUS, max_depth=4, find_most_granular=True)
    kind, _, rest = family.partition(" ")
    if kind == "drift":
        return ruko.algorithms.RukoDriftDecisionTreePandas(
            x.drop(columns="y"), y.drop(columns="y"), "score", measure=getattr(drift_measures, rest),
            breakpoints=np.linspace(-3, 4, 15), is_categorical=False, min_samples=rows // 50, threshold=10.0,
            **{**common, "continuous": CONTINUOUS + ["score"]})
    if kind == "concept":
        return RukoConceptDriftDecisionTree(x, y, "score", "y", measure=getattr(drift_measures, rest),
                                            min_samples=rows // 50, threshold=10.0,
                                            **{**common, "continuous": CONTINUOUS + ["score"]})
    if kind == "metric":
        name, _, gap = rest.partition(" ")
        label = x.pop("y").astype(int).to_numpy()
        pred = np.where((x.city == "c") & (rng.random(rows) < 0.5), 1 - label, label)
        return ruko.algorithms.RukoMetricDecisionTreePandas(
            x.drop(columns="score"), pd.DataFrame({"y": label}), metric=getattr(ruko.metrics, name),
            predictions=pred, protected=rng.choice(["f", "m"], rows), use_metric_diff=bool(gap), threshold=0.0,
            min_samples=rows // 50, privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
            negative_outcome_label=0, **common)
    cls = {"skew": RukoSkewDecisionTree, "correlation": RukoCorrelationDecisionTree,
           "proxy": RukoProxyDecisionTree}[family]
    x["sex"] = rng.integers(0, 2, rows)
    target = x.pop("y").astype(int)
    score, ys = ("c1", x[["c2"]]) if family == "proxy" else ("score", pd.DataFrame({"target": target}))
    return cls(x, ys, score, BiasParams("sex", 1, 0, 1, 0), categorical=CATEGORICAL + ["sex"], min_samples=rows // 40,
               max_depth=4, threshold=0.8)


def segments(tree):
    return [(n.segment_name, n.score) for n in tree.nodes]


def run_case(family):
    rows = FAMILIES[family]
    handler = Formatted()
    logging.getLogger().addHandler(handler)
    outcome = {}
    make_tree(family, rows).build_decision_tree()  # imports and first-call caches out of the times
    for debug in (False, True):
        logging.getLogger().setLevel(logging.DEBUG if debug else logging.WARNING)
        base = rss_kib_from_here()
        trees = []

        def grow():
            tree = make_tree(family, rows)
            tree.build_decision_tree()
            trees.append(tree)

        outcome[debug] = (best_seconds(grow, 3), segments(trees[-1]), peak_rss_kib() - base)
    off, on = outcome[False], outcome[True]
    same = [n for n, _ in off[1]] == [n for n, _ in on[1]] and np.allclose(
        [s for _, s in off[1]], [s for _, s in on[1]], rtol=0, atol=1e-12, equal_nan=True)
    print(f"{family:32s} {rows:>7,d} {off[0]:8.3f} {on[0]:8.3f} {on[0] / off[0]:6.2f}x {handler.count // 3:>9,d} "
          f"{'yes' if same else 'NO':>5s} {max(off[2], on[2]) / 1024:8.1f}", flush=True)


def main():
    if len(sys.argv) > 1:
        return run_case(sys.argv[1])
    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    print(f"{'tree':32s} {'rows':>7s} {'off s':>8s} {'on s':>8s} {'ratio':>7s} {'messages':>9s} {'same':>5s} "
          f"{'peak MiB':>8s}")
    for family in FAMILIES:
        subprocess.run([sys.executable, __file__, family], check=True)
    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
