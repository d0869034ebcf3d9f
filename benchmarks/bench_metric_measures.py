"""The metric root-cause tree with individual_fairness against demographic_parity (target: at
most 2x demographic_parity's time), both as the bias-metric root-cause scan grows them: the gap
between the privileged and the unprivileged rows (use_metric_diff), minimum segment 2 % of the rows.

Data: the bundled census sample (base table, text columns as integer codes, sex protected, a
logistic regression's predictions), or with a row count, ROWS synthetic rows x 20 features (15
continuous, 5 categorical). Each case runs in a fresh process; prints wall seconds, CPU seconds,
peak RSS growth (native allocations included) and the load average.

    python benchmarks/bench_metric_measures.py [sample|rows ...]   (default: sample)

individual_fairness is scored by the split search (a neighbour search over the rows of every
candidate side and group, as the metric's definition asks), so its cost grows with rows x
candidates x log(rows) where demographic_parity's is a count per row: the synthetic sizes beyond
some ten thousand rows (20 features) take hours there, and the case prints how many sides went to
the metric's own neighbour search (equal distances whose order the rounding does not settle).
"""
import sys

import numpy as np
import pandas as pd

import timing

METRICS = ["demographic_parity", "individual_fairness"]


def sample_tables():
    from sklearn.linear_model import LogisticRegression
    from bench_rca_sample_scans import FEATURES, tables
    old, _ = tables()
    x = old[FEATURES + ["sex"]]
    pred = LogisticRegression(max_iter=1000).fit(old[FEATURES], old["income"]).predict(old[FEATURES])
    return x, old[["income"]], pred, old["sex"].to_numpy(), ["workclass", "sex"]


def synthetic_tables(rows):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({f"f{k}": rng.normal(0, 1, rows) for k in range(15)})
    for k in range(5):
        x[f"k{k}"] = rng.integers(0, 6, rows)
    protected = rng.integers(0, 2, rows)
    pred = ((x.f0 + 0.5 * protected + rng.normal(0, 1, rows)) > 0.3).astype(int).to_numpy()
    y = pd.DataFrame({"y": (x.f0 + rng.normal(0, 1, rows) > 0.3).astype(int)})
    return x, y, pred, protected, [f"k{k}" for k in range(5)]


def run_case(case):
    metric_name, size = case.split(":")
    x, y, pred, protected, categorical = sample_tables() if size == "sample" else synthetic_tables(int(size))
    from ruko import metrics
    from ruko.algorithms import RukoMetricDecisionTreePandas

    searches = []
    if metric_name == "individual_fairness":
        import sklearn.neighbors
        kneighbors = sklearn.neighbors.NearestNeighbors.kneighbors
        sklearn.neighbors.NearestNeighbors.kneighbors = lambda self, *a, **k: searches.append(1) or kneighbors(
            self, *a, **k)

    def grow():
        tree = RukoMetricDecisionTreePandas(x, y, metric=getattr(metrics, metric_name), predictions=pred,
                                            protected=protected, categorical=categorical,
                                            continuous=[c for c in x.columns if c not in categorical],
                                            use_metric_diff=True, threshold=0.1, min_samples=int(len(x) * 0.02),
                                            max_depth=5, privileged=[1], unprivileged=[0],
                                            positive_outcome_label=1, negative_outcome_label=0)
        tree.build_decision_tree()
        resolved = f", {len(searches)} sides by the metric's search" if searches else ""
        searches.clear()
        return f"{len(tree.nodes)} nodes{resolved}"

    timing.print_measured_case(grow, repeat=3 if size == "sample" else 1)


def main(sizes):
    print(f"load average: {timing.load_average()}")
    for size in sizes:
        print(f"\nmetric tree (gap between the groups), {size} rows")
        print(timing.CASE_COLUMNS)
        times = {}
        for metric in METRICS:
            seconds, cpu, growth, detail = timing.measured_case(__file__, f"{metric}:{size}")
            times[metric] = seconds
            print(timing.case_row(metric, seconds, cpu, growth, detail))
        ratio = times["individual_fairness"] / times["demographic_parity"]
        print(f"individual_fairness: {ratio:.1f}x demographic_parity (target <= 2x)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and ":" in sys.argv[1]:
        run_case(sys.argv[1])
    else:
        main(sys.argv[1:] or ["sample"])
