"""Nullable targets against their float64 form, in every scan of the README.

Two tables of ROWS rows with drift between them: `a` (4 values, categorical), `f` (whole numbers
0-5) and `g` (normal, shifted in the comparison), continuous, a protected 0/1 `p` and the target
`y`, 0/1 and missing in 5% of the rows, categorical (named in `cat_col`). `y` is held as "Int64",
"Float64" or "boolean" with pd.NA, or as float64 with NaN, the reference. A case is one scan of the
README, called as the README calls it, on a snapshot with a logistic regression model; only
`scan_bias_sources(auto=True)` is left out, as it refuses a target with missing values.

Each case runs in a fresh process, --repeat times: it builds every form's snapshot, scans each once
for the form's peak growth of the process RSS (native allocations included), then scans the forms
in turn, --inner times each and as often as fill one second, and prints each form's best time and
its CPU time; a case shows each form's best over the processes. Target: nullable <= 1.5x float64.
The scans whose own work is smallest (target drift, data issues) are where the target's conversion
costs most against the reference.

    python benchmarks/bench_nullable_targets.py [--rows 30000] [--cases "target drift,accuracy"] [--repeat 3] [--inner 3]
    python benchmarks/bench_nullable_targets.py --one CASE:FORM,FORM:ROWS:INNER   (one case, this process)
"""
import os
import sys
import tempfile
import types

_DIR = tempfile.mkdtemp(prefix="ruko-bench-")
os.environ["RUKO_DSN"] = "sqlite:///" + os.path.join(_DIR, "ruko.db")
sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting

import logging  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from timing import compare_forms_main, scan_forms_in_turn  # noqa: E402

logging.getLogger("ruko").setLevel(logging.ERROR)
warnings.simplefilter("ignore")  # the rank tests warn about small segments on every run
REFERENCE = "float64"
FORMS = ["Int64", "Float64", "boolean"]

# The README's scans, each as it is called there.
SCANS = {
    "drift": lambda s: s.scan_drift_metrics(drift_measures=["psi", "kolmogorov_smirnov"]),
    "target drift": lambda s: s.scan_target_drift_metrics(thresholds={"psi": (0.0, 0.1)}),
    "concept drift": lambda s: s.scan_concept_drift_metrics(thresholds={"kl_divergence": (0.0, 0.1)}, number_of_bins=5),
    "data issues": lambda s: s.scan_data_issues(),
    "expectations": lambda s: s.scan_expectations(json_suite=[
        {"expect_column_values_to_be_between": {"column": "f", "min_value": 1, "max_value": 4}},
        {"expect_column_values_to_not_be_null": {"column": "y"}}]),
    "data changes": lambda s: s.scan_data_changes(s),
    "bias sources": lambda s: s.scan_bias_sources(nr_groups=5),
    "leakage": lambda s: s.scan_leakage(leakage_threshold=0.5),
    "target leakage": lambda s: s.scan_target_leakage(leakage_threshold=0.5),
    "demographic leakage": lambda s: s.scan_demographic_leakage(leakage_threshold=0.5),
    "accuracy": lambda s: s.scan_accuracy_metrics(thresholds={"accuracy": (0.8, 1.0)}),
    "bias": lambda s: s.scan_bias_metrics(thresholds={"demographic_parity": (-0.1, 0.1)}),
    "accuracy rca": lambda s: s.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"]),
    "bias rca": lambda s: s.scan_bias_metrics_rca(thresholds={"demographic_parity": (-0.1, 0.1)},
                                                  metric_filter=["demographic_parity"]),
    "drift rca": lambda s: s.scan_drift_metrics_rca(drift_measures=["psi"], features=["f", "g"]),
    "target drift rca": lambda s: s.scan_target_drift_metrics_rca(drift_measures=["psi"]),
    "concept drift rca": lambda s: s.scan_concept_drift_metrics_rca(concept_drift_measures=["kl_divergence"],
                                                                    features=["f"]),
}
CASES = list(SCANS)


def target(y, form):
    """`y` (0/1 floats with NaN) in `form`."""
    if form == REFERENCE:
        return y
    missing = np.isnan(y)
    filled = np.where(missing, 0, y)
    nullable = pd.array(filled == 1 if form == "boolean" else filled.astype(np.int64 if form == "Int64" else np.float64),
                        dtype=form)
    nullable[missing] = pd.NA
    return nullable


def table(rows, seed, shift):
    """The columns of one table, the target as 0/1 floats with NaN."""
    rng = np.random.default_rng(seed)
    f = np.round(rng.integers(0, 6, rows) + shift * (rng.random(rows) < 0.5)).astype(float)
    g = rng.normal(shift, 1, rows)
    p = rng.integers(0, 2, rows)
    y = ((f + g + p + rng.normal(0, 1, rows)) > 3).astype(float)
    y[rng.random(rows) < 0.05] = np.nan
    return pd.DataFrame({"a": rng.integers(0, 4, rows), "f": f, "g": g, "p": p, "y": y})


def params():
    from ruko.biasparams import BiasParams
    return BiasParams(protected="p", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                      negative_outcome_label=0)


def scan_of(case, form, rows, model):
    """The call that scans a snapshot of the tables with the target in `form` as `case` does,
    returning what it found."""
    import ruko
    from ruko.snapshots import SnapshotManager
    frames = [table(rows, 0, 0.0), table(rows, 1, 0.8)]
    base, comparison = (ruko.BiasDatasetBuilder.dataset(t.assign(y=target(t["y"].to_numpy(), form)), label="y",
                                                        cat_col=["a", "p", "y"], cont_col=["f", "g"],
                                                        bias_params=params(), name=n)
                        for t, n in zip(frames, ("base", "comparison")))
    s = SnapshotManager(types.SimpleNamespace(id="bench", name="bench", _selection_criteria=None)).create(
        name="bench", dataset=base, comparison_dataset=comparison, model=model, bias_params=params())

    def run():
        segments, issues, aggregates = SCANS[case](s)
        return f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates"
    return run


def fitted_model(rows):
    import ruko
    from sklearn.linear_model import LogisticRegression
    base = table(rows, 0, 0.0)
    fitted = LogisticRegression().fit(base[["a", "f", "g"]], base["y"].fillna(0))
    return ruko.Model(model_fitted=fitted, model_label="lr")


def run_case(case, forms, rows, inner):
    """In this process: `case` over the snapshot of each form. Each form's first scan gives its
    peak RSS growth; then the forms are scanned in turn until each has run `inner` times and for a
    second in all, and each form's best line is printed ("FORM failed ERROR" for a form whose scan
    raised)."""
    model = fitted_model(rows)
    scan_forms_in_turn(lambda form: scan_of(case, form, rows, model), forms, inner)


if __name__ == "__main__":
    compare_forms_main(__file__, CASES, dict.fromkeys(FORMS, REFERENCE), run_case)
