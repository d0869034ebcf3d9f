"""The concept-drift tree with each built-in concept measure: earth_mover_distance and
jensen_shannon_distance against kl_divergence (target: at most 2x kl_divergence's time).

Two tables of ROWS rows x 20 features (bench_root_cause_trees.make_tables: 10 continuous, 10
categorical, a planted segment), RukoConceptDriftDecisionTree on the continuous score feature,
max_depth 5, min_samples 2 % of the rows, find_most_granular true. Two targets: the binary
`target` column and, where the earth mover's distance does most work against the others (it
sorts each class's shares), the continuous `f9` binned into 10 classes. Each case runs in a
fresh process; prints wall seconds, CPU seconds and the peak RSS growth over the loaded tables
(native allocations included), with the load average.

    python benchmarks/bench_concept_measures.py [rows ...]   (default 1,000,000 and 20,000)
"""
import sys

import timing
from bench_root_cause_trees import DEPTH, make_tables

MEASURES = ["kl_divergence", "earth_mover_distance", "jensen_shannon_distance"]
TARGETS = ["target", "f9"]


def run_case(case):
    measure, target, rows = case.split(":")
    rows = int(rows)
    x, y = make_tables(rows)
    categorical = [c for c in x.columns if c.startswith("c")]
    continuous = [c for c in x.columns if c.startswith("f")] + ["score"]
    from ruko import drift_measures
    from ruko.algorithms import RukoConceptDriftDecisionTree

    def grow():
        tree = RukoConceptDriftDecisionTree(x, y, "score", target, measure=getattr(drift_measures, measure),
                                            categorical=categorical, continuous=continuous, max_depth=DEPTH,
                                            min_samples=int(rows * 0.02), find_most_granular=True)
        tree.build_decision_tree()
        return f"{len(tree.nodes)} nodes, root split {tree.nodes[1].segment_name if len(tree.nodes) > 1 else None}"

    timing.print_measured_case(grow, repeat=1 if rows > 100_000 else 3)


def main(sizes):
    print(f"load average: {timing.load_average()}")
    for rows in sizes:
        for target in TARGETS:
            print(f"\nconcept-drift tree, 2 x {rows:,} rows x 20 features, target {target}")
            print(timing.CASE_COLUMNS)
            times = {}
            for measure in MEASURES:
                seconds, cpu, growth, detail = timing.measured_case(__file__, f"{measure}:{target}:{rows}")
                times[measure] = seconds
                print(timing.case_row(measure, seconds, cpu, growth, detail))
            for measure in MEASURES[1:]:
                print(f"{measure}: {times[measure] / times['kl_divergence']:.2f}x kl_divergence (target <= 2x)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and ":" in sys.argv[1]:
        run_case(sys.argv[1])
    else:
        main([int(a) for a in sys.argv[1:]] or [1_000_000, 20_000])
