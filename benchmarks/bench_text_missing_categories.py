"""Text categories with missing values against the same values as integer codes with NaN, in the
root-cause scans and the data-issue scan.

Two tables of ROWS rows (bench_text_category_scans.py's columns): `a` (normal, shifted in the
comparison), `b` (4 values), `c` (integers 0-49, continuous), a categorical `h` of 50 values with
a missing value in 5% of the rows, a protected 0/1 `g`, a target `y` and a prediction `p`. `h`
takes one of five forms of the same values:
- codes: float integer codes (17.0), NaN where missing (the reference);
- nan, none, na: texts ("v17") in an object column, the missing value float NaN, None or pd.NA;
- string: the texts in a pandas "string" column, pd.NA where missing.
Each (scan, rows) runs in a fresh process, --repeat times: after a warm-up scan of 300 rows per
form (imports, database), it scans every form's tables once for the form's peak growth of the
process RSS (native allocations included), then scans the forms in turn, at least three times
each and as often as fill one second (a scan of a hundredth of a second runs about a hundred
times). Each case shows its best time over the processes and that run's CPU time. The scans are:
- drift: scan_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"]);
- target, concept, accuracy: scan_target_drift_metrics_rca(), scan_concept_drift_metrics_rca(),
  scan_accuracy_metrics_rca() with their defaults;
- bias: scan_bias_metrics_rca(metric_filter=<the four group metrics>);
- data issues: scan_data_issues().
Target: every text form <= 1.5x the codes in the same run, for every scan, at 30,000 and 100,000
rows. The case where text is slowest against the codes is printed first among the ratios.

    python benchmarks/bench_text_missing_categories.py [--rows 30000,100000] [--scans drift,target]
        [--forms codes,none] [--repeat 3]
    python benchmarks/bench_text_missing_categories.py --one SCAN:ROWS:FORM,FORM   (one scan, this process)
"""
import argparse
import os
import sys
import tempfile
import types

import timing

SCANS = {"drift": ("scan_drift_metrics_rca", {"drift_measures": ["psi", "jensen_shannon"]}),
         "target": ("scan_target_drift_metrics_rca", {}),
         "concept": ("scan_concept_drift_metrics_rca", {}),
         "accuracy": ("scan_accuracy_metrics_rca", {}),
         "bias": ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                                              "equal_opportunity"]}),
         "data issues": ("scan_data_issues", {})}
FORMS = ["codes", "nan", "none", "na", "string"]
TARGET = 1.5


def table(rows, seed, shift, form):
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 50, rows)
    missing = rng.random(rows) < 0.05
    a = rng.normal(shift, 1, rows)
    b = rng.integers(0, 4, rows)
    g = rng.integers(0, 2, rows)
    y = (a + 0.5 * g + 0.4 * (codes % 3 == 0) + rng.normal(0, 1, rows) > 0.3).astype(np.int64)
    if form == "codes":
        h = np.where(missing, np.nan, codes.astype(float))
    else:
        h = np.array([f"v{c}" for c in codes], dtype=object)
        h[missing] = {"nan": np.nan, "none": None, "na": pd.NA, "string": pd.NA}[form]
        if form == "string":
            h = pd.array(h, dtype="string")
    return pd.DataFrame({"a": a, "b": b, "c": rng.integers(0, 50, rows), "h": h, "g": g, "y": y,
                         "p": (a + 0.3 * b + 0.3 * (codes % 4 == 0) > 0.8).astype(np.int64)})


def snapshot(rows, form):
    import ruko
    from ruko.biasparams import BiasParams
    from ruko.snapshots import SnapshotManager

    def params():
        return BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                          negative_outcome_label=0)

    def dataset(frame, name):
        return ruko.BiasDatasetBuilder.dataset(frame, label="y", prediction="p", cat_col=["b", "h"],
                                               cont_col=["a", "c"], bias_params=params(), name=name)

    base, comparison = dataset(table(rows, 0, 0.0, form), "base"), dataset(table(rows, 1, 0.4, form), "comparison")
    return SnapshotManager(types.SimpleNamespace(id="bench")).create(
        name="bench", dataset=base, comparison_dataset=comparison, model=None, bias_params=params())


def run_case(case):
    """In this process: the scan `case` (SCAN:ROWS:FORM,FORM,...) over each form's snapshot. Each
    form's first scan gives its peak RSS growth; then the forms are scanned in turn until each has
    run at least three times and for a second in all, and each form's best line is printed."""
    import process_memory

    scan, rows, forms = case.split(":")
    forms = forms.split(",")
    os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="ruko-bench-"), "b.db"))
    sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting
    import logging
    logging.getLogger("ruko").setLevel(logging.ERROR)
    name, kwargs = SCANS[scan]
    snaps = {}
    for form in forms:
        getattr(snapshot(300, form), name)(**kwargs)  # warm-up: imports, database, caches of the package
        snaps[form] = snapshot(int(rows), form)

    def run(form):
        segments, issues, aggregates = getattr(snaps[form], name)(**kwargs)
        return f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates"

    growth = {form: process_memory.measured(lambda: run(form))[2] for form in forms}
    # The scans take a hundredth of a second to a second, of which the database's commits take a
    # part that swings with the disk: the short ones run as often as a second needs.
    best = timing.best_in_turn({form: (lambda form=form: run(form)) for form in forms}, 3)
    for form in forms:
        seconds, cpu_seconds, detail = best[form]
        print(f"{form} {seconds:.3f} {cpu_seconds:.3f} {growth[form]} {detail}")


def best_cases(scan, rows, forms, rounds):
    """Each form's (seconds, CPU seconds, peak RSS growth, detail): the best of `rounds` fresh
    processes that each scan every form in turn (run_case)."""
    best = {}
    for _ in range(rounds):
        for line in timing.fresh_process_lines(__file__, f"{scan}:{rows}:{','.join(forms)}")[-len(forms):]:
            form, seconds, cpu, growth, detail = line.split(" ", 4)
            got = (float(seconds), float(cpu), int(growth), detail)
            if form not in best or got[0] < best[form][0]:
                best[form] = got
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="30000,100000")
    parser.add_argument("--scans", default=",".join(SCANS))
    parser.add_argument("--forms", default=",".join(FORMS))
    parser.add_argument("--repeat", type=int, default=3,
                        help="fresh processes per scan and rows, each scanning every form in turn; each case's fastest is shown")
    parser.add_argument("--one")
    args = parser.parse_args()
    if args.one:
        run_case(args.one)
        return
    rows = [int(r) for r in args.rows.split(",")]
    scans, forms = args.scans.split(","), args.forms.split(",")
    unknown = (set(scans) - set(SCANS)) | (set(forms) - set(FORMS))
    if unknown:
        parser.error(f"unknown scans or forms {sorted(unknown)}")
    if "codes" not in forms:
        forms = ["codes"] + forms
    print(f"load average: {timing.load_average()}")
    print(timing.CASE_COLUMNS)
    found = {}
    for n in rows:
        for scan in scans:
            for form, got in best_cases(scan, n, forms, args.repeat).items():
                case = f"{scan}:{form}:{n}"
                found[case] = got
                print(timing.case_row(case, *got), flush=True)
            print(f"  load average: {timing.load_average()}", flush=True)
    ratios = []
    for n in rows:
        for scan in scans:
            reference = found[f"{scan}:codes:{n}"]
            for form in forms:
                if form != "codes":
                    got = found[f"{scan}:{form}:{n}"]
                    ratios.append((got[0] / reference[0], scan, form, n, got[2] / max(reference[2], 1)))
    print(f"text with missing values against the codes with NaN (target <= {TARGET}x), slowest first:")
    for r, scan, form, n, memory in sorted(ratios, reverse=True):
        print(f"  {scan + ', ' + form + ', ' + f'{n:,} rows':<40}{r:7.2f}x  RSS growth {memory:5.2f}x  "
              f"{'pass' if r <= TARGET else 'FAIL'}")
    print(f"load average: {timing.load_average()}")


if __name__ == "__main__":
    timing.run_case_or_main(run_case, main)
