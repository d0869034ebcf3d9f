"""Text categories in the root-cause scans against the same categories held as integers.

Two tables of ROWS rows each: `a` normal (shifted by 0.3 in the comparison), `b` 4 values, `c`
integers 0-49 (continuous), and a categorical `h` in one of four forms: 50 values as integers
(17) or as text ("v17"), or one value per row as integers or as text. The target `y` follows `a`.
Each case runs one scan of a snapshot with its defaults, in a fresh process (after a warm-up
scan of 300 rows, so imports and the database are ready), and prints its wall time, CPU time and
the peak growth of the process RSS (native allocations included). The accuracy scans and every
scan of up to 30,000 rows run three times and show the best time (the memory is the first run's):
- drift: scan_drift_metrics_rca(drift_measures=["psi"])
- target: scan_target_drift_metrics_rca()
- concept: scan_concept_drift_metrics_rca()
- accuracy: scan_accuracy_metrics_rca() of a logistic regression on `a`, `b`, `c`.

Targets, each from the same run:
- text <= 1.5x integers, for every scan, both value counts, 30,000 and 100,000 rows;
- one value per row <= 10x 50 values (integers) at 100,000 rows, for every scan;
- the drift root-cause scans (drift, target, concept) 10,000 -> 100,000 rows with one value per
  row <= 15x (n log n with room for noise), for both forms of `h`.
The case where text is slowest against the integer codes is one value per row at 100,000 rows.

    python benchmarks/bench_text_category_drift.py [--rows 10000,30000,100000]
        [--scans drift,target,concept,accuracy] [--forms int50,text50,introw,textrow]

Slow cases can be left out with the options (a target whose cases did not all run is skipped).
"""
import argparse
import os
import sys
import tempfile
import types

import timing

SCANS = {"drift": ("scan_drift_metrics_rca", {"drift_measures": ["psi"]}),
         "target": ("scan_target_drift_metrics_rca", {}),
         "concept": ("scan_concept_drift_metrics_rca", {}),
         "accuracy": ("scan_accuracy_metrics_rca", {})}
FORMS = ["int50", "text50", "introw", "textrow"]
ROWS = [10_000, 30_000, 100_000]
DRIFT_SCANS = ["drift", "target", "concept"]


def dataset(rows, seed, shift, form, validation):
    import numpy as np
    import pandas as pd
    from ruko.datasets.pandas import SimplePandasDataset
    rng = np.random.default_rng(seed)
    h = np.arange(rows) if form.endswith("row") else rng.integers(0, 50, rows)
    frame = pd.DataFrame({"a": rng.normal(shift, 1, rows), "b": rng.integers(0, 4, rows),
                          "c": rng.integers(0, 50, rows), "h": [f"v{v}" for v in h] if form.startswith("text") else h})
    y = pd.Series((frame.a + rng.normal(0, 1, rows) > 0.5).astype(int), name="y")
    # The accuracy scan reads the validation rows: there the same rows are the validation part.
    parts = {"x_valid": frame, "y_valid": y} if validation else {"x_train": frame, "y_train": y}
    return SimplePandasDataset(**parts, feature_names=list(frame.columns),
                               categorical_features=["b", "h"], continuous_features=["a", "c"], target_name="y",
                               target_categorical=True)


def snapshot(rows, form, validation):
    import ruko
    from ruko.snapshots import SnapshotManager
    from sklearn.linear_model import LogisticRegression
    base, comparison = dataset(rows, 0, 0.0, form, validation), dataset(rows, 1, 0.3, form, validation)
    features = base.features[["a", "b", "c"]]
    model = ruko.Model(model_fitted=LogisticRegression(max_iter=1000).fit(features, base.target),
                       model_label="logistic regression")
    return SnapshotManager(types.SimpleNamespace(id="bench")).create(
        name="bench", dataset=base, comparison_dataset=comparison, model=model)


def run_case(case):
    scan, form, rows = case.split(":")
    os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="ruko-bench-"), "b.db"))
    sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting
    import logging
    logging.getLogger("ruko").setLevel(logging.WARNING)
    name, kwargs = SCANS[scan]
    validation = scan == "accuracy"
    getattr(snapshot(300, form, validation), name)(**kwargs)  # warm-up: imports, database, caches of the package
    snap = snapshot(int(rows), form, validation)

    def run():
        segments, issues, aggregates = getattr(snap, name)(**kwargs)
        return f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates"

    # Sub-second scans vary by tens of per cent from run to run: those take the best of three.
    timing.print_measured_case(run, repeat=3 if scan == "accuracy" or int(rows) <= 30_000 else 1)


def ratio_line(label, numerator, denominator, target, found):
    if numerator not in found or denominator not in found:
        return
    r = found[numerator][0] / found[denominator][0]
    print(f"{label:<58}{r:7.2f}x  (target <= {target}x) {'pass' if r <= target else 'FAIL'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default=",".join(map(str, ROWS)))
    parser.add_argument("--scans", default=",".join(SCANS))
    parser.add_argument("--forms", default=",".join(FORMS))
    args = parser.parse_args()
    rows = [int(r) for r in args.rows.split(",")]
    scans, forms = args.scans.split(","), args.forms.split(",")
    print(f"load average: {timing.load_average()}")
    print(timing.CASE_COLUMNS)
    found = {}
    for n in rows:
        for scan in scans:
            for form in forms:
                case = f"{scan}:{form}:{n}"
                found[case] = timing.measured_case(__file__, case)
                print(timing.case_row(case, *found[case]), flush=True)
    print("text against integers (same values):")
    for n in (30_000, 100_000):
        for scan in scans:
            for values in ("50", "row"):
                ratio_line(f"  {scan}, {values} values, {n:,} rows: text / int", f"{scan}:text{values}:{n}",
                           f"{scan}:int{values}:{n}", 1.5, found)
    print("one value per row against 50 values (integers), 100,000 rows:")
    for scan in scans:
        ratio_line(f"  {scan}: one per row / 50 values", f"{scan}:introw:100000", f"{scan}:int50:100000", 10, found)
    print("growth 10,000 -> 100,000 rows, one value per row:")
    for scan in (s for s in scans if s in DRIFT_SCANS):
        for form in ("introw", "textrow"):
            ratio_line(f"  {scan}, {form}: 100,000 / 10,000 rows", f"{scan}:{form}:100000", f"{scan}:{form}:10000",
                       15, found)
    print(f"load average: {timing.load_average()}")


if __name__ == "__main__":
    timing.run_case_or_main(run_case, main)
