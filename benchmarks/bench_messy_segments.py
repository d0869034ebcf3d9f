"""Many segments in the bias-source pipelines, and where the segment scans stand on messy column forms.

Many segments (the per-segment fit asks the model once per split, not once per segment):
- debias L levels: DebiasPipeline(identify_pipeline=IdentifyBiasSources(nr_groups=5)) over a table
  of --segment-rows rows (30k) whose zip-code column `zip` of L levels is named in `cat_col`: the
  default groupings (clusters and feature levels) make one segment per level. 50 levels is the
  reference; 1,000 levels within 3x of it is the target (5,000 levels at 100k rows with --large).
- bias sources nr_groups=5 / auto: snapshot.scan_bias_sources on a 1,000-row credit table, with
  nr_groups=5 (the reference) and auto=True (its issue trees make the segments; target <= 3x).

Where they stand, at --rows rows (100k), each scan over four forms of one table: plain (float64,
int64, text without gaps), text gaps (the text feature with 5 % None), "string" (the text feature as
pandas "string" with 5 % pd.NA) and nullable (the numbers as "Float64" / "Int64", no gaps): the
root-cause scans, scan_bias_sources (nr_groups=5 and auto), the three leakage scans and
scan_data_changes. The bias-source and leakage scans refuse text features (README): their plain and
nullable tables hold the text feature's codes, and the two text forms show the refusal.

Each case runs in a fresh process: peak RSS growth of its first call, then its best wall and CPU
time of --inner calls (a scan's forms taken in turn); the many-segment cases are run --repeat
times and each shows its best. The detail column holds what the call found (segments, and a digest
of the per-segment bias differences, to compare builds).

    python benchmarks/bench_messy_segments.py [--cases many,stand] [--rows 100000] [--segment-rows 30000] [--large]
    python benchmarks/bench_messy_segments.py --one CASE:ROWS:INNER     (one case, this process)

CASES and main(argv) let a combined script run it.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import types

_DIR = tempfile.mkdtemp(prefix="ruko-bench-")
os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(_DIR, "ruko.db"))
sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import logging  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from timing import (CASE_COLUMNS, best_of_fresh_forms, case_row, load_average, measured_case,  # noqa: E402
                    print_measured_case, scan_forms_in_turn)

logging.getLogger("ruko").setLevel(logging.CRITICAL)
warnings.simplefilter("ignore")

# Many-segment cases, each (case, reference, bound).
MANY = [("debias 1000 levels", "debias 50 levels", 3.0),
        ("bias sources auto", "bias sources nr_groups=5", 3.0)]
LARGE = [("debias 5000 levels", "debias 50 levels", 3.0)]
FORMS = ["plain", "text gaps", "string", "nullable"]
SCANS = {
    "drift rca": lambda s, ref: s.scan_drift_metrics_rca(drift_measures=["psi"]),
    "target drift rca": lambda s, ref: s.scan_target_drift_metrics_rca(drift_measures=["psi"]),
    "concept drift rca": lambda s, ref: s.scan_concept_drift_metrics_rca(concept_drift_measures=["kl_divergence"]),
    "accuracy rca": lambda s, ref: s.scan_accuracy_metrics_rca(metric_filter=["accuracy"]),
    "bias metrics rca": lambda s, ref: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
    "bias sources": lambda s, ref: s.scan_bias_sources(nr_groups=5),
    "bias sources auto": lambda s, ref: s.scan_bias_sources(auto=True),
    "leakage": lambda s, ref: s.scan_leakage(leakage_threshold=0.5),
    "target leakage": lambda s, ref: s.scan_target_leakage(leakage_threshold=0.5),
    "demographic leakage": lambda s, ref: s.scan_demographic_leakage(leakage_threshold=0.5),
    "data changes": lambda s, ref: s.scan_data_changes(ref),
}
CASES = [c for pair in MANY + LARGE for c in pair[:2]] + [f"stand {scan}" for scan in SCANS]


def params(protected):
    from ruko.biasparams import BiasParams
    return BiasParams(protected=protected, privileged=[1], unprivileged=[0], positive_outcome_label=1,
                      negative_outcome_label=0)


def digest(store):
    """Segments, and a short digest of the per-segment bias differences (NaN included)."""
    metrics = getattr(store, "segment_bias_metrics", {})
    values = np.array([float(v) for v in metrics.values()], dtype=float)
    return f"{len(store.segment_masks)}_segments_{hashlib.sha1(values.tobytes()).hexdigest()[:10]}"


# ---------------------------------------------------------------- many segments

def zip_table(rows, levels, seed=0):
    rng = np.random.default_rng(seed)
    t = pd.DataFrame({"zip": rng.integers(0, levels, rows), "a": rng.normal(size=rows), "q": rng.normal(size=rows),
                      "c": rng.integers(0, 3, rows), "s": rng.integers(0, 2, rows)})
    t["y"] = ((t.a + t.s * 0.5 + (t.zip % 7) * 0.1 + rng.normal(size=rows)) > 0.3).astype(int)
    return t


def credit_table(rows=1000, seed=0):
    """A small credit table: numbers and coded categories, a protected `sex`, a default target."""
    rng = np.random.default_rng(seed)
    t = pd.DataFrame({"age": rng.integers(19, 76, rows), "income": rng.lognormal(8, 0.5, rows),
                      "amount": rng.lognormal(8, 0.8, rows), "duration": rng.choice([6, 12, 18, 24, 36, 48, 60], rows),
                      "purpose": rng.integers(0, 10, rows), "housing": rng.integers(0, 3, rows),
                      "job": rng.integers(0, 4, rows), "savings": rng.integers(0, 5, rows),
                      "sex": rng.integers(0, 2, rows)})
    risk = 0.02 * t.duration + 0.3 * np.log(t.amount) - 0.3 * np.log(t.income) - 0.01 * t.age + 0.2 * (t.sex == 0)
    t["y"] = (risk + rng.normal(0, 0.4, rows) > np.quantile(risk, 0.7)).astype(int)
    return t


def debias_call(rows, levels):
    import ruko
    from ruko.metrics import demographic_parity
    from ruko.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources
    p = params("s")
    data = ruko.BiasDatasetBuilder.dataset(zip_table(rows, levels), label="y", cat_col=["zip", "c"], bias_params=p)
    pipeline = DataPipeline(data, bias_params=p, metrics=[demographic_parity])
    pipeline.run()

    def run():
        debias = DebiasPipeline(pipeline, metrics=[demographic_parity], identify_pipeline=IdentifyBiasSources(nr_groups=5))
        debias.run()
        return digest(debias.store)
    return run


def bias_sources_call(automatic):
    import ruko
    from ruko.snapshots import SnapshotManager
    p = params("sex")
    table = credit_table()
    categorical = ["purpose", "housing", "job", "savings"]
    data = ruko.BiasDatasetBuilder.dataset(table, label="y", cat_col=categorical,
                                           cont_col=["age", "income", "amount", "duration"], bias_params=p)
    from sklearn.ensemble import RandomForestClassifier
    from ruko.model import Model
    x = data.features_training
    model = Model(model_fitted=RandomForestClassifier(n_estimators=50, random_state=0).fit(x, data.target_training))
    s = SnapshotManager(types.SimpleNamespace(id="bench")).create(name="credit", dataset=data, comparison_dataset=data,
                                                                  model=model, bias_params=p)

    def run():
        segments, issues, aggregates = (s.scan_bias_sources(auto=True) if automatic else s.scan_bias_sources(nr_groups=5))
        return f"{len(segments)}_segments_{len(issues)}_issues"
    return run


def many_call(case, rows):
    if case.startswith("debias"):
        levels = int(case.split()[1])
        return debias_call(100_000 if levels >= 5000 else rows, levels)
    return bias_sources_call(case.endswith("auto"))


# ---------------------------------------------------------------- where they stand

def messy_table(rows, seed, shift, form, numeric=False):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 20, rows)
    n = rng.normal(shift, 1, rows)
    i = rng.integers(0, 100, rows)
    s = rng.integers(0, 2, rows)
    y = ((n + 0.02 * i + 0.5 * s + 0.1 * (codes % 5) + rng.normal(0, 1, rows)) > 1.5).astype(np.int64)
    prediction = ((n + 0.02 * i + 0.1 * (codes % 5) + rng.normal(0, 1, rows)) > 1.5).astype(np.int64)
    t = np.array([f"t{c}" for c in codes], dtype=object)
    if numeric and form in ("plain", "nullable"):
        t = codes  # the scans that refuse text features get the text feature's codes
    if form in ("text gaps", "string"):
        t[rng.random(rows) < 0.05] = None if form == "text gaps" else pd.NA
        if form == "string":
            t = pd.array(t, dtype="string")
    frame = pd.DataFrame({"t": t, "n": n, "i": i, "k": rng.integers(0, 4, rows), "s": s, "y": y, "p": prediction})
    if form == "nullable":
        frame["n"] = frame["n"].astype("Float64")
        frame["i"] = frame["i"].astype("Int64")
    return frame


# The scans that refuse text features (README): their plain and nullable forms hold codes instead.
NUMERIC_ONLY = {"bias sources", "bias sources auto", "leakage", "target leakage", "demographic leakage"}


def stand_snapshots(form, rows, numeric):
    import ruko
    from ruko.snapshots import SnapshotManager
    p = params("s")

    def dataset(frame, name):
        return ruko.BiasDatasetBuilder.dataset(frame, label="y", prediction="p", cat_col=["t", "k"], cont_col=["n", "i"],
                                               bias_params=p, name=name)

    base, later = (dataset(messy_table(rows, seed, shift, form, numeric), name)
                   for seed, shift, name in ((0, 0.0, "base"), (1, 0.4, "later")))
    manager = SnapshotManager(types.SimpleNamespace(id="bench"))
    snap = manager.create(name=form, dataset=base, comparison_dataset=later, model=None, bias_params=p)
    reference = manager.create(name=form + " reference", dataset=base, comparison_dataset=base, model=None,
                               bias_params=p, generate_data_profiles=True)
    return snap, reference


def stand_call(scan, form, rows):
    snap, reference = stand_snapshots(form, rows, scan in NUMERIC_ONLY)

    def run():
        result = SCANS[scan](snap, reference)
        sizes = [len(part) for part in result] if isinstance(result, tuple) else [len(result)]
        return "_".join(map(str, sizes))
    return run


# ---------------------------------------------------------------- command line

def run_one(spec):
    case, rows, inner = spec.split(":")
    rows, inner = int(rows), int(inner)
    if case.startswith("stand "):
        scan_forms_in_turn(lambda form: stand_call(case.removeprefix("stand "), form, rows), FORMS, inner)
    else:
        print_measured_case(many_call(case, rows), repeat=inner)


def fresh(case, rows, inner):
    return [sys.executable, os.path.abspath(__file__), "--one", f"{case}:{rows}:{inner}"]


def best_fresh(case, rows, inner, repeat):
    """The best (seconds, CPU seconds, peak RSS growth, detail) of `repeat` fresh processes."""
    best = None
    for _ in range(repeat):
        out = subprocess.run(fresh(case, rows, inner), capture_output=True, text=True)
        if out.returncode != 0:
            return (out.stderr.strip().splitlines() or ["failed"])[-1]
        seconds, cpu, growth, detail = out.stdout.strip().splitlines()[-1].split(" ", 3)
        got = (float(seconds), float(cpu), int(growth), detail)
        best = got if best is None or got[0] < best[0] else best
    return best


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", default="many,stand", help="many (the many-segment cases), stand, or both")
    parser.add_argument("--rows", type=int, default=100_000, help="rows of the where-they-stand tables")
    parser.add_argument("--segment-rows", type=int, default=30_000, help="rows of the debias tables")
    parser.add_argument("--large", action="store_true", help="also 5,000 levels at 100k rows")
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per many-segment case")
    parser.add_argument("--inner", type=int, default=1, help="calls per case within its process")
    parser.add_argument("--scans", default=",".join(SCANS), help="the where-they-stand scans")
    parser.add_argument("--one")
    args = parser.parse_args(argv)
    if args.one:
        run_one(args.one)
        return
    chosen = args.cases.split(",")
    print(f"load average: {load_average()}")
    if "many" in chosen:
        print("\nmany segments\n" + CASE_COLUMNS)
        found = {}
        for case, reference, _ in MANY + (LARGE if args.large else []):
            for c in (reference, case):
                if c not in found:
                    found[c] = best_fresh(c, args.segment_rows, args.inner, args.repeat)
                    got = found[c]
                    print(case_row(c, *got) if isinstance(got, tuple) else f"{c:<40}  failed: {got}", flush=True)
        print(f"ratios; load average now: {load_average()}")
        for case, reference, bound in MANY + (LARGE if args.large else []):
            top, bottom = found[case], found[reference]
            if isinstance(top, tuple) and isinstance(bottom, tuple):
                ratio = top[0] / bottom[0]
                flag = "" if ratio <= bound else "  ABOVE TARGET"
                print(f"  {case + ' / ' + reference:<50}{ratio:6.2f}x (target <= {bound:g}x){flag}")
    if "stand" in chosen:
        print(f"\nwhere they stand, {args.rows // 1000}k rows\n" + CASE_COLUMNS)
        for scan in args.scans.split(","):
            command = fresh(f"stand {scan}", args.rows, args.inner)
            found = best_of_fresh_forms(command, FORMS, 1)
            plain = found.get("plain")
            for form, got in found.items():
                label = f"{scan} {form}"
                if not isinstance(got, tuple):
                    print(f"{label:<40}  failed: {got[:100]}", flush=True)
                    continue
                ratio = f"  {got[0] / plain[0]:.2f}x plain" if isinstance(plain, tuple) and form != "plain" else ""
                print(case_row(label, *got) + ratio, flush=True)
        print(f"load average now: {load_average()}")


if __name__ == "__main__":
    main()
