"""Nullable feature dtypes against the same values in plain numpy dtypes, in the scans that read them.

Two tables of ROWS rows with drift between them: `a` (4 values, categorical), `f` (whole numbers
0-5, continuous, missing in 5% of the rows), `g` (normal, shifted in the comparison), a protected
0/1 `p` and a target `y`. `f` is held as "Int64", "Float64" or "boolean" (its parity) with pd.NA,
or as float64 with NaN (0/1 with NaN for the boolean's), the reference. Cases:
- drift rca: snapshot.scan_drift_metrics_rca(drift_measures=["psi"]);
- concept rca: snapshot.scan_concept_drift_metrics_rca(concept_drift_measures=["kl_divergence"]);
- bias sources auto: snapshot.scan_bias_sources(auto=True);
- eda: BiasEDAPipeline(base, sensitive_features=["a", "f"], min_samples=100).run();
- eda wide: the same pipeline over a table with 20 more nullable features that it does not use:
  the scans convert every nullable feature, so this is where the nullable form costs most
  against its reference.
Each case runs in a fresh process, --repeat times: it builds every form's tables, scans each once
for the form's peak growth of the process RSS (native allocations included), then scans the
forms in turn, --inner times each and as often as fill one second, and prints each form's best
time and its CPU time; a case shows each form's best over the processes. Target: nullable <= 1.5x float64.

    python benchmarks/bench_nullable_dtypes.py [--rows 30000] [--cases eda,drift rca] [--repeat 3] [--inner 3]
    python benchmarks/bench_nullable_dtypes.py --one CASE:FORM,FORM:ROWS:INNER   (one case, this process)
"""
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

from timing import compare_forms_main, scan_forms_in_turn  # noqa: E402

logging.getLogger("ruko").setLevel(logging.ERROR)
CASES = ["drift rca", "concept rca", "bias sources auto", "eda", "eda wide"]
# Each nullable form with its reference.
FORMS = {"Int64": "float64", "Float64": "float64", "boolean": "float64 flags"}
EXTRA = 20  # nullable features of the wide table


def column(values, form):
    """`values` (floats with NaN) in `form`."""
    missing = np.isnan(values)
    if form == "float64":
        return values
    if form == "float64 flags":
        return values % 2
    if form == "boolean":
        nullable = pd.array(np.where(missing, 0, values) % 2 == 1, dtype="boolean")
    else:
        nullable = pd.array(np.where(missing, 0, values).astype(np.int64 if form == "Int64" else np.float64), dtype=form)
    nullable[missing] = pd.NA
    return nullable


def table(rows, seed, shift, form, wide):
    rng = np.random.default_rng(seed)
    f = np.round(rng.integers(0, 6, rows) + shift * (rng.random(rows) < 0.5)).astype(float)
    g = rng.normal(shift, 1, rows)
    p = rng.integers(0, 2, rows)
    y = ((f + g + p + rng.normal(0, 1, rows)) > 3).astype(np.int64)
    f[rng.random(rows) < 0.05] = np.nan
    frame = {"a": rng.integers(0, 4, rows), "f": column(f, form), "g": g}
    for i in range(EXTRA if wide else 0):
        extra = rng.integers(0, 100, rows).astype(float)
        extra[rng.random(rows) < 0.05] = np.nan
        frame[f"x{i}"] = column(extra, form)
    frame.update(p=p, y=y)
    return pd.DataFrame(frame)


def params():
    from ruko.biasparams import BiasParams
    return BiasParams(protected="p", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                      negative_outcome_label=0)


def scan_of(case, form, rows):
    """The call that scans the tables of `form` as `case` does, returning what it found."""
    import ruko
    from ruko.snapshots import SnapshotManager
    wide = case == "eda wide"
    frames = [table(rows, 0, 0.0, form, wide), table(rows, 1, 0.8, form, wide)]
    continuous = [c for c in frames[0].columns if c not in ("a", "p", "y")]
    base, comparison = (ruko.BiasDatasetBuilder.dataset(t, label="y", cat_col=["a", "p"], cont_col=continuous,
                                                        bias_params=params(), name=n)
                        for t, n in zip(frames, ("base", "comparison")))

    def summary(result):
        segments, issues, aggregates = result
        return f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates"

    if case.startswith("eda"):
        from ruko.pipelines import BiasEDAPipeline

        def run():
            eda = BiasEDAPipeline(base, sensitive_features=["a", "f"], min_samples=100)
            eda.run()
            return f"{len(eda.get_EDA_summary())} summary rows"
        return run
    s = SnapshotManager(types.SimpleNamespace(id="bench")).create(
        name="bench", dataset=base, comparison_dataset=comparison, model=None, bias_params=params())
    call = {"drift rca": lambda: s.scan_drift_metrics_rca(drift_measures=["psi"]),
            "concept rca": lambda: s.scan_concept_drift_metrics_rca(concept_drift_measures=["kl_divergence"]),
            "bias sources auto": lambda: s.scan_bias_sources(auto=True)}[case]
    return lambda: summary(call())


def run_case(case, forms, rows, inner):
    """In this process: `case` over the tables of each form. Each form's first scan gives its peak
    RSS growth; then the forms are scanned in turn until each has run `inner` times and for a
    second in all, and each form's best line is printed ("FORM failed ERROR" for a form whose scan
    raised)."""
    scan_forms_in_turn(lambda form: scan_of(case, form, rows), forms, inner)


if __name__ == "__main__":
    compare_forms_main(__file__, CASES, FORMS, run_case)
