"""Every segment tree on the same table against scikit-learn's trees.

On 1,000,000 rows x 20 features (10 continuous float64 columns, 10 categorical columns with 2-50
categories; c0, with 2 categories, is the protected attribute), a binary label and a prediction,
each case in a fresh process, depth 5, this prints the time and the peak resident memory the case
adds over the loaded data:
- the table-engine accuracy tree and a minimal accuracy tree of the dataset engine over a
  SimplePandasDataset (min_samples 100, minimising with threshold 0.0: every node splits);
- the proxy, correlation and skew issue trees (min_samples 1,000; thresholds 0.5, 0.2, 0.2: a node
  whose score passes its threshold is an issue and a leaf);
- the skew root-cause tree and the exploratory tree (min_samples 10,000);
- scikit-learn's DecisionTreeClassifier(max_depth=5) (exact splits) and
  HistGradientBoostingClassifier(max_iter=1, max_depth=5, max_leaf_nodes=None) with the
  categorical columns declared, both fit to `prediction != label`.
Then the same trees and the exact tree on 10,000 rows (min_samples 100 for every tree), where
the per-node work outside the kernels weighs most and the exact tree is relatively fastest.

Targets: every tree at least 10x faster than the exact tree and no slower than the histogram tree
at 1,000,000 rows; at least 2x the exact tree at 10,000 rows; peak memory added at most 3x the
input frames.
"""
import subprocess
import sys
import time

import numpy as np
import pandas as pd
from process_memory import peak_rss_kib as peak_rss_kb, rss_kib_from_here as rss_kb

ROWS = 1_000_000
SMALL = 10_000
TREES = ["table accuracy tree", "dataset accuracy tree", "proxy issue tree", "correlation issue tree",
         "skew issue tree", "skew root-cause tree", "exploratory tree"]
SKLEARN = ["sklearn exact tree", "sklearn histogram tree"]


def make_data(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    columns = {f"f{k}": rng.normal(0, 1, rows) for k in range(10)}
    for k in range(10):
        count = 2 + (k * 48) // 9  # 2 .. 50 categories
        names = np.array([f"c{k}_{i}" for i in range(count)])
        columns[f"c{k}"] = pd.Categorical(names[rng.integers(0, count, rows)], categories=names)
    x = pd.DataFrame(columns)
    protected = (x["c0"].cat.codes == 1).to_numpy()
    x["f0"] += 0.5 * protected  # something for the proxy tree to find
    label = (rng.random(rows) < np.where((x["f1"] > 0.8) | ((x["c3"].cat.codes < 2) & protected), 0.7, 0.3))
    label = label.astype(int)
    risky = (x["f0"] > 0.8) | (x["c3"].cat.codes < 3) | ((x["f4"] < -1) & (x["c7"].cat.codes % 2 == 0))
    flip = rng.random(rows) < np.where(risky, 0.45, 0.1)
    prediction = np.where(flip, 1 - label, label)
    return x, label, prediction


def kinds(x):
    return [c for c in x.columns if c.startswith("c")], [c for c in x.columns if c.startswith("f")]


def table_accuracy_tree():
    from ruko.algorithms.abstract_decision_tree import RukoBaseDecisionTree

    class AccuracyTree(RukoBaseDecisionTree):
        """A minimal metric tree: accuracy (rounded as the metric rounds) declared as the built-in score."""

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


def dataset_accuracy_tree():
    from ruko.algorithms.abstract_dataset_decision_tree import RukoBaseDecisionTree

    class DatasetAccuracyTree(RukoBaseDecisionTree):
        """The same over a dataset: condition texts evaluated by the dataset."""

        def __init__(self, data, correct, **kwargs):
            super().__init__(data, **kwargs)
            self.correct = correct

        def _native_split_score(self):
            return ("accuracy", self.correct)

        def calculate_score(self, anode):
            if not anode.x_mask:
                return float(np.round(self.correct.mean(), 2))
            rows = self.x.get_eval(self.dataset_segment, anode.x_mask).to_numpy()
            return float(np.round(self.correct[rows].mean(), 2)) if rows.any() else None

        def score_split(self, anode, split_value, split_feature, split_symbol):
            raise NotImplementedError("scored by the engine's kernel")

    return DatasetAccuracyTree


# min_samples per kind of tree at each size.
MIN_SAMPLES = {ROWS: {"engine": 100, "issue": 1000, "root-cause": 10_000},
               SMALL: {"engine": 100, "issue": 100, "root-cause": 100}}


def count_nodes(tree):
    """The nodes of a tree whose nodes hold their children (the segment masks are not made)."""
    count, stack = 0, [tree]
    while stack:
        node = stack.pop()
        count += 1
        stack.extend(node.children)
    return count


def prepare(case, x, label, prediction):
    """The inputs of one case, built before measuring: returns the call that grows the tree and
    describes it. Everything the call needs beyond its inputs (modules, classes) is loaded here too."""
    categorical, continuous = kinds(x)
    least = MIN_SAMPLES[len(x)]
    if case == "table accuracy tree":
        tree_class, y = table_accuracy_tree(), pd.DataFrame({"label": label})

        def run():
            tree = tree_class(x, y, prediction, categorical=categorical, continuous=continuous, max_depth=5,
                              min_samples=least["engine"], maximize=False, threshold=0.0)
            tree.build_decision_tree()
            return f"{len(tree.nodes)} nodes"
        return run
    if case == "dataset accuracy tree":
        from ruko.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

        n = len(x)
        a, b = n // 2, 3 * n // 4
        y, pred = pd.Series(label, name="label"), pd.Series(prediction, name="prediction")
        data = SimplePandasDataset(x_train=x.iloc[:a], x_valid=x.iloc[a:b], x_test=x.iloc[b:], y_train=y.iloc[:a],
                                   y_valid=y.iloc[a:b], y_test=y.iloc[b:], prediction_train=pred.iloc[:a],
                                   prediction_valid=pred.iloc[a:b], prediction_test=pred.iloc[b:],
                                   prediction_name="prediction", feature_names=list(x.columns),
                                   categorical_features=categorical, continuous_features=continuous,
                                   target_name="label")
        tree_class, correct = dataset_accuracy_tree(), (prediction == label).astype(np.float64)

        def run():
            tree = tree_class(data, correct, max_depth=5, min_samples=least["engine"], maximize=False, threshold=0.0)
            tree.build_decision_tree()
            return f"{len(tree.nodes)} nodes"
        return run
    if case.endswith("issue tree"):
        from ruko.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree

        groups = dict(privileged="c0_1", unprivileged="c0_0", positive_class=(1,), negative_class=0)
        common = dict(min_samples=least["issue"], max_depth=5, categorical=categorical, continuous=continuous,
                      protected="c0")
        protected = x["c0"].cat.codes.to_numpy()

        def run():
            if case.startswith("proxy"):
                tree = ProxyIssueDecisionTree(x=x, y=protected, score_feature="f0", threshold=0.5, **common)
            elif case.startswith("correlation"):
                tree = CorrelationIssueDecisionTree(x=x, y=label, score_feature="f1", threshold=0.2, **common, **groups)
            else:
                tree = SkewIssueDecisionTree(x=x, y=label, threshold=0.2, **common, **groups)
            return f"{count_nodes(tree)} nodes"
        return run
    if case == "skew root-cause tree":
        from ruko.algorithms.bias_decision_trees import RukoSkewDecisionTree
        from ruko.biasparams import BiasParams

        frame = x.assign(target=label)
        params = BiasParams("c0", "c0_1", "c0_0", 1, 0)

        def run():
            tree = RukoSkewDecisionTree(frame, frame[["target"]], "f9", params, categorical=categorical,
                                        continuous=continuous, min_samples=least["root-cause"], max_depth=5,
                                        threshold=0.5, split_on_features=list(x.columns))
            tree.build_decision_tree()
            return f"{len(tree.nodes)} nodes"
        return run
    if case == "exploratory tree":
        from ruko.eda_decisiontree import RukoEDADecisionTree

        target = pd.Series(label)

        def run():
            tree = RukoEDADecisionTree(x, target, categorical=categorical, continuous=continuous,
                                       min_samples=least["root-cause"], max_depth=5)
            return f"{count_nodes(tree)} nodes"
        return run
    # The references take the categories as codes, converted before measuring as ours are given frames.
    x_codes = x.copy()
    for c in categorical:
        x_codes[c] = x[c].cat.codes
    errors = (prediction != label).astype(int)
    if case == "sklearn exact tree":
        from sklearn.tree import DecisionTreeClassifier

        def run():
            return f"{DecisionTreeClassifier(max_depth=5).fit(x_codes, errors).tree_.node_count} nodes"
        return run
    from sklearn.ensemble import HistGradientBoostingClassifier

    def run():
        HistGradientBoostingClassifier(max_iter=1, max_depth=5, max_leaf_nodes=None, early_stopping=False,
                                       categorical_features=[c in categorical for c in x.columns]).fit(x_codes, errors)
        return "1 tree"
    return run


def run_case(case, rows):
    x, label, prediction = make_data(rows)
    # Libraries load and inputs are built before the baseline: only what the tree call itself
    # allocates counts.
    import ruko.algorithms.abstract_dataset_decision_tree  # noqa: F401
    import ruko.algorithms.abstract_decision_tree  # noqa: F401
    import ruko.algorithms.bias_decision_trees  # noqa: F401
    import ruko.datasets.pandas.simple_pandas_dataset  # noqa: F401
    import ruko.decisiontree  # noqa: F401
    import ruko.eda_decisiontree  # noqa: F401
    import sklearn.ensemble  # noqa: F401
    import sklearn.tree  # noqa: F401

    run = prepare(case, x, label, prediction)
    baseline = rss_kb()
    start = time.perf_counter()
    detail = run()
    elapsed = time.perf_counter() - start
    added_mb = (peak_rss_kb() - baseline) / 1024
    input_mb = (x.memory_usage(deep=True).sum() + label.nbytes + prediction.nbytes) / 2**20
    print(f"{elapsed:.3f}\t{added_mb:.1f}\t{input_mb:.1f}\t{detail}")


def measure(case, rows):
    out = subprocess.run([sys.executable, __file__, case, str(rows)], capture_output=True, text=True, check=True)
    seconds, added, input_mb, detail = out.stdout.strip().splitlines()[-1].split("\t")
    return float(seconds), float(added), float(input_mb), detail


def main():
    for rows, cases in ((ROWS, TREES + SKLEARN), (SMALL, TREES + SKLEARN[:1])):
        print(f"\n{rows:,} rows x 20 features, depth 5 (each case in a fresh process)")
        print(f"{'case':<26}{'seconds':>9}{'added MB':>10}{'x frames':>10}{'vs exact':>10}{'vs hist':>9}  result")
        found = {case: measure(case, rows) for case in cases}
        exact = found["sklearn exact tree"][0]
        hist = found.get("sklearn histogram tree", (None,))[0]
        for case, (seconds, added, input_mb, detail) in found.items():
            versus_hist = f"{seconds / hist:>8.2f}x" if hist else f"{'':>9}"
            print(f"{case:<26}{seconds:>9.3f}{added:>10.1f}{added / input_mb:>9.2f}x{exact / seconds:>9.1f}x"
                  f"{versus_hist}  {detail}")
        print(f"input frames: {found[cases[0]][2]:.1f} MB; 'vs exact': times faster than the exact tree, "
              "'vs hist': time relative to the histogram tree")


if __name__ == "__main__":
    if len(sys.argv) > 2:
        run_case(sys.argv[1], int(sys.argv[2]))
    else:
        main()
