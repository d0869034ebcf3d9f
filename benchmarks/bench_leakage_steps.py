"""Target and demographic leakage steps against numpy and SciPy doing the same pairs.

On 1,000,000 rows x 20 features (10 continuous float64 columns, 10 integer-coded categorical
columns of 2-20 levels), a binary target and a binary protected attribute, this prints, each case
in a fresh process (best wall time, CPU time, and the peak resident memory the case adds over the
loaded data):
- TargetLeakageStep + DemographicLeakageStep (numpy's corrcoef, computed natively) over 20
  segments, against the same loop written with np.corrcoef over boolean-masked arrays;
- TargetCustomMetricLeakageStep + DemographicCustomMetricLeakageStep (Cramér's V for the
  categorical features, point-biserial for the continuous ones) against SciPy on the same pairs
  (`pointbiserialr`, `contingency.association` of `contingency.crosstab`);
- the same four with one segment over all rows, the reference's best case: one masked copy serves
  every feature, and the steps' pass over all segments at once has nothing to share.
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from timing import CASE_COLUMNS, case_row, load_average, measured_case, print_measured_case, run_case_or_main  # noqa: E402

ROWS = 1_000_000
SEGMENTS = 20
CASES = ["fixed steps", "numpy corrcoef loop", "custom-metric steps", "SciPy pairs"]
ONE = [f"{case}, one segment" for case in CASES]


def make_data(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    prot = rng.integers(0, 2, rows)
    columns = {}
    for k in range(10):
        columns[f"f{k}"] = rng.normal(0, 1, rows) + (0.5 * prot if k == 0 else 0)
    for k in range(10):
        columns[f"c{k}"] = rng.integers(0, 2 + (k * 18) // 9, rows)
    x = pd.DataFrame(columns)
    target = (rng.random(rows) < np.where(x["f1"] > 0.8, 0.7, 0.3)).astype(int)
    return x, target, prot


def dataset(x, target, prot):
    from ruko.datasets.pandas import BiasPandasDataset

    col = dict(features_col=list(x.columns), cat_col=[c for c in x.columns if c.startswith("c")],
               cont_col=[c for c in x.columns if c.startswith("f")])
    return BiasPandasDataset(x_train=x, y_train=pd.Series(target, name="y"), protected_train=pd.Series(prot, name="p"),
                             col=col, target_name="y", protected_name="p")


def segment_masks(x, one):
    if one:
        return {0: np.ones(len(x), bool)}
    labels = x["c9"].to_numpy() % SEGMENTS
    return {k: labels == k for k in range(SEGMENTS)}


def numpy_loop(x, target, prot, masks):
    features = np.asarray(x)
    out = []
    for mask in masks.values():
        rows, t, p = features[mask], target[mask], prot[mask]
        for i in range(features.shape[1]):
            out.append(np.corrcoef(rows[:, i], t)[0][1])
            out.append(np.corrcoef(rows[:, i], p)[0][1])
    return out


def scipy_pairs(x, target, prot, masks):
    from scipy import stats
    from scipy.stats import contingency

    features = np.asarray(x)
    categorical = [c.startswith("c") for c in x.columns]
    out = []
    for mask in masks.values():
        rows, t, p = features[mask], target[mask], prot[mask]
        for i in range(features.shape[1]):
            for second in (t, p):
                if categorical[i]:
                    out.append(contingency.association(contingency.crosstab(rows[:, i], second).count, method="cramer"))
                else:
                    out.append(stats.pointbiserialr(second, rows[:, i]).statistic)
    return out


def run_case(case):
    x, target, prot = make_data()
    masks = segment_masks(x, case.endswith("one segment"))
    kind = case.replace(", one segment", "")
    if kind in ("fixed steps", "custom-metric steps"):
        from ruko.pipeline import Pipeline

        ds = dataset(x, target, prot)
        if kind == "fixed steps":
            from ruko.pipelines.steps import DemographicLeakageStep as D, TargetLeakageStep as T
        else:
            from ruko.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep as D, TargetCustomMetricLeakageStep as T

        def fn():
            pipeline = Pipeline("bench")
            pipeline.store.dataset, pipeline.store.segment_masks = ds, masks
            for step in (T(issue_threshold=0.25), D(issue_threshold=0.25)):
                step.execute(pipeline.log, pipeline)
            return f"{len(pipeline.store.target_leakage_data) + len(pipeline.store.demographic_leakage_data)} pairs"
    elif kind == "numpy corrcoef loop":
        def fn():
            return f"{len(numpy_loop(x, target, prot, masks))} pairs"
    else:
        def fn():
            return f"{len(scipy_pairs(x, target, prot, masks))} pairs"
    print_measured_case(fn, repeat=2)


def main():
    results = {}
    print(f"load average: {load_average()}")
    print(f"{ROWS:,} rows x 20 features, binary target and protected attribute; each case in a fresh process")
    print(CASE_COLUMNS)
    for case in CASES + ONE:
        results[case] = measured_case(__file__, case)
        print(case_row(case, *results[case]))
    print()
    for suffix, label in (("", f"{SEGMENTS} segments"), (", one segment", "one segment")):
        fixed = results["numpy corrcoef loop" + suffix][0] / results["fixed steps" + suffix][0]
        custom = results["SciPy pairs" + suffix][0] / results["custom-metric steps" + suffix][0]
        print(f"{label:<14} numpy loop / fixed steps {fixed:6.1f}x   SciPy / custom-metric steps {custom:6.1f}x "
              f"(target >= 3)")


if __name__ == "__main__":
    run_case_or_main(run_case, main)
