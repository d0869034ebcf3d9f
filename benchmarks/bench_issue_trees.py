"""Bias-issue trees and ProtectedStatsStep against scikit-learn's trees, pandas/SciPy and a plain
Python transcription.

On 1,000,000 rows x 20 features (10 continuous float64 columns, 10 categorical columns of 2-20
integer levels) with a binary protected attribute and a binary target, this prints, each case in a
fresh process (best wall time, and the peak resident memory the case adds over the loaded data):
- the proxy, correlation and skew trees (min_samples 1000, max_depth 5), grown in the constructor;
- scikit-learn's DecisionTreeClassifier(max_depth=5) (exact splits) and
  HistGradientBoostingClassifier(max_iter=1, max_depth=5) with the categorical columns declared,
  each fit to a tree's `y` (the protected attribute for the proxy tree, the target for the other
  two) on the same table without the protected column, which the trees never split on;
- the skew tree's root split (max_depth 1) by ruko and by a plain numpy/pandas transcription of
  the search, where the transcription is slowest;
- ProtectedStatsStep over 20 segments, against the same counts (pandas crosstab) and measures
  (SciPy's point-biserial and Cramer's V from chi2_contingency) composed by hand.
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from timing import CASE_COLUMNS, case_row, load_average, measured_case, print_measured_case, run_case_or_main  # noqa: E402

ROWS = 1_000_000
MIN_SAMPLES = 1000
SKLEARN = ["sklearn exact tree", "sklearn histogram tree"]
TARGETS = {"proxy tree": "protected", "correlation tree": "target", "skew tree": "target"}
TREE_CASES = list(TARGETS) + [f"{model} (y: {y})" for y in ("protected", "target") for model in SKLEARN]
ROOT_CASES = ["skew root split: ruko", "skew root split: transcription"]
STATS_CASES = ["ProtectedStatsStep", "pandas crosstab + SciPy"]


def make_data(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    prot = rng.integers(0, 2, rows)
    columns = {"prot": prot}
    for k in range(10):
        columns[f"f{k}"] = rng.normal(0, 1, rows) + (0.5 * prot if k == 0 else 0)
    for k in range(10):
        columns[f"c{k}"] = rng.integers(0, 2 + (k * 18) // 9, rows)
    x = pd.DataFrame(columns)
    risky = (x["f1"] > 0.8) | ((x["c3"] < 2) & (prot == 1))
    target = (rng.random(rows) < np.where(risky, 0.7, 0.3)).astype(int)
    return x, target


def lists(x):
    return dict(categorical=["prot"] + [c for c in x.columns if c.startswith("c")],
                continuous=[c for c in x.columns if c.startswith("f")], protected="prot")


def tree_case(case, x, target):
    from ruko.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree

    groups = dict(privileged=1, unprivileged=0, positive_class=(1,), negative_class=0)
    common = dict(min_samples=MIN_SAMPLES, max_depth=5, **lists(x))
    if case == "proxy tree":
        tree = ProxyIssueDecisionTree(x=x, y=x["prot"].to_numpy(), score_feature="f0", threshold=0.5, **common)
    elif case == "correlation tree":
        tree = CorrelationIssueDecisionTree(x=x, y=target, score_feature="f1", threshold=0.2, **common, **groups)
    else:
        tree = SkewIssueDecisionTree(x=x, y=target, threshold=0.2, **common, **groups)
    return f"{len(tree.get_all_segments())} leaves"


def sklearn_case(case, x, y):
    x = x.drop(columns=["prot"])
    if case.startswith("sklearn exact tree"):
        from sklearn.tree import DecisionTreeClassifier

        model = DecisionTreeClassifier(max_depth=5).fit(x, y)
        return f"{model.tree_.node_count} nodes"
    from sklearn.ensemble import HistGradientBoostingClassifier

    mask = [c.startswith("c") for c in x.columns]
    HistGradientBoostingClassifier(max_iter=1, max_depth=5, categorical_features=mask, early_stopping=False).fit(x, y)
    return "1 tree"


def transcription_root(x, target):
    """The skew tree's root split search as written: one boolean mask per candidate."""
    prot = x["prot"].to_numpy()
    priv, unpriv, pos = prot == 1, prot == 0, target == 1

    def skew(sel):
        up, pp = (unpriv & sel).sum(), (priv & sel).sum()
        u = (unpriv & sel & pos).sum() / up if up else 0.0
        p = (priv & sel & pos).sum() / pp if pp else 0.0
        return abs(u - p)

    best, n = (-np.inf, None, None), len(x)
    cat = lists(x)["categorical"]
    for name in x.columns:
        if name == "prot":
            continue
        values = x[name].to_numpy()
        if name in cat:
            items = pd.unique(values)
            score = max(skew(values == v) for v in items)
            if score > best[0]:
                best = (score, name, list(items))
            continue
        step = max(MIN_SAMPLES / n, 0.01)
        for t in np.unique(np.quantile(values, [k * step for k in range(1, int(np.floor(1 / step)))])):
            if not t < values.max():
                continue
            score = max(skew(values <= t), skew(values > t))
            if score > best[0]:
                best = (score, name, [t])
    return best


def stats_store(x, target):
    from ruko.biasparams import BiasParams
    from ruko.pipeline import Pipeline

    class Dataset:
        pass

    features = x.drop(columns=["prot"])
    ds = Dataset()
    ds.feature_names = tuple(features.columns)
    ds.categorical_features = [c for c in features.columns if c.startswith("c")]
    ds.continuous_features = [c for c in features.columns if c.startswith("f")]
    ds.number_of_training_samples = len(x)
    ds.features_training = features
    ds.target_training = pd.Series(target)
    ds.protected_training = x["prot"]
    ds.target = pd.Series(target)
    ds.target_categorical = True
    pipeline = Pipeline("bench")
    store = pipeline.store
    store.dataset = ds
    store.bias_params = BiasParams(protected="prot", privileged=1, unprivileged=0, positive_outcome_label=1,
                                   negative_outcome_label=0)
    labels = (x["c9"].to_numpy() % 20)
    store.segment_masks = {k: labels == k for k in range(20)}
    store.segment_business_rules = {k: f"`c9` == {k}" for k in range(20)}
    store.segment_bias_metrics = {k: 0.1 for k in range(20)}
    return pipeline, features


def stats_reference(x, target, features, masks):
    from scipy import stats

    prot = x["prot"].to_numpy()
    rows = []
    for label, m in masks.items():
        table = pd.crosstab(prot[m], target[m])
        counts = [table.loc[g, o] for g in (1, 0) for o in (1, 0)]
        for name in features.columns:
            values = features[name].to_numpy()[m]
            p, t = prot[m], target[m]
            if name.startswith("c"):
                def cramer(a, b):
                    ct = pd.crosstab(a, b)
                    return np.sqrt(stats.chi2_contingency(ct, correction=False)[0] / ct.to_numpy().sum() /
                                   (min(ct.shape) - 1))
                proxy = cramer(values, p)
                cp, cu = cramer(values[p == 1], t[p == 1]), cramer(values[p == 0], t[p == 0])
            else:
                proxy = stats.pointbiserialr(p, values)[0]
                cp, cu = stats.pointbiserialr(t[p == 1], values[p == 1])[0], stats.pointbiserialr(t[p == 0], values[p == 0])[0]
            rows.append((label, name, counts, proxy, abs(cu - cp)))
    return rows


def run_case(case):
    x, target = make_data()
    if case in TREE_CASES:
        y = x["prot"].to_numpy() if case.endswith("(y: protected)") else target
        fn = (lambda: sklearn_case(case, x, y)) if case.startswith("sklearn") else (lambda: tree_case(case, x, target))
    elif case == "skew root split: ruko":
        from ruko.decisiontree import SkewIssueDecisionTree

        def fn():
            tree = SkewIssueDecisionTree(x=x, y=target, min_samples=MIN_SAMPLES, max_depth=1, threshold=0.9,
                                         privileged=1, unprivileged=0, positive_class=1, negative_class=0, **lists(x))
            return f"column {tree.split_column}"
    elif case == "skew root split: transcription":
        def fn():
            return f"column {list(x.columns).index(transcription_root(x, target)[1])}"
    else:
        pipeline, features = stats_store(x, target)
        if case == "ProtectedStatsStep":
            from ruko.pipelines.steps import ProtectedStatsStep

            def fn():
                ProtectedStatsStep().execute(pipeline.log, pipeline)
                return f"{len(pipeline.issues)} issues"
        else:
            def fn():
                return f"{len(stats_reference(x, target, features, pipeline.store.segment_masks))} rows"
    print_measured_case(fn)


def main():
    results = {}
    print(f"load average: {load_average()}")
    print(f"{ROWS:,} rows x 20 features, min_samples {MIN_SAMPLES}, depth 5; each case in a fresh process")
    print(CASE_COLUMNS)
    for case in TREE_CASES + ROOT_CASES + STATS_CASES:
        results[case] = measured_case(__file__, case)
        print(case_row(case, *results[case]))
    print()
    for tree, y in TARGETS.items():
        t = results[tree][0]
        exact, hist = (results[f"{model} (y: {y})"][0] for model in SKLEARN)
        print(f"{tree:<18} exact tree / ours {exact / t:6.1f}x (target >= 10)   "
              f"ours / histogram tree {t / hist:5.2f} (target <= 3)")
    print(f"skew root split: transcription / ours {results[ROOT_CASES[1]][0] / results[ROOT_CASES[0]][0]:6.1f}x")
    print(f"ProtectedStatsStep: reference / ours {results[STATS_CASES[1]][0] / results[STATS_CASES[0]][0]:6.1f}x "
          f"(target >= 5)")


if __name__ == "__main__":
    run_case_or_main(run_case, main)
