"""Messy column forms against their plain form: the condition evaluator and both dataset builders.

The same values in their plain form (float64 with NaN, int64, object texts with None, bool) and in
the forms real tables arrive in (pandas "string" with pd.NA, `convert_dtypes()`'s "Int64",
"Float64", "boolean"), side by side. Cases:
- condition: evaluate_condition(table, 't == "v1" or t in ["v2", "v3", "v7"]') on one text column
  of 20 values: as object texts without gaps (the fastest plain form), with 5 % None, as "string"
  without gaps and with 5 % pd.NA, and as a category with NaN;
- simple builder, bias builder: SimpleDatasetBuilder.dataset / BiasDatasetBuilder.dataset of a
  13-column table (4 texts of 20 values, 3 floats, 3 integers of 100 values, a boolean, a 0/1
  protected column, a 0/1 target): plain with 5 % gaps, plain without gaps (the fastest), and
  each after convert_dtypes().
Each (case, form) runs in its own fresh process, --repeat times: the process builds the table,
hands freed memory back to the system, measures the first call's peak growth of the process RSS
(native allocations included), then times the call until it has run --inner times and for a
second in all; each form shows its best time and its smallest growth over the processes.
Targets: each messy form within 1.5x of its reference in time, the builders also in memory.

    python benchmarks/bench_messy_build.py [--cases condition,simple builder] [--rows N] [--repeat 3] [--inner 3]
    python benchmarks/bench_messy_build.py --one CASE:FORM:ROWS:INNER   (one form of a case, this process)
"""
import argparse
import ctypes
import gc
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

from process_memory import measured  # noqa: E402
from timing import best_in_turn, load_average  # noqa: E402

logging.getLogger("ruko").setLevel(logging.ERROR)
MIB = 1 << 20
CONDITION = 't == "v1" or t in ["v2", "v3", "v7"]'
CONDITION_FORMS = ["object", "object None", "string", "string NA", "category NaN"]
BUILDER_FORMS = ["plain no gaps", "plain", "convert_dtypes no gaps", "convert_dtypes"]
# case -> (default rows, forms, (form, reference) pairs whose ratios are held to the targets)
CASES = {
    "condition": ([1_000_000, 3_000_000], CONDITION_FORMS,
                  [("string", "object"), ("string NA", "object"), ("string NA", "object None")]),
    "simple builder": ([1_000_000], BUILDER_FORMS,
                       [("convert_dtypes", "plain"), ("convert_dtypes", "plain no gaps"),
                        ("convert_dtypes no gaps", "plain no gaps")]),
    "bias builder": ([1_000_000], BUILDER_FORMS,
                     [("convert_dtypes", "plain"), ("convert_dtypes", "plain no gaps"),
                      ("convert_dtypes no gaps", "plain no gaps")]),
}
WORDS = np.array([f"v{i}" for i in range(20)], dtype=object)


def text_column(rng, rows, gaps):
    values = WORDS[rng.integers(0, len(WORDS), rows)]
    if gaps:
        values[rng.random(rows) < 0.05] = None
    return values


def condition_table(form, rows):
    values = text_column(np.random.default_rng(0), rows, gaps=form != "object" and form != "string")
    column = {"object": values, "object None": values, "string": pd.array(values, dtype="string"),
              "string NA": pd.array(values, dtype="string"), "category NaN": pd.Categorical(values)}[form]
    return pd.DataFrame({"t": column})


def builder_table(form, rows):
    rng = np.random.default_rng(0)
    gaps = not form.endswith("no gaps")
    data = {f"t{k}": text_column(rng, rows, gaps) for k in range(4)}
    for k in range(3):
        values = rng.normal(50, 10, rows)
        if gaps:
            values[rng.random(rows) < 0.05] = np.nan
        data[f"f{k}"] = values
    for k in range(3):
        data[f"i{k}"] = rng.integers(0, 100, rows)
    data["b"] = rng.random(rows) < 0.5
    data["p"] = rng.integers(0, 2, rows)
    data["y"] = rng.integers(0, 2, rows)
    table = pd.DataFrame(data)
    return table.convert_dtypes() if form.startswith("convert_dtypes") else table


def call_of(case, form, rows):
    """The call that `case` times on the table of `form`, returning a short detail of its result."""
    import ruko
    if case == "condition":
        from ruko.datasets.pandas.conditions import evaluate_condition
        table = condition_table(form, rows)
        return lambda: f"{int(evaluate_condition(table, CONDITION).sum())} rows"
    table = builder_table(form, rows)
    if case == "simple builder":
        def build():
            return ruko.SimpleDatasetBuilder.dataset(table, label="y", register_creation=False)
    else:
        from ruko.biasparams import BiasParams
        params = BiasParams(protected="p", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                            negative_outcome_label=0)

        def build():
            return ruko.BiasDatasetBuilder.dataset(table, label="y", bias_params=params, register_creation=False)
    return lambda: f"{build().number_of_samples} rows"


def trim():
    """Hands freed memory back to the system, so that a call's peak growth counts its own pages."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def run_one(case, form, rows, inner):
    """In this process: the first call's peak RSS growth, then the best of the calls in turn."""
    call = call_of(case, form, rows)
    trim()
    _, _, growth = measured(call)
    seconds, cpu, detail = best_in_turn({form: call}, inner)[form]
    print(f"{seconds:.4f} {cpu:.4f} {growth} {detail}")


def fresh(case, form, rows, inner):
    """(seconds, CPU seconds, peak RSS growth, detail) of one fresh process, or the error text."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", f"{case}:{form}:{rows}:{inner}"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return (out.stderr.strip().splitlines() or ["failed"])[-1]
    seconds, cpu, growth, detail = out.stdout.strip().splitlines()[-1].split(" ", 3)
    return float(seconds), float(cpu), int(growth), detail


def measure(case, rows, repeat, inner):
    """Each form's best time and smallest growth over `repeat` fresh processes, the forms in turn."""
    forms = CASES[case][1]
    found = {}
    for _ in range(repeat):
        for form in forms:
            got = fresh(case, form, rows, inner)
            if not isinstance(got, tuple) or form not in found or not isinstance(found[form], tuple):
                found.setdefault(form, got)
                continue
            best = found[form]
            found[form] = (min(best[0], got[0]), best[1] if best[0] <= got[0] else got[1], min(best[2], got[2]),
                           best[3])
    return found


def row(label, seconds, cpu, growth, detail):
    """A row under COLUMNS: milliseconds, as the condition's calls take a few of them."""
    return f"{label:<44}{seconds * 1e3:>10.1f}{cpu * 1e3:>10.1f}{growth / MIB:>14.1f} MiB  {detail}"


COLUMNS = f"{'case':<44}{'ms':>10}{'CPU ms':>10}{'peak RSS growth':>18}  detail"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--rows", help="rows of every case (default: each case's own)")
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per form")
    parser.add_argument("--inner", type=int, default=3, help="timed calls per process (and a second in all)")
    parser.add_argument("--one")
    args = parser.parse_args(argv)
    if args.one:
        case, form, rows, inner = args.one.split(":")
        run_one(case, form, int(rows), int(inner))
        return
    chosen = args.cases.split(",")
    unknown = set(chosen) - set(CASES)
    if unknown:
        parser.error(f"unknown cases {sorted(unknown)}")
    print(f"pandas {pd.__version__}, numpy {np.__version__}; load average: {load_average()}")
    print(COLUMNS)
    ratios = []
    for case in (c for c in CASES if c in chosen):
        default_rows, forms, pairs = CASES[case]
        for rows in ([int(r) for r in args.rows.split(",")] if args.rows else default_rows):
            found = measure(case, rows, args.repeat, args.inner)
            for form in forms:
                label = f"{case} {rows // 1000}k {form}"
                got = found[form]
                print(row(label, *got) if isinstance(got, tuple) else f"{label:<40}  failed: {got}", flush=True)
            for form, reference in pairs:
                top, bottom = found[form], found[reference]
                if isinstance(top, tuple) and isinstance(bottom, tuple):
                    memory = top[2] / bottom[2] if case != "condition" and bottom[2] else None
                    ratios.append((f"{case} {rows // 1000}k {form} / {reference}", top[0] / bottom[0], memory))
    print(f"\nratios (target <= 1.5x in time, and for the builders in peak RSS growth); load average now: {load_average()}")
    for label, seconds, memory in ratios:
        above = seconds > 1.5 or (memory is not None and memory > 1.5)
        shown = f"{seconds:6.2f}x time" + (f"{memory:6.2f}x memory" if memory is not None else "")
        print(f"  {label:<62}{shown}{'  ABOVE TARGET' if above else ''}")


if __name__ == "__main__":
    main()
