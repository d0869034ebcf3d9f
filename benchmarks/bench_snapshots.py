"""Creating a snapshot against building its dataset.

A snapshot stores the summary histogram of every column of its dataset. On 1,000,000 rows x 20
columns (10 floats with missing values, 5 integer codes, 4 texts, a binary target) this prints the
time and peak RSS growth of SimpleDatasetBuilder.dataset(...) and of project.snapshots.create(...)
on the dataset just built (target: the snapshot takes at most the time of building), then the
snapshot of the first 10 columns only (linear in columns: about half the time), and a small
table (2,000 rows), where fixed costs weigh most. Each table is new data, so no stored summary
answers for it.

A wide table (1,000 rows x 10,000 columns: floats with missing values, integer codes, large
integers, texts, booleans) is snapshotted with data profiles on (target: at most 5 s), where the
per-column costs of the summary histograms and profiles weigh most.

    python benchmarks/bench_snapshots.py [--rows N] [--wide-only]
"""
import argparse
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

import ruko  # noqa: E402
from process_memory import measured_trimmed  # noqa: E402
from timing import load_average  # noqa: E402

MIB = 1 << 20
logging.getLogger("ruko").setLevel(logging.WARNING)


def table(rows, seed, columns=20):
    rng = np.random.default_rng(seed)
    cities = np.array(["Oslo", "Lima", "Rome", "Paris", "Berlin", "Tokyo"], dtype=object)
    data = {}
    for k in range(10):
        values = rng.normal(50, 10, rows).round(3)
        values[rng.random(rows) < 0.02] = np.nan
        data[f"f{k}"] = values
    for k in range(5):
        data[f"i{k}"] = rng.integers(0, 12, rows)
    for k in range(4):
        data[f"c{k}"] = cities[rng.integers(0, len(cities), rows)]
    data["y"] = rng.integers(0, 2, rows)
    frame = pd.DataFrame(data)
    return frame[list(frame.columns[:columns - 1]) + ["y"]]


def wide_table(seed, rows=1_000, columns=10_000):
    rng = np.random.default_rng(seed)
    cities = np.array(["Oslo", "Lima", "Rome"], dtype=object)
    data = {}
    for k in range(columns - 1):
        kind = k % 5
        if kind == 0:
            values = rng.normal(50, 10, rows)
            values[rng.random(rows) < 0.05] = np.nan
            data[f"f{k}"] = values
        elif kind == 1:
            data[f"i{k}"] = rng.integers(0, 12, rows)
        elif kind == 2:
            data[f"c{k}"] = cities[rng.integers(0, len(cities), rows)]
        elif kind == 3:
            data[f"g{k}"] = rng.integers(0, 10**6, rows)
        else:
            data[f"b{k}"] = rng.random(rows) < 0.3
    data["y"] = rng.integers(0, 2, rows)
    return pd.DataFrame(data)


def wide_case():
    """(snapshot seconds, snapshot RSS) of the wide table with data profiles: best of two, new data each."""
    project = ruko.projects.open("bench-wide")
    datasets = [build(wide_table(seed)) for seed in range(2)]

    def snapshot():
        return project.snapshots.create(name=f"w{next(counter)}", dataset=datasets.pop(), comparison_dataset=None,
                                        model=None, generate_data_profiles=True)

    _, seconds, memory = measured_trimmed(snapshot, repeat=2)
    return seconds, memory


def build(frame):
    categorical = [c for c in frame.columns if c[0] in "ic"]
    return ruko.SimpleDatasetBuilder.dataset(frame, label="y", cat_col=categorical, name="bench")


counter = iter(range(10**6))


def case(rows, columns=20):
    """(build seconds, build RSS, snapshot seconds, snapshot RSS): best of two runs, new data each."""
    project = ruko.projects.open("bench")
    frames = [table(rows, seed, columns) for seed in range(2)]

    def make():
        return build(frames.pop())

    datasets = []
    dataset, t_build, m_build = measured_trimmed(lambda: datasets.append(make()) or datasets[-1], repeat=2)
    built = iter(datasets)

    def snapshot():
        return project.snapshots.create(name=f"s{next(counter)}", dataset=next(built), comparison_dataset=None,
                                        model=None)

    _, t_snap, m_snap = measured_trimmed(snapshot, repeat=2)
    return t_build, m_build, t_snap, m_snap


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--wide-only", action="store_true")
    args = parser.parse_args()
    print(f"load average before: {load_average()}")
    seconds, memory = wide_case()
    print(f"1,000 x 10,000 with data profiles: snapshot {seconds:.3f} s (target: at most 5), {memory / MIB:.1f} MiB")
    if args.wide_only:
        print(f"load average after: {load_average()}")
        return
    print(f"{'case':<36}{'build s':>9}{'snapshot s':>12}{'ratio':>8}{'build MiB':>11}{'snap MiB':>10}")
    results = {}
    for label, rows, columns in ((f"{args.rows:,} x 20", args.rows, 20), (f"{args.rows:,} x 10", args.rows, 10),
                                 ("2,000 x 20", 2_000, 20)):
        t_build, m_build, t_snap, m_snap = results[label] = case(rows, columns)
        print(f"{label:<36}{t_build:>9.3f}{t_snap:>12.3f}{t_snap / t_build:>8.2f}{m_build / MIB:>11.1f}{m_snap / MIB:>10.1f}")
    full, half = results[f"{args.rows:,} x 20"], results[f"{args.rows:,} x 10"]
    print(f"snapshot / build at {args.rows:,} x 20: {full[2] / full[0]:.2f} (target: at most 1)")
    print(f"snapshot time 20 columns / 10 columns: {full[2] / half[2]:.2f} (linear in columns: about 2)")
    print(f"load average after: {load_average()}")


if __name__ == "__main__":
    main()
