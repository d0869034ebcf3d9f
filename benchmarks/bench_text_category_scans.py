"""Text categories against integer codes in the scans that segment or profile a categorical column.

Two tables of ROWS rows: `a` (normal, shifted in the comparison), `b` (4 values), `c` (integers
0-49, continuous), a categorical `h`, a protected 0/1 `g`, a target `y` and a prediction `p`; `h`
holds the same values as text ("v17") or as integers (17), with 50 values or one value per row.
Each (scan, h) case runs in a fresh process and prints its time, CPU time and the peak growth of
the process RSS (native allocations included) over the loaded data and the datasets:
- accuracy rca, bias rca, concept rca: snapshot.scan_accuracy_metrics_rca(),
  scan_bias_metrics_rca(metric_filter=<the four group metrics>), scan_concept_drift_metrics_rca()
  with their defaults;
- individual fairness rca: scan_bias_metrics_rca(metric_filter=["individual_fairness"]), which
  needs numeric features (integer `h` only) and costs a neighbour search over every candidate's rows;
- bias sources (k-means), bias sources auto (the bias-issue trees), leakage, target leakage,
  demographic leakage: these refuse text features, so only integer `h`, 50 values against one per row;
- eda: BiasEDAPipeline(base dataset, min_samples 2 % of the rows).run() over every feature;
- data issues: snapshot.scan_data_issues() (ranges and categories against the comparison);
- profile: base.generate_data_profile();
- data changes: snapshot.scan_data_changes(reference snapshot) (needs Great Expectations);
- snapshot: SnapshotManager.create(..., generate_data_profiles=True), with its stored
  histograms and profiles of both datasets.

Targets: text <= 1.5x integers in the same run; one value per row <= 10x 50 values (integers),
except where every candidate costs work over its rows (printed all the same). A case that runs
past --timeout seconds is stopped and shown as "> timeout".

    python benchmarks/bench_text_category_scans.py [--rows 30000,100000] [--cases eda,profile] [--timeout 600] [--repeat 3]
    python benchmarks/bench_text_category_scans.py --one CASE:h-kind:distinct:rows   (one case, this process)
"""
import argparse
import os
import subprocess
import sys
import tempfile
import types

_DIR = tempfile.mkdtemp(prefix="ruko-bench-")
os.environ["RUKO_DSN"] = "sqlite:///" + os.path.join(_DIR, "ruko.db")
sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting

import logging  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from timing import CASE_COLUMNS, case_row, load_average, print_measured_case  # noqa: E402

logging.getLogger("ruko").setLevel(logging.ERROR)
# The bias metrics over groups; individual_fairness scales the features as numbers (text refused)
# and searches neighbours over every candidate's rows, so it is a case of its own.
GROUP_METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
# (case, text features accepted)
CASES = [("accuracy rca", True), ("bias rca", True), ("individual fairness rca", False), ("concept rca", True),
         ("bias sources", False),
         ("bias sources auto", False), ("leakage", False), ("target leakage", False),
         ("demographic leakage", False), ("eda", True), ("data issues", True), ("profile", True),
         ("data changes", True), ("snapshot", True)]


def table(rows, seed, shift, text, one_per_row):
    rng = np.random.default_rng(seed)
    codes = rng.permutation(rows) if one_per_row else rng.integers(0, 50, rows)
    a = rng.normal(shift, 1, rows)
    b = rng.integers(0, 4, rows)
    g = rng.integers(0, 2, rows)
    y = (a + 0.5 * g + rng.normal(0, 1, rows) > 0.3).astype(np.int64)
    return pd.DataFrame({"a": a, "b": b, "c": rng.integers(0, 50, rows),
                         "h": np.char.add("v", codes.astype(str)).astype(object) if text else codes,
                         "g": g, "y": y, "p": (a + 0.3 * b > 0.8).astype(np.int64)})


def params():
    from ruko.biasparams import BiasParams
    return BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                      negative_outcome_label=0)


def dataset(frame, name):
    import ruko
    return ruko.BiasDatasetBuilder.dataset(frame, label="y", prediction="p", cat_col=["b", "h"], cont_col=["a", "c"],
                                           bias_params=params(), name=name)


def run_case(case, kind, distinct, rows):
    from ruko.snapshots import SnapshotManager
    text, one_per_row = kind == "text", distinct == "row"
    base_frame, comparison_frame = table(rows, 0, 0.0, text, one_per_row), table(rows, 1, 0.4, text, one_per_row)
    base, comparison = dataset(base_frame, "base"), dataset(comparison_frame, "comparison")
    manager = SnapshotManager(types.SimpleNamespace(id="bench"))

    def snap():
        return manager.create(name="bench", dataset=base, comparison_dataset=comparison, model=None,
                              bias_params=params())

    def summary(result):
        segments, issues, aggregates = result
        return f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates"

    if case == "eda":
        from ruko.pipelines import BiasEDAPipeline

        def run():
            eda = BiasEDAPipeline(base, min_samples=max(2, int(0.02 * rows)))
            eda.run()
            return f"{len(eda.get_EDA_summary())} summary rows"
    elif case == "profile":
        def run():
            profile = base.generate_data_profile()
            return f"{len(profile.features) if hasattr(profile, 'features') else 1} profiled"
    elif case == "snapshot":
        def run():
            manager.create(name="created", dataset=base, comparison_dataset=comparison, model=None,
                           bias_params=params(), generate_data_profiles=True)
            return "created"
    elif case == "data changes":
        s, reference = snap(), manager.create(name="reference", dataset=comparison, comparison_dataset=comparison,
                                              model=None, bias_params=params())

        def run():
            return summary(s.scan_data_changes(reference))
    else:
        s = snap()
        call = {"accuracy rca": s.scan_accuracy_metrics_rca,
                "bias rca": lambda: s.scan_bias_metrics_rca(metric_filter=GROUP_METRICS),
                "individual fairness rca": lambda: s.scan_bias_metrics_rca(metric_filter=["individual_fairness"]),
                "concept rca": s.scan_concept_drift_metrics_rca, "bias sources": s.scan_bias_sources,
                "bias sources auto": lambda: s.scan_bias_sources(auto=True), "leakage": s.scan_leakage,
                "target leakage": s.scan_target_leakage, "demographic leakage": s.scan_demographic_leakage,
                "data issues": s.scan_data_issues}[case]

        def run():
            return summary(call())
    print_measured_case(run)


def fresh_case(case, kind, distinct, rows, timeout):
    """(seconds, CPU seconds, peak RSS growth, detail) of one case in a fresh process; None past
    the timeout; the error's last line where the case failed."""
    key = f"{case}:{kind}:{distinct}:{rows}"
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", key], capture_output=True,
                             text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        lines = out.stderr.strip().splitlines() or ["failed"]
        return lines[-1]
    seconds, cpu, growth, detail = out.stdout.strip().splitlines()[-1].split(" ", 3)
    return float(seconds), float(cpu), int(growth), detail


def best_fresh_case(case, kind, distinct, rows, timeout, repeat):
    """The fastest of `repeat` fresh runs of a case; a run that fails or times out is shown instead."""
    best = None
    for _ in range(repeat):
        got = fresh_case(case, kind, distinct, rows, timeout)
        if not isinstance(got, tuple):
            return got
        if best is None or got[0] < best[0]:
            best = got
    return best


def ratio(top, bottom):
    if isinstance(top, tuple) and isinstance(bottom, tuple):
        return f"{top[0] / bottom[0]:6.2f}x"
    return "     -"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="30000,100000")
    parser.add_argument("--cases", default=",".join(c for c, _ in CASES))
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--repeat", type=int, default=1,
                        help="fresh runs of each case; the fastest is shown (sub-second cases swing by tens of percent)")
    parser.add_argument("--one")
    args = parser.parse_args()
    if args.one:
        case, kind, distinct, rows = args.one.split(":")
        run_case(case, kind, distinct, int(rows))
        return
    chosen = args.cases.split(",")
    unknown = set(chosen) - {c for c, _ in CASES}
    if unknown:
        parser.error(f"unknown cases {sorted(unknown)}")
    print(f"load average: {load_average()}")
    print(CASE_COLUMNS)
    ratios = []
    for rows in (int(r) for r in args.rows.split(",")):
        for case, text_ok in CASES:
            if case not in chosen:
                continue
            found = {}
            for kind in ("int", "text") if text_ok else ("int",):
                for distinct in ("50", "row"):
                    got = best_fresh_case(case, kind, distinct, rows, args.timeout, args.repeat)
                    found[kind, distinct] = got
                    label = f"{case} {rows // 1000}k {kind} {'50 values' if distinct == '50' else '1/row'}"
                    if isinstance(got, tuple):
                        print(case_row(label, *got), flush=True)
                    else:
                        print(f"{label:<40}{'> ' + str(int(args.timeout)) if got is None else got}", flush=True)
            line = f"{case}, {rows:,}: 1 per row / 50 (int) {ratio(found['int', 'row'], found['int', '50'])}"
            if text_ok:
                line += (f" | text / int: 50 values {ratio(found['text', '50'], found['int', '50'])},"
                         f" 1 per row {ratio(found['text', 'row'], found['int', 'row'])}")
            ratios.append(line)
            print(f"  load average: {load_average()}", flush=True)
    print("targets: text / int <= 1.5x; 1 per row / 50 <= 10x")
    print("\n".join(ratios))
    print(f"load average: {load_average()}")


if __name__ == "__main__":
    main()
