"""The drift root-cause scan at scale: the Kolmogorov-Smirnov drift tree against the psi drift tree,
and the whole `scan_drift_metrics_rca()` with its defaults against one scikit-learn gradient
boosting round on the same rows.

Two tables of ROWS rows x 20 features (15 continuous, 5 categorical with 6 values), the
comparison's first feature shifted. Each case runs in a fresh process and prints its time, CPU
time and the peak growth of the process RSS (native allocations included) over the loaded data:
- psi tree / ks tree: RukoDriftDecisionTreePandas over the pooled feature tables on score
  features c1 (continuous, with the scan's breakpoints) and k0 (categorical), max_depth 5,
  min_samples 2 % of the rows, each measure on the side the scan searches by default (psi
  above 0.2, kolmogorov_smirnov's p-value below 0.05); the time of both score features;
- scan: snapshot.scan_drift_metrics_rca() with its defaults (psi, Jensen-Shannon and
  Kolmogorov-Smirnov on every feature: 80 trees), segments and issues recorded;
- hgb fit: HistGradientBoostingClassifier(max_iter=1, max_depth=5) fitted on the pooled 2 x ROWS
  rows telling base from comparison (the cost of one boosting round, our yardstick).

Targets: ks tree <= 3x psi tree; scan <= 30x hgb fit; scan peak RSS growth <= 3x the two input
frames. The case where we are slowest against the yardstick is the scan at 1,000,000 rows.

    python benchmarks/bench_drift_rca_scale.py [rows]   (default 20,000; 1,000,000 takes minutes)
"""
import math
import os
import sys
import tempfile
import types

_DIR = tempfile.mkdtemp(prefix="ruko-bench-")
os.environ["RUKO_DSN"] = "sqlite:///" + os.path.join(_DIR, "ruko.db")
sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting

import logging  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from timing import CASE_COLUMNS, case_row, load_average, measured_case, print_measured_case  # noqa: E402

logging.getLogger("ruko").setLevel(logging.WARNING)
CASES = ["psi tree", "ks tree", "scan", "hgb fit"]


def dataset(rows, seed, shift):
    # The scan benchmark's table: 15 continuous and 5 categorical features, the first one shifted.
    from bench_rca_scans import dataset as scan_dataset  # imported late: ruko must see RUKO_DSN first
    return scan_dataset(rows, 15, 5, seed, shift)


def frame_bytes(*datasets):
    return sum(int(pd.DataFrame(d.features).memory_usage(deep=True).sum()) for d in datasets)


def tree_case(base, comparison, measure_name):
    from ruko.algorithms import RukoDriftDecisionTreePandas
    from ruko.drift_measures import DRIFT_MEASURES
    from ruko.pipelines.identify_rca_drift_pipeline import calculate_breakpoints
    measure = next(m for m in DRIFT_MEASURES if m.__name__ == measure_name)
    x = pd.DataFrame(base.features, columns=list(base.feature_names))
    y = pd.DataFrame(comparison.features, columns=list(comparison.feature_names))
    cats = list(base.categorical_features)
    rows = len(x)
    edges = calculate_breakpoints(base, comparison, "c1")
    is_ks = measure_name == "kolmogorov_smirnov"

    def run():
        found = []
        for feature, categorical in (("c1", False), ("k0", True)):
            tree = RukoDriftDecisionTreePandas(x=x, y=y, score_feature=feature, measure=measure,
                                               threshold=0.05 if is_ks else 0.2, maximize=not is_ks,
                                               min_samples=math.ceil(0.02 * rows), max_depth=5,
                                               find_most_granular=False, breakpoints=None if categorical else edges,
                                               is_categorical=categorical, continuous=list(base.continuous_features),
                                               categorical=cats)
            tree.build_decision_tree()
            found.append(len(tree.nodes))
        return f"nodes {found}"

    print_measured_case(run)


def scan_case(base, comparison):
    from ruko.snapshots import SnapshotManager
    snapshot = SnapshotManager(types.SimpleNamespace(id="bench")).create(
        name="bench", dataset=base, comparison_dataset=comparison, model=None)

    def run():
        segments, issues, aggregates = snapshot.scan_drift_metrics_rca()
        return f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates"

    print_measured_case(run)


def hgb_case(base, comparison):
    from sklearn.ensemble import HistGradientBoostingClassifier
    x = pd.concat([pd.DataFrame(base.features), pd.DataFrame(comparison.features)], ignore_index=True)
    label = np.r_[np.zeros(len(base.features)), np.ones(len(comparison.features))]

    def run():
        HistGradientBoostingClassifier(max_iter=1, max_depth=5, early_stopping=False).fit(x, label)
        return "fitted"

    print_measured_case(run)


def run_case(case, rows):
    base, comparison = dataset(rows, 0, 0.0), dataset(rows, 1, 0.3)
    if case == "psi tree":
        tree_case(base, comparison, "psi")
    elif case == "ks tree":
        tree_case(base, comparison, "kolmogorov_smirnov")
    elif case == "scan":
        scan_case(base, comparison)
    elif case == "hgb fit":
        hgb_case(base, comparison)
    elif case == "input":
        print(f"0 0 {frame_bytes(base, comparison)} input")


def main(rows):
    print(f"load average: {load_average()}")
    print(f"2 x {rows:,} rows x 20 features")
    print(CASE_COLUMNS)
    script = os.path.abspath(__file__)
    found = {}
    input_bytes = measured_case(script, f"input:{rows}")[2]
    for case in CASES:
        found[case] = measured_case(script, f"{case}:{rows}")
        print(case_row(case, *found[case]), flush=True)
    ks, psi = found["ks tree"][0], found["psi tree"][0]
    scan, hgb = found["scan"][0], found["hgb fit"][0]
    print(f"ks tree / psi tree: {ks / psi:5.2f}x (target <= 3x)")
    print(f"scan / hgb fit: {scan / hgb:5.1f}x (target <= 30x)")
    print(f"scan peak RSS growth / input frames ({input_bytes / 2**20:.1f} MiB): "
          f"{found['scan'][2] / input_bytes:4.2f}x (target <= 3x)")
    print(f"load average: {load_average()}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and ":" in sys.argv[1]:
        case, rows = sys.argv[1].split(":")
        run_case(case, int(rows))
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 20_000)
