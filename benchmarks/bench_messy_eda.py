"""BiasEDAPipeline on continuous features: how its time grows with the rows.

Each case runs in a fresh process and prints its best wall time and the peak resident memory it
adds over the loaded data (process RSS):
- one float feature (an income, no two rows alike) and a 3-value text feature, a binary target,
  min_samples = rows / 50, at 15,000 and 60,000 rows: the ratio of the two times (near n log n:
  at most 6x for 4x the rows);
- 300,000 rows x 6 features (4 text features of 20 values, a float, an int of 100 values), the
  same target and min_samples rule: under a minute. Its tree grows long chains of nodes that each
  peel 2 rows off a continuous feature (every distinct value is a candidate in a node of fewer
  than 3 x min_samples rows): its nodes grow with the rows, so a node's work must follow its own
  rows, and a node makes its mask over all rows only when something reads it (the summary reads
  the valid segments' masks);
- the case where the work is least: 2,000 rows of the first table.
Every case prints a digest of its summary (segments, sizes, distances, p-values), so that two
builds can be compared for equal results.
"""
import hashlib
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from process_memory import measured  # noqa: E402
from timing import fresh_process_lines, load_average, run_case_or_main  # noqa: E402


def income_table(rows, seed=0):
    """An income (lognormal, every value distinct) and a group of 3 texts; the target leans on both."""
    rng = np.random.default_rng(seed)
    income = rng.lognormal(10.5, 0.6, rows)
    group = rng.choice(["north", "south", "west"], rows)
    p = 0.25 + 0.3 * (income > 45_000) + 0.1 * (group == "south")
    target = (rng.random(rows) < p).astype(int)
    return pd.DataFrame({"income": income, "group": group, "target": target}), ["group"]


def wide_table(rows, seed=1):
    """4 text features of 20 values, a float and an int of 100 values; the target leans on three."""
    rng = np.random.default_rng(seed)
    columns = {f"text{k}": rng.choice([f"v{i}" for i in range(20)], rows) for k in range(4)}
    columns["score"] = rng.normal(600, 80, rows)
    columns["age"] = rng.integers(18, 118, rows)
    p = 0.2 + 0.3 * (columns["score"] > 650) + 0.2 * (columns["text0"] == "v3") + 0.1 * (columns["age"] < 30)
    columns["target"] = (rng.random(rows) < p).astype(int)
    return pd.DataFrame(columns), [f"text{k}" for k in range(4)]


def run_pipeline(table, categorical):
    import ruko
    from ruko.pipelines import BiasEDAPipeline

    dataset = ruko.SimpleDatasetBuilder.dataset(table, label="target", cat_col=categorical)
    eda = BiasEDAPipeline(dataset, min_samples=len(table) // 50)
    eda.run()
    summary = eda.get_EDA_summary()
    digest = hashlib.sha256()
    for row in summary.itertuples(index=False):
        digest.update(repr((row.segment, int(row.sample_size), float(row.distance).hex(), float(row.pvalue).hex(),
                            np.flatnonzero(row.segment_mask).tobytes())).encode())
    return f"{len(summary)} segments, digest {digest.hexdigest()[:16]}"


CASES = {
    "income 15k": lambda: income_table(15_000),
    "income 60k": lambda: income_table(60_000),
    "300k x 6": lambda: wide_table(300_000),
    "income 2k": lambda: income_table(2_000),
}


def run_case(case):
    import logging

    import ruko.pipelines  # noqa: F401  (loaded before the measurement)

    logging.disable(logging.INFO)
    table, categorical = CASES[case]()
    repeat = 1 if case == "300k x 6" else 3
    detail, seconds, growth = measured(lambda: run_pipeline(table, categorical), repeat=repeat)
    print(f"RESULT\t{seconds:.4f}\t{growth}\t{detail}", flush=True)


def spawn(case):
    line = next(l for l in fresh_process_lines(__file__, case) if l.startswith("RESULT"))
    _, seconds, growth, detail = line.split("\t", 3)
    return float(seconds), int(growth), detail


def main():
    print(f"load average: {load_average()}")
    print(f"{'case':<14}{'seconds':>10}{'peak RSS MiB':>14}  summary")
    seconds = {}
    for case in CASES:
        seconds[case], growth, detail = spawn(case)
        print(f"{case:<14}{seconds[case]:>10.3f}{growth / 2**20:>14.1f}  {detail}", flush=True)
    print(f"income 60k / 15k = {seconds['income 60k'] / seconds['income 15k']:.2f}x (bound 6x)")
    print(f"300k x 6: {seconds['300k x 6']:.1f} s (bound 60 s)")
    print(f"load average: {load_average()}")


if __name__ == "__main__":
    run_case_or_main(run_case, main)
