"""The exploratory summary alone (`get_demographic_summary`, with consolidation) on the grown trees
of bench_messy_eda.py's tables, each in a fresh process: its best wall time of 3 (numpy's generator
seeded again before each, so that each run draws the same permutation tests), the peak resident
memory it adds over the grown tree (process RSS), the tree's segments and the rows the summary keeps.
- the wide table (4 text features of 20 values, a float, an int of 100 values) at 50,000 and
  100,000 rows: thousands of segments nested in long chains of nodes, tens of thousands of pairs
  of them within each other;
- the income table at 2,000 rows: the case where the work is least (a few segments).
A case named on the command line ("wide N" or "income N" for other sizes) runs in this process.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from bench_messy_eda import income_table, wide_table  # noqa: E402
from process_memory import measured  # noqa: E402
from timing import fresh_process_lines, load_average, run_case_or_main  # noqa: E402

CASES = ["wide 50000", "wide 100000", "income 2000"]


def run_case(case):
    import logging

    import numpy as np

    from ruko.eda_decisiontree import RukoEDADecisionTree
    from ruko.pipelines.eda_pipeline import hellinger_distance

    logging.disable(logging.INFO)
    kind, rows = case.split()
    table, categorical = (wide_table if kind == "wide" else income_table)(int(rows))
    x = table.drop(columns="target")
    continuous = [c for c in x.columns if c not in categorical]
    np.random.seed(0)
    tree = RukoEDADecisionTree(x=x, y=table["target"], categorical=categorical, continuous=continuous,
                               min_samples=int(rows) // 50, threshold=0.05, distance_metric=hellinger_distance)
    segments = len(tree.get_segments(False))

    def summary():
        np.random.seed(1)
        return len(tree.get_demographic_summary(True))

    kept, seconds, growth = measured(summary, repeat=3)
    print(f"RESULT\t{seconds:.4f}\t{growth}\t{segments} segments, {kept} kept", flush=True)


def main():
    print(f"load average: {load_average()}")
    print(f"{'case':<14}{'seconds':>10}{'peak RSS MiB':>14}  summary")
    for case in CASES:
        line = next(l for l in fresh_process_lines(__file__, case) if l.startswith("RESULT"))
        _, seconds, growth, detail = line.split("\t", 3)
        print(f"{case:<14}{float(seconds):>10.3f}{int(growth) / 2**20:>14.1f}  {detail}", flush=True)
    print(f"load average: {load_average()}")


if __name__ == "__main__":
    run_case_or_main(run_case, main)
