"""Messy column forms against the same values in their plain form, in get_data_issues and the three
drift scans.

Each case builds two tables of ROWS rows (1,000,000 by default) in several forms of the same values
and times one call on each form side by side in one fresh process:
- the plain form: float64 / int64 / object texts without gaps, or float64 with NaN where the
  messy form holds pd.NA (the form the README reads nullable columns as);
- the messy forms: texts with 5% None, pandas "string" with 5% pd.NA, category with NaN (20
  categories, unused ones too), nullable "Int64" / "Float64" / "boolean" with 5% pd.NA.
Cases (CASES: name -> (what it times, the reference form, {messy form: bound})):
- issues Float64: ruko.get_data_issues over 4 continuous "Float64" columns, with and without
  gaps; the reference reads the columns as float64 first (astype inside the time), and the
  float64 call alone is shown beside it;
- issues text: get_data_issues over 4 text columns of 20 values (categorical);
- drift text: snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"]) over 4 text
  columns of 20 values; drift text ks: the same with kolmogorov_smirnov;
- drift table: the same psi / Jensen-Shannon scan over an 11-feature table (4 text, 3 floats,
  3 integers of 100 values, 1 boolean), its texts or its numbers in the messy forms;
- drift few: the case where the plain form is fastest: 4 text columns of 3 values, no gaps;
- target: scan_target_drift_metrics over a "string" / nullable target;
- concept: scan_concept_drift_metrics over the 11-feature table.
Bounds: 1.5x the reference; "string" 2x in the drift scans. Each case runs --repeat times in a
fresh process (timing.scan_forms_in_turn: each form's first call gives its peak RSS growth, then
the forms run in turn, at least --inner times and --min-seconds each); each form's best is shown.
The quick cases (QUICK_CASES, calls of a few hundredths of a second, whose best varies from one
process to the next more than the slower ones') run in twice as many fresh processes.

    python benchmarks/bench_messy_drift.py [--rows 1000000] [--cases "drift text,issues Float64"] [--repeat 3]
    python benchmarks/bench_messy_drift.py --one CASE:ROWS:INNER:MIN_SECONDS   (one case, this process)
"""
import argparse
import os
import sys
import tempfile
import types

import timing

LABELS = [f"category_{j:02d}" for j in range(20)]
TEXT = ["t0", "t1", "t2", "t3"]


def text_column(rng, rows, shift, form, values=20):
    """A text column of `values` categories in `form`; a shifted one reverses their weights."""
    import numpy as np
    import pandas as pd
    p = np.arange(1, values + 1, dtype=float)
    p = p[::-1] if shift else p
    texts = np.array(LABELS[:values], dtype=object)[rng.choice(values, rows, p=p / p.sum())]
    missing = rng.random(rows) < 0.05
    if form in ("none", "string", "category"):
        texts[missing] = {"none": None, "string": None, "category": np.nan}[form]
    if form.startswith("string"):
        return pd.array(texts, dtype="string")
    if form.startswith("category"):
        return pd.Categorical(texts, categories=LABELS + ["unused"])
    return texts


def number_column(values, rng, form, dtype):
    """Numbers (or booleans) as float64 / int64 / bool, as float64 with NaN in 5% of the rows
    ("float64 nan"), or in the nullable `dtype` with pd.NA there ("nullable")."""
    import numpy as np
    import pandas as pd
    missing = rng.random(len(values)) < 0.05
    if form == "nullable":
        column = pd.array(values, dtype=dtype)
        column[missing] = pd.NA
        return column
    if form == "float64 nan":
        column = values.astype(float)
        column[missing] = np.nan
        return column
    return values


TEXT_FORMS = {"plain", "none", "string", "category", "string full", "category full"}


def table(rows, seed, shift, form, texts=True, numbers=True, few=False):
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(seed)
    frame = {}
    text_form = form if form in TEXT_FORMS else "plain"
    number_form = form if form in ("float64 nan", "nullable") else "plain"
    if texts:
        for i, name in enumerate(TEXT):
            frame[name] = text_column(rng, rows, shift and i % 2, text_form, 3 if few else 20)
    if numbers:
        for i in range(3):
            frame[f"x{i}"] = number_column(rng.normal(shift * (i % 2), 1, rows), rng, number_form, "Float64")
        for i in range(3):
            frame[f"k{i}"] = number_column(rng.integers(0, 100, rows) + shift * i, rng, number_form, "Int64")
        frame["b"] = number_column(rng.random(rows) < 0.3 + 0.1 * shift, rng, number_form, "boolean")
    target = (rng.random(rows) < 0.4 + 0.1 * shift).astype(np.int64)
    frame["y"] = number_column(target, rng, number_form if form in ("float64 nan", "nullable") else "plain", "Int64")
    if form in ("string target", "string full target"):
        frame["y"] = pd.array(np.where(target == 1, "yes", "no").astype(object), dtype="string")
        if form == "string target":
            frame["y"][rng.random(rows) < 0.05] = pd.NA
    if form == "plain target":
        frame["y"] = np.where(target == 1, "yes", "no").astype(object)
    return pd.DataFrame(frame)


def snapshot(rows, form, **parts):
    import ruko
    from ruko.snapshots import SnapshotManager
    frames = [table(rows, 0, 0, form, **parts), table(rows, 1, 1, form, **parts)]
    categorical = [c for c in frames[0].columns if c in TEXT or c == "b"]
    datasets = [ruko.SimpleDatasetBuilder.dataset(f, label="y", cat_col=categorical, name=f"{form} {i}")
                for i, f in enumerate(frames)]
    return SnapshotManager(types.SimpleNamespace(id="bench", name="bench", _selection_criteria=None)).create(
        name="bench", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


def scan_summary(result):
    segments, issues, aggregates = result
    return f"{len(segments)}_segments,{len(issues)}_issues"


def drift_call(measures, **parts):
    def make(form, rows):
        snap = snapshot(rows, form, **parts)
        return lambda: scan_summary(snap.scan_drift_metrics(drift_measures=measures))
    return make


def target_call(form, rows):
    snap = snapshot(rows, form, texts=False, numbers=False)
    return lambda: scan_summary(snap.scan_target_drift_metrics(thresholds={"psi": (0.0, 0.1)}))


def concept_call(form, rows):
    snap = snapshot(rows, form)
    return lambda: scan_summary(snap.scan_concept_drift_metrics(thresholds={"kl_divergence": (0.0, 0.1)}))


def issues_float_call(form, rows):
    import numpy as np
    import pandas as pd
    import ruko
    frames = []
    for seed in (0, 1):
        rng = np.random.default_rng(seed)
        frame = pd.DataFrame({f"x{i}": rng.normal(0.1 * seed, 1, rows) for i in range(4)})
        if form in ("Float64", "float64 read first"):
            for c in frame.columns:
                frame[c] = frame[c].where(rng.random(rows) >= 0.05)
        frames.append(frame.astype("Float64") if form in ("Float64", "Float64 full", "float64 read first",
                                                           "float64 read first full") else frame)
    continuous = list(frames[0].columns)
    if form.startswith("float64 read first"):
        return lambda: len(ruko.get_data_issues(*(f.astype("float64") for f in frames), continuous_features=continuous))
    return lambda: len(ruko.get_data_issues(*frames, continuous_features=continuous))


def issues_text_call(form, rows):
    import ruko
    frames = [table(rows, 0, 0, form, numbers=False), table(rows, 1, 1, form, numbers=False)]
    for f in frames:
        del f["y"]
    return lambda: len(ruko.get_data_issues(*frames, categorical_features=TEXT))


# name -> (call maker(form, rows), reference form, {messy form: bound})
CASES = {
    "issues Float64": (issues_float_call, "float64 read first",
                       {"Float64": 1.5, "float64 call alone": None, "Float64 full": ("float64 read first full", 1.5),
                        "float64 read first full": None}),
    "issues text": (issues_text_call, "plain", {"none": 1.5, "string": 1.5, "category": 1.5}),
    "drift text": (drift_call(["psi", "jensen_shannon"], numbers=False), "plain",
                   {"none": 1.5, "string": 2.0, "category": 1.5}),
    "drift text ks": (drift_call(["kolmogorov_smirnov"], numbers=False), "plain",
                      {"none": 1.5, "string": 2.0, "category": 1.5}),
    "drift table": (drift_call(["psi", "jensen_shannon"]), "plain",
                    {"none": 1.5, "string": 2.0, "category": 1.5, "nullable": ("float64 nan", 1.5), "float64 nan": None}),
    "drift few": (drift_call(["psi", "jensen_shannon"], numbers=False, few=True), "plain",
                  {"string full": 2.0, "category full": 1.5}),
    "target": (target_call, "plain target", {"string target": 2.0, "string full target": 2.0,
                                             "nullable": ("float64 nan", 1.5), "float64 nan": None}),
    "concept": (concept_call, "plain", {"none": 1.5, "string": 2.0, "category": 1.5,
                                        "nullable": ("float64 nan", 1.5), "float64 nan": None}),
}


QUICK_CASES = {"drift text", "drift text ks", "drift few", "target"}


def forms_of(case):
    _, reference, messy = CASES[case]
    return list(dict.fromkeys([reference, *messy]))


def call_of(case, form, rows):
    make, _, _ = CASES[case]
    if case == "issues Float64" and form == "float64 call alone":
        return make("float64", rows)
    return make(form, rows)


def run_case(spec):
    """In this fresh process: every form of the case (CASE:ROWS:INNER:MIN_SECONDS) in turn."""
    case, rows, inner, min_seconds = spec.rsplit(":", 3)
    os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="ruko-bench-"), "b.db"))
    sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))  # no usage reporting
    import logging
    import warnings
    logging.getLogger("ruko").setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    call_of(case, forms_of(case)[0], 300)()  # warm-up: imports, database
    timing.scan_forms_in_turn(lambda form: call_of(case, form, int(rows)), forms_of(case), int(inner), float(min_seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per case; each form's fastest is shown")
    parser.add_argument("--inner", type=int, default=3, help="runs of each form within a process")
    parser.add_argument("--min-seconds", type=float, default=2.0, help="seconds of runs of each form within a process")
    parser.add_argument("--one")
    args = parser.parse_args()
    if args.one:
        run_case(args.one)
        return
    chosen = args.cases.split(",")
    unknown = set(chosen) - set(CASES)
    if unknown:
        parser.error(f"unknown cases {sorted(unknown)}")
    print(f"load average: {timing.load_average()}")
    print(timing.CASE_COLUMNS)
    ratios = []
    for case in chosen:
        forms = forms_of(case)
        command = [sys.executable, os.path.abspath(__file__), "--one", f"{case}:{args.rows}:{args.inner}:{args.min_seconds}"]
        found = timing.best_of_fresh_forms(command, forms, args.repeat * (2 if case in QUICK_CASES else 1))
        for form, got in found.items():
            label = f"{case}: {form}"
            print(timing.case_row(label, *got) if isinstance(got, tuple) else f"{label:<40}  failed: {got}", flush=True)
        _, reference, messy = CASES[case]
        for form, bound in messy.items():
            if bound is None:
                continue
            against, bound = bound if isinstance(bound, tuple) else (reference, bound)
            top, bottom = found[form], found[against]
            if isinstance(top, tuple) and isinstance(bottom, tuple):
                ratios.append((f"{case}: {form} / {against}", top[0] / bottom[0], bound, top[2], bottom[2]))
        print(f"  load average: {timing.load_average()}", flush=True)
    print(f"\nratios against the plain form, {args.rows:,} rows; load average now: {timing.load_average()}")
    for label, value, bound, rss, reference_rss in ratios:
        verdict = "pass" if value <= bound else "ABOVE BOUND"
        print(f"  {label:<58}{value:6.2f}x  (bound {bound}x)  peak RSS growth {rss / 2**20:7.1f} / "
              f"{reference_rss / 2**20:7.1f} MiB  {verdict}")


if __name__ == "__main__":
    main()
