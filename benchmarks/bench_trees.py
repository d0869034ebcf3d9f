"""Segment trees over in-memory tables: the native split search against scikit-learn's trees and
against a plain numpy/pandas transcription of the same search.

On 1,000,000 rows x 20 features (10 continuous float64 columns, 10 categorical columns with 2-50
categories), a binary label and a prediction, this prints side by side, each case in a fresh
process (time, and the peak resident memory the case adds over the loaded data):
- ruko: the table tree scored by accuracy (max_depth 5, min_samples 100, minimising, threshold
  0.0, so every node above depth 5 splits), construction and growth;
- scikit-learn's DecisionTreeClassifier(max_depth=5) (exact splits) and
  HistGradientBoostingClassifier(max_iter=1, max_depth=5, max_leaf_nodes=None) with the
  categorical columns declared, both fit to `prediction != label`;
- the split search of the root node alone, by the kernel and by a plain numpy transcription
  (one boolean mask and one mean per candidate), where the transcription is slowest;
- ruko and the exact tree on 10,000 rows, where the per-node work in Python weighs most and the
  reference is relatively fastest.
"""
import numpy as np
import pandas as pd
from process_memory import peak_rss_kib as peak_rss_kb, rss_kib_from_here as rss_kb
from timing import fresh_process_lines, run_case_or_main, timed

ROWS = 1_000_000
SMALL = 10_000
CASES = ["ruko", "sklearn exact tree", "sklearn histogram tree", "root search: ruko", "root search: numpy",
         f"ruko, {SMALL:,} rows", f"sklearn exact tree, {SMALL:,} rows"]


def make_data(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    columns = {f"f{k}": rng.normal(0, 1, rows) for k in range(10)}
    for k in range(10):
        count = 2 + (k * 48) // 9  # 2 .. 50 categories
        names = np.array([f"c{k}_{i}" for i in range(count)])
        columns[f"c{k}"] = pd.Categorical(names[rng.integers(0, count, rows)], categories=names)
    x = pd.DataFrame(columns)
    label = rng.integers(0, 2, rows)
    # Errors concentrate in a few regions, so the trees have something to find.
    risky = (x["f0"] > 0.8) | (x["c3"].cat.codes < 3) | ((x["f4"] < -1) & (x["c7"].cat.codes % 2 == 0))
    flip = rng.random(rows) < np.where(risky, 0.45, 0.1)
    prediction = np.where(flip, 1 - label, label)
    return x, pd.DataFrame({"label": label}), prediction


def ruko_tree_class():
    from ruko.algorithms.abstract_decision_tree import RukoBaseDecisionTree

    class AccuracyTree(RukoBaseDecisionTree):
        """A minimal metric tree: accuracy per node, declared as the engine's built-in side score."""

        def __init__(self, x, y, predictions, **kwargs):
            super().__init__(x, y, **kwargs)
            self.correct = (predictions == y.iloc[:, 0].to_numpy()).astype(np.float64)

        def _native_split_score(self):
            return ("accuracy", self.correct)

        def calculate_score(self, anode):
            rows = anode.x_int_mask
            return float(np.round(self.correct[rows].mean(), 2)) if len(rows) else None

        def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
            raise NotImplementedError("scored by the engine's kernel")

    return AccuracyTree


def numpy_root_search(x, correct, categorical, continuous, min_samples):
    """The split search of one node written as a user would in numpy/pandas: every candidate
    builds its boolean mask over the node's rows and takes two means."""
    best = None
    n = len(x)
    for f in x.columns:
        values = x[f].to_numpy()
        if f in categorical:
            candidates, op = np.unique(values[~pd.isna(values)]), np.equal
        else:
            step = max(min_samples / n, 0.01)
            fractions = [k * step for k in range(1, int(np.floor(1 / step)))]
            candidates, op = np.unique(np.quantile(values, fractions)), np.less_equal
        for v in candidates:
            left = op(values, v)
            nl = int(left.sum())
            if nl < 2 or n - nl < 2:
                continue
            score = min(np.round(correct[left].mean(), 2), np.round(correct[~left].mean(), 2))
            if best is None or score < best[2]:
                best = (f, v, score)
    return best


def run_case(case):
    small = case.endswith(" rows")
    if small:
        case = case.split(",")[0]
    x, y, prediction = make_data(SMALL if small else ROWS)
    x_codes = x.copy()
    categorical = [c for c in x.columns if c.startswith("c")]
    for c in categorical:
        x_codes[c] = x[c].cat.codes
    errors = (prediction != y["label"].to_numpy()).astype(int)
    # Libraries load before the baseline: only what the case itself allocates counts.
    tree_class = ruko_tree_class()
    from ruko.algorithms.abstract_decision_tree import TreeNode
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.tree import DecisionTreeClassifier

    # Each case hands out what it grew, so that freeing it is not timed.
    def grow():
        if case == "ruko":
            tree = tree_class(x, y, prediction, categorical=categorical,
                              continuous=[c for c in x.columns if c.startswith("f")],
                              max_depth=5, min_samples=100, maximize=False, threshold=0.0)
            tree.build_decision_tree()
            return f"{len(tree.nodes)} nodes", tree
        if case == "sklearn exact tree":
            model = DecisionTreeClassifier(max_depth=5).fit(x_codes, errors)
            return f"{model.tree_.node_count} nodes", model
        if case == "sklearn histogram tree":
            mask = [c in categorical for c in x.columns]
            model = HistGradientBoostingClassifier(max_iter=1, max_depth=5, max_leaf_nodes=None,
                                                   categorical_features=mask, early_stopping=False).fit(x_codes, errors)
            return "1 tree", model
        if case == "root search: ruko":
            tree = tree_class(x, y, prediction, categorical=categorical,
                              continuous=[c for c in x.columns if c.startswith("f")], min_samples=100,
                              maximize=False, threshold=0.0)
            split = tree.find_best_split(TreeNode(np.ones(len(x), dtype=bool)))
            return f"{split[0]} at {split[1]}", tree
        correct = (prediction == y["label"].to_numpy()).astype(np.float64)
        split = numpy_root_search(x, correct, set(categorical), None, 100)
        return f"{split[0]} at {split[1]}", correct

    baseline = rss_kb()
    (detail, _grown), elapsed = timed(grow)
    added_mb = (peak_rss_kb() - baseline) / 1024
    input_mb = (x.memory_usage(deep=True).sum() + y.memory_usage(deep=True).sum() + prediction.nbytes) / 2**20
    print(f"{elapsed:.3f}\t{added_mb:.1f}\t{input_mb:.1f}\t{detail}")




def main():
    print(f"Segment trees, {ROWS:,} rows x 20 features (each case in a fresh process)")
    print(f"{'case':<34}{'seconds':>10}{'added MB':>10}  result")
    rows, frames_mb = {}, None
    for case in CASES:
        seconds, added, input_mb, detail = fresh_process_lines(__file__, case)[-1].split("\t")
        frames_mb = frames_mb or float(input_mb)
        rows[case] = float(seconds)
        print(f"{case:<34}{float(seconds):>10.3f}{float(added):>10.1f}  {detail}")
    print(f"input frames: {frames_mb:.1f} MB ({ROWS:,} rows)")
    print(f"ruko vs exact tree: {rows['sklearn exact tree'] / rows['ruko']:.1f}x faster; "
          f"vs histogram tree: {rows['ruko'] / rows['sklearn histogram tree']:.2f}x its time; "
          f"root search vs numpy transcription: {rows['root search: numpy'] / rows['root search: ruko']:.1f}x faster; "
          f"{SMALL:,} rows: ruko {rows[CASES[-2]] / rows[CASES[-1]]:.2f}x the exact tree's time")


if __name__ == "__main__":
    run_case_or_main(run_case, main)
