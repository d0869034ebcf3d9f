"""The root-cause trees: drift and metric trees on both engines and the concept-drift tree, their
package names, node and split scores (checked against NumPy, SciPy and scikit-learn on the same
rows), side rules, condition texts and the mends (pooled classes, empty sides, missing values,
the target counted by its own classes, escaped condition values)."""
import logging
import operator

import numpy as np
import pandas as pd
import pytest
from scipy.stats import entropy, ks_2samp
from sklearn.metrics import accuracy_score

import ruko.algorithms
from ruko.algorithms.abstract_dataset_decision_tree import TreeNode as DatasetNode
from ruko.algorithms.abstract_decision_tree import TreeNode
from ruko.algorithms.concept_drift_decision_tree import RukoConceptDriftDecisionTree
from ruko.biasparams import BiasParams
from ruko.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from ruko.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from ruko.drift_measures import DriftMeasure, kl_divergence, psi

DriftPandas = ruko.algorithms.RukoDriftDecisionTreePandas
DriftDataset = ruko.algorithms.RukoDriftDecisionTreeDataset
MetricPandas = ruko.algorithms.RukoMetricDecisionTreePandas
MetricDataset = ruko.algorithms.RukoMetricDecisionTreeDataset


# ---------------------------------------------------------------- oracles


def declared_natively(tree):
    """Whether the tree's native search declared its built-in score."""
    return getattr(vars(tree).get("_native_state"), "declared_model", False)


def psi_numpy(expected, actual, edges):
    """psi of two samples over fixed edges, by its formula (0.0001 for an empty bin)."""
    e = np.histogram(np.asarray(expected, float), edges)[0] / len(expected)
    a = np.histogram(np.asarray(actual, float), edges)[0] / len(actual)
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return float(np.sum((e - a) * np.log(e / a)))


def concept_drift_oracle(base, comparison, feature, target, classes_of_feature=None):
    """Largest KL divergence between the base and comparison target distributions of a feature
    class present on both sides, over rows holding both values; classes from the pooled rows."""
    base = base.dropna(subset=[feature, target])
    comparison = comparison.dropna(subset=[feature, target])
    if len(base) == 0 or len(comparison) == 0:
        return None
    targets = sorted(pd.concat([base[target], comparison[target]]).unique())
    best = 0.0
    for value in sorted(pd.concat([base[feature], comparison[feature]]).unique()):
        b = base.loc[base[feature] == value, target].value_counts().reindex(targets, fill_value=0)
        c = comparison.loc[comparison[feature] == value, target].value_counts().reindex(targets, fill_value=0)
        if b.sum() and c.sum():
            best = max(best, float(entropy(b / b.sum(), c / c.sum())))
    return best


def split_fn(symbol):
    return operator.eq if symbol == "==" else operator.le


# ---------------------------------------------------------------- the package


def test_package_publishes_the_eight_trees_in_order():
    assert ruko.algorithms.__all__ == [
        "RukoDriftDecisionTreeDataset", "RukoDriftDecisionTreePandas", "RukoMetricDecisionTreeDataset",
        "RukoMetricDecisionTreePandas", "RukoConceptDriftDecisionTree", "RukoCorrelationDecisionTree",
        "RukoProxyDecisionTree", "RukoSkewDecisionTree"]
    assert not hasattr(ruko.algorithms, "RukoDriftDecisionTree")
    assert not hasattr(ruko.algorithms, "RukoMetricDecisionTree")
    assert DriftPandas is not DriftDataset and DriftPandas.__name__ == DriftDataset.__name__ == "RukoDriftDecisionTree"
    assert MetricPandas is not MetricDataset and MetricPandas.__name__ == MetricDataset.__name__
    assert ruko.algorithms.RukoConceptDriftDecisionTree is RukoConceptDriftDecisionTree
    import ruko.algorithms.drift_dataset_decision_tree as dd
    import ruko.algorithms.metric_decision_tree as mp
    assert dd.RukoDriftDecisionTree is DriftDataset and mp.RukoMetricDecisionTree is MetricPandas
    namespace = {}
    exec("from ruko.algorithms import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(ruko.algorithms.__all__)


# ---------------------------------------------------------------- drift tree over tables


def drift_tables(seed=0, n=400):
    rng = np.random.default_rng(seed)
    def table(shift):
        t = pd.DataFrame({"age": rng.normal(40, 10, n), "city": rng.choice(list("abc"), n),
                          "score": rng.normal(0, 1, n)})
        t.loc[t.city == "c", "score"] += shift
        return t
    x, y = table(0.0), table(1.5)
    x.loc[::17, "age"] = np.nan
    return x, y


EDGES = np.linspace(-4, 6, 21)


def test_drift_tree_scores_equal_psi_by_its_formula():
    x, y = drift_tables()
    tree = DriftPandas(x, y[["score", "age", "city"]], "score", categorical=["city"], continuous=["age", "score"],
                       min_samples=30, max_depth=2, threshold=10.0, breakpoints=EDGES, is_categorical=False)
    assert tree.disjoint_mask is True and tree.kwargs == {"breakpoints": EDGES, "is_categorical": False}
    assert tree.get_title() == "Feature [score] Drift RCA Decision Tree"
    assert not tree.is_split_feature("score") and tree.is_split_feature("city")
    tree.build_decision_tree()
    assert len(tree.nodes) > 1
    for node in tree.nodes:
        if node.parent_index == -1 or len(node.y_int_mask) > 0:
            expected = psi_numpy(x.score.to_numpy()[node.x_int_mask], y.score.to_numpy()[node.y_int_mask], EDGES)
            assert tree.calculate_score(node) == pytest.approx(expected, abs=1e-9)
    # the planted segment is the root's split
    assert tree.nodes[1].segment_name == "`city` == \"c\""
    # a split's sides: comparison rows first, NaN split values on the right
    root = tree.nodes[0]
    left = np.asarray(x.age.to_numpy()[root.x_int_mask] <= 40.0)
    y_left = np.asarray(y.age.to_numpy() <= 40.0)
    sides = [psi_numpy(y.score[y_left], x.score[left], EDGES), psi_numpy(y.score[~y_left], x.score[~left], EDGES)]
    score = tree.score_split(root, split_feature="age", split_function=operator.le, split_value=40.0, split_symbol="<=")
    assert score == pytest.approx(max(sides), abs=1e-9)


class Recorded:
    """A drift measure that returns the values of a script and records its calls."""

    def __init__(self, *values):
        self.values, self.calls = list(values), []
        self.__name__ = "recorded"

    def __call__(self, first, second, **kwargs):
        self.calls.append((len(first), len(second), kwargs))
        return DriftMeasure("recorded", self.values.pop(0))


@pytest.mark.parametrize("min_samples, ages, maximize, values, expected", [
    (2, [1, 2, 3, 4, 5, 6], True, [0.1, 0.4], 0.4),       # both large: the larger
    (2, [1, 2, 3, 4, 5, 6], False, [0.1, 0.4], 0.1),      # both large, minimising: the smaller
    (2, [1, 2, 3, 4, 5, 6], True, [0.3, 0.3], 0.3),       # equal: the left score
    (4, [1, 2, 3, 4, 5, 6], True, [0.1, 0.4], 0.4),       # 3 and 3 below 4: combined
    (4, [1, 2, 3, 3, 3, 3], True, [0.9, 0.1], 0.1),       # 2 left below, 4 right: the right score
    (2, [1, 2, 3, 4, 5, 6], True, [None, 0.2], 0.2),      # a None side gives the other
    (2, [1, 2, 3, 4, 5, 6], True, [float("nan"), 0.2], "nan"),  # a NaN left stays
])
def test_drift_tree_side_rule(min_samples, ages, maximize, values, expected):
    x = pd.DataFrame({"age": ages, "score": np.arange(6.0)})
    measure = Recorded(*values)
    tree = DriftPandas(x, x.copy(), "score", measure=measure, continuous=["age", "score"], categorical=[],
                       min_samples=min_samples, maximize=maximize, marker=1)
    root = TreeNode(np.ones(6, bool), np.ones(6, bool))
    score = tree.score_split(root, split_feature="age", split_function=operator.le, split_value=3 if ages[3] == 4 else 2,
                             split_symbol="<=")
    assert (np.isnan(score) if expected == "nan" else score == expected)
    assert [c[2] for c in measure.calls] == [{"marker": 1}] * 2


def test_drift_tree_two_row_floor_scores_nothing():
    x = pd.DataFrame({"age": [1, 2, 3, 4, 5], "score": np.arange(5.0)})
    measure = Recorded()
    tree = DriftPandas(x, x.copy(), "score", measure=measure, continuous=["age", "score"], categorical=[])
    root = TreeNode(np.ones(5, bool), np.ones(5, bool))
    assert tree.score_split(root, split_feature="age", split_function=operator.le, split_value=1, split_symbol="<=") is None
    assert measure.calls == []


def test_drift_tree_debug_lines(caplog):
    x = pd.DataFrame({"age": [1, 2, 3, 4], "score": np.arange(4.0)})
    tree = DriftPandas(x, x.copy(), "score", measure=Recorded(0.5, 0.25), continuous=["age", "score"], categorical=[])
    root = TreeNode(np.ones(4, bool), np.ones(4, bool))
    with caplog.at_level(logging.DEBUG, logger="RukoDriftDecisionTree"):
        tree.score_split(root, split_feature="age", split_function=operator.le, split_value=2, split_symbol="<=")
    assert [r.getMessage() for r in caplog.records] == [
        "age <= 2 = 2 members not age <= 2 = 2 members", "Score for feature score where age <= 2 is 0.5",
        "Score for feature score where not (age <= 2) is 0.25"]


# ---------------------------------------------------------------- drift tree over datasets


def make_dataset(frame, categorical, continuous, target="y", pred=None, cut=None):
    x, y = frame.drop(columns=[target]), frame[target]
    n = len(frame)
    a, b = cut or (n // 3, 2 * n // 3)
    parts = dict(x_train=x.iloc[:a], x_valid=x.iloc[a:b], x_test=x.iloc[b:],
                 y_train=y.iloc[:a], y_valid=y.iloc[a:b], y_test=y.iloc[b:])
    if pred is not None:
        parts.update(prediction_train=pred.iloc[:a], prediction_valid=pred.iloc[a:b], prediction_test=pred.iloc[b:],
                     prediction_name=pred.name)
    return SimplePandasDataset(**parts, feature_names=list(x.columns), categorical_features=categorical,
                               continuous_features=continuous, target_name=target)


NAMES = ["O'Brien", "back\\slash", 'say "hi"', "plain"]


def quoted_frame(seed, n=300):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"name": rng.choice(NAMES, n), "flag": rng.choice([True, False], n),
                         "age": rng.normal(40, 10, n), "score": rng.normal(0, 1, n), "y": rng.integers(0, 2, n)})


@pytest.mark.parametrize("feature, value", [(f"name", v) for v in NAMES] + [("flag", np.True_), ("flag", False)])
def test_dataset_drift_split_selects_the_named_rows(feature, value):
    base, comparison = quoted_frame(1), quoted_frame(2)
    tree = DriftDataset(make_dataset(base, ["name", "flag"], ["age", "score"]),
                        make_dataset(comparison, ["name", "flag"], ["age", "score"]), "score",
                        breakpoints=EDGES, is_categorical=False)
    root = DatasetNode(tree.x, y_dataset=tree.y)
    (num_lhs, num_rhs), none, (left, right), score = tree.score_split(root, value, feature, "==")
    chosen = base[feature] == value
    assert none is None and (num_lhs, num_rhs) == (chosen.sum(), (~chosen).sum())
    other = comparison[feature] == value
    assert left == pytest.approx(psi_numpy(base.score[chosen], comparison.score[other], EDGES), abs=1e-9)
    assert right == pytest.approx(psi_numpy(base.score[~chosen], comparison.score[~other], EDGES), abs=1e-9)
    assert score == max(left, right)


def test_dataset_drift_tree_rules():
    frame = quoted_frame(3, 60)
    with pytest.raises(ValueError, match="^The dataset has no data to use for drift calculation.$"):
        DriftDataset(make_dataset(frame.iloc[:0], ["name", "flag"], ["age", "score"], cut=(0, 0)),
                     make_dataset(frame, ["name", "flag"], ["age", "score"]), "score")
    measure = Recorded(0.7)
    tree = DriftDataset(make_dataset(frame, ["name", "flag"], ["age", "score"]),
                        make_dataset(frame, ["name", "flag"], ["age", "score"]), "score", measure=measure, min_samples=30)
    assert tree.disjoint_mask and tree.get_title() == "Feature [score] Drift RCA Decision Tree"
    assert not tree.is_split_feature("score") and tree.is_split_feature("age")
    root = DatasetNode(tree.x)
    # a side of fewer than 2 rows: nothing measured
    smallest = frame.age.min()
    assert tree.score_split(root, smallest, "age", "<=") == ((1, 59), None, (None, None), None)
    # only the right side reaches min_samples
    q = float(np.sort(frame.age)[9])
    counts, _, sides, score = tree.score_split(root, q, "age", "<=")
    assert counts == (10, 50) and sides == (None, 0.7) and score == 0.7
    assert len(measure.calls) == 1


# ---------------------------------------------------------------- metric tree over tables


class CountingModel:
    def __init__(self, predictions):
        self.predictions, self.calls = predictions, []

    def predict(self, x):
        self.calls.append(np.asarray(x).shape)
        return self.predictions


def metric_tables(seed=0, n=300):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.normal(40, 10, n).round(), "city": rng.choice(list("abc"), n)})
    label = rng.integers(0, 2, n)
    pred = np.where((x.city == "c") & (rng.random(n) < 0.6), 1 - label, label)
    protected = rng.choice(["f", "m"], n)
    return x, pd.DataFrame({"y": label, "extra": 0}), pred, protected


def test_metric_tree_scores_equal_scikit_learn():
    x, y, pred, _ = metric_tables()
    model = CountingModel(pred)
    tree = MetricPandas(x, y, model=model, categorical=["city"], continuous=["age"], maximize=False, threshold=0.0,
                        min_samples=20, max_tree_depth=1)
    assert model.calls == [x.shape] and tree.max_depth == -1
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    tree.build_decision_tree()
    for node in tree.nodes:
        rows = node.x_int_mask
        assert node.score == round(accuracy_score(y.y.to_numpy()[rows], pred[rows]), 2)
    assert tree.nodes[1].segment_name == "`city` == \"c\""
    # given predictions win over the model
    other = CountingModel(pred)
    MetricPandas(x, y, model=other, predictions=pred)
    assert other.calls == []
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        MetricPandas(x, y)


def test_metric_tree_arguments_and_metric_diff():
    x, y, pred, protected = metric_tables(1)
    seen = []

    def recorder(**kwargs):
        seen.append(sorted(kwargs))
        return {"recorder": 1.0}

    recorder.__name__ = "recorder"
    tree = MetricPandas(x, y, metric=recorder, predictions=pred, privileged=None)
    tree.calculate_score(TreeNode(np.ones(len(x), bool)))
    assert seen == [["data", "label", "pred", "privileged"]]
    from ruko.metrics import accuracy
    tree = MetricPandas(x, y, predictions=pred, protected=protected, use_metric_diff=True,
                        privileged=["m"], unprivileged=["f"])
    node = TreeNode(np.ones(len(x), bool))
    label = y.y.to_numpy()
    expected = (round(accuracy_score(label[protected == "m"], pred[protected == "m"]), 2)
                - round(accuracy_score(label[protected == "f"], pred[protected == "f"]), 2))
    assert tree.calculate_score(node) == pytest.approx(expected, abs=1e-12)
    assert tree.metric is accuracy


@pytest.mark.parametrize("min_samples, cut, expected_side", [(5, 2, "right"), (10, 4, "combined"), (2, 0, None)])
def test_metric_tree_side_rule(min_samples, cut, expected_side):
    x = pd.DataFrame({"age": np.arange(12.0)})
    label = np.array([1] * 6 + [0] * 6)
    pred = np.ones(12, int)
    tree = MetricPandas(x, pd.DataFrame({"y": label}), predictions=pred, continuous=["age"], categorical=[],
                        min_samples=min_samples)
    node = TreeNode(np.ones(12, bool))
    score = tree.score_split(node, split_feature="age", split_function=operator.le, split_value=float(cut),
                             split_symbol="<=")
    left = round(accuracy_score(label[: cut + 1], pred[: cut + 1]), 2)
    right = round(accuracy_score(label[cut + 1:], pred[cut + 1:]), 2)
    if expected_side is None:
        assert score is None
    else:
        assert score == (right if expected_side == "right" else max(left, right))


# ---------------------------------------------------------------- metric tree over datasets


def metric_dataset(seed=0, n=300, with_predictions=True, bias=False, missing=False):
    frame = quoted_frame(seed, n)
    if missing:
        frame.loc[::13, "age"] = np.nan
    rng = np.random.default_rng(seed + 100)
    pred = pd.Series(np.where((frame.name == "O'Brien") & (rng.random(n) < 0.7), 1 - frame.y, frame.y), name="p")
    if bias:
        x, y = frame.drop(columns=["y"]), frame.y
        gender = pd.Series(rng.choice(["f", "m"], n), name="gender")
        a, b = n // 3, 2 * n // 3
        return BiasPandasDataset(
            x_train=x.iloc[:a], y_train=y.iloc[:a], protected_train=gender.iloc[:a], x_valid=x.iloc[a:b],
            y_valid=y.iloc[a:b], protected_valid=gender.iloc[a:b], x_test=x.iloc[b:], y_test=y.iloc[b:],
            protected_test=gender.iloc[b:],
            col=dict(features_col=list(x.columns), cat_col=["name", "flag"], cont_col=["age", "score"]),
            target_name="y", protected_name="gender"), frame, pred, gender
    return make_dataset(frame, ["name", "flag"], ["age", "score"], pred=pred if with_predictions else None), frame, pred


def test_metric_dataset_tree_scores_validation_rows():
    data, frame, pred = metric_dataset()
    valid = slice(100, 200)
    tree = MetricDataset(data, CountingModel(pred.iloc[valid].to_numpy()), min_samples=10, maximize=False,
                         threshold=0.0)
    other = MetricDataset(data, CountingModel(pred.iloc[valid].to_numpy()))
    assert tree.pred_label.startswith("prediction_") and tree.pred_label != other.pred_label
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    label, p = frame.y.iloc[valid], pred.iloc[valid]
    assert tree.score_condition("") == round(accuracy_score(label, p), 2)
    for value in NAMES:
        rows = (frame.name.iloc[valid] == value).to_numpy()
        root = DatasetNode(data, dataset_segment=tree.dataset_segment)
        counts, _, (left, right), _ = tree.score_split(root, value, "name", "==")
        assert counts == (rows.sum(), (~rows).sum())
        assert left == round(accuracy_score(label[rows], p[rows]), 2)
        assert right == round(accuracy_score(label[~rows], p[~rows]), 2)
    tree.build_decision_tree()
    assert tree.nodes[1].segment_name == "`name` == \"O'Brien\""


def test_metric_dataset_tree_without_a_model():
    data, frame, pred = metric_dataset()
    tree = MetricDataset(data, None)  # the dataset's own predictions
    assert tree.score_condition("") == round(accuracy_score(frame.y.iloc[100:200], pred.iloc[100:200]), 2)
    bare, _, _ = metric_dataset(with_predictions=False)
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        MetricDataset(bare, None)
    empty = make_dataset(quoted_frame(0, 30), ["name", "flag"], ["age", "score"], pred=pred.iloc[:30], cut=(15, 15))
    with pytest.raises(ValueError, match="^The dataset has no validation data.$"):
        MetricDataset(empty, CountingModel([]))
    assert empty.get_predictions_cache() is None


def test_metric_dataset_tree_metric_diff_on_a_bias_dataset():
    data, frame, pred, gender = metric_dataset(bias=True)
    valid = slice(100, 200)
    params = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                        negative_outcome_label=0)
    tree = MetricDataset(data, CountingModel(pred.iloc[valid].to_numpy()), use_metric_diff=True, bias_params=params)
    assert list(tree.protected) == list(gender.iloc[valid])
    label, p, g = frame.y.iloc[valid].to_numpy(), pred.iloc[valid].to_numpy(), gender.iloc[valid].to_numpy()
    expected = (round(accuracy_score(label[g == "m"], p[g == "m"]), 2)
                - round(accuracy_score(label[g == "f"], p[g == "f"]), 2))
    assert tree.score_condition("") == pytest.approx(expected, abs=1e-12)


# ---------------------------------------------------------------- concept-drift tree


def test_concept_tree_configuration():
    x = pd.DataFrame({"a": [1, 2, 3], "s": ["p", "q", "p"], "t": [0, 1, 1]})
    y = pd.DataFrame({"t": [1, 0], "s": ["q", "r"], "a": [5, 6]})
    tree = RukoConceptDriftDecisionTree(x, y, "s", "t", None, None, ["s", "t"], False, 0.25, disjoint_mask=False,
                                        max_tree_depth=5)
    assert (tree.measure, tree.number_of_bins, tree.maximize, tree.threshold) == (None, 10, False, 0.25)
    assert tree.disjoint_mask is True and tree.max_depth == -1 and tree.config["max_tree_depth"] == 5
    assert list(tree._feature_values_all) == ["p", "q", "p", "q", "r"]
    assert list(tree._target_values_all) == [0, 1, 1, 1, 0]
    assert [c for c in x.columns if tree.is_split_feature(c)] == ["a"]
    assert tree.get_title() == "Concept Drift for feature s RCA Decision Tree"
    default = RukoConceptDriftDecisionTree(x, y, "s", "t")
    assert default.measure is kl_divergence and default.min_samples == 2 and not default.find_most_granular
    with pytest.raises(ValueError):
        RukoConceptDriftDecisionTree(x, y.drop(columns=["s"]), "s", "t")


def test_counter_values_and_conditionals():
    tree = RukoConceptDriftDecisionTree(pd.DataFrame({"s": [1.0], "t": [0]}), pd.DataFrame({"s": [2.0], "t": [1]}),
                                        "s", "t")
    values = np.array(["b", "a", "b"], dtype=object)
    counter, listed = tree.get_counter_values(values, np.array(["c", "a", "b", "a", "d"], dtype=object))
    assert list(counter.items()) == [("b", 2), ("a", 1), ("c", 0), ("d", 0)] and listed is values
    pooled = np.arange(1.0, 11.0)
    counter, listed = tree.get_counter_values(pooled, pooled, False)
    assert listed == list(range(1, 11)) and all(counter[b] == 1 for b in range(1, 11))
    # every pooled bin is a class, also where the segment has no value
    counter, listed = tree.get_counter_values(np.array([1.0, 1.5]), pooled, False)
    assert listed == [1, 1] and counter[1] == 2 and sorted(counter) == list(range(1, 11))
    zeros = np.array([0.0] * 8 + [1.0] * 2)
    counter, listed = tree.get_counter_values(zeros, zeros, False)
    assert listed == [8] * 8 + [10] * 2 and dict(counter) == {8: 8, 10: 2}
    from collections import Counter
    table = tree.calculate_conditionals(Counter({0: 1, 1: 3}), Counter({"a": 2, "b": 2, "c": 0}),
                                        [0, 1, 1, 1], ["a", "a", "b", "b"])
    np.testing.assert_array_equal(table, [[0.5, 0.0, np.nan], [0.5, 1.0, np.nan]])
    with pytest.raises(ValueError):
        tree.calculate_conditionals(Counter({0: 1}), Counter({"a": 1}), [0], ["z"])


def concept_tables(seed, n=600, with_missing=True):
    rng = np.random.default_rng(seed)
    def table(flip):
        t = pd.DataFrame({"city": rng.choice(list("abc"), n), "age": rng.normal(40, 10, n),
                          "kind": rng.choice(list("pqr"), n)})
        t["y"] = (rng.random(n) < np.where(t.kind == "p", 0.8, 0.3)).astype(float)
        if flip:
            hit = (t.city == "c") & (t.kind == "p")
            t.loc[hit, "y"] = 1.0 - t.loc[hit, "y"]
        return t
    x, y = table(False), table(True)
    if with_missing:
        x.loc[::23, "kind"] = None
        y.loc[::19, "y"] = np.nan
        x.loc[::29, "age"] = np.nan
    return x, y


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_concept_tree_scores_equal_scipy_on_rows_with_missing_values(seed):
    x, y = concept_tables(seed)
    tree = RukoConceptDriftDecisionTree(x, y, "kind", "y", categorical=["city", "kind"], continuous=["age"],
                                        min_samples=40, max_depth=3, find_most_granular=True, threshold=10.0)
    tree.build_decision_tree()
    assert len(tree.nodes) > 3
    for node in tree.nodes:
        expected = concept_drift_oracle(x.iloc[node.x_int_mask], y.iloc[node.y_int_mask], "kind", "y")
        if expected is None:
            assert node.score is None
        else:
            assert node.score == pytest.approx(expected, abs=1e-9)
    assert tree.nodes[1].segment_name == "`city` == \"c\""
    # a split's right side is the complement: rows with a missing age are scored on the right
    root = tree.nodes[0]
    left_x, left_y = (x.age <= 40).to_numpy(), (y.age <= 40).to_numpy()
    left = concept_drift_oracle(x[left_x], y[left_y], "kind", "y")
    right = concept_drift_oracle(x[~left_x], y[~left_y], "kind", "y")
    score = tree.score_split(root, split_feature="age", split_function=operator.le, split_value=40.0, split_symbol="<=")
    assert score == pytest.approx(max(left, right), abs=1e-9)


def test_concept_tree_rare_target_next_to_a_continuous_score_feature():
    # 95/5 binary target: counted by its two classes, the change of its relation to age is seen
    rng = np.random.default_rng(5)
    n = 2000
    x = pd.DataFrame({"age": rng.uniform(0, 100, n), "g": rng.choice(list("ab"), n)})
    y = x.copy()
    x["t"] = (rng.random(n) < 0.05).astype(int)
    y["t"] = ((y.age > 80) & (rng.random(n) < 0.3)).astype(int)
    tree = RukoConceptDriftDecisionTree(x, y, "age", "t", categorical=["g"], continuous=["age"])
    node = TreeNode(np.ones(n, bool), np.ones(n, bool))
    score = tree.calculate_score(node)
    edges = np.quantile(np.concatenate([x.age, y.age]), np.arange(10) / 10)
    xb, yb = x.assign(age=np.digitize(x.age, edges)), y.assign(age=np.digitize(y.age, edges))
    assert score > 0.1 and score == pytest.approx(concept_drift_oracle(xb, yb, "age", "t"), abs=1e-9)


def test_concept_tree_empty_sides_and_side_rule():
    x = pd.DataFrame({"g": list("aaaabbbb"), "s": list("pqpqpqpq"), "t": [0, 1, 1, 0, 0, 1, 0, 1]})
    y = pd.DataFrame({"g": list("aaaaaaaa"), "s": list("pqpqpqpq"), "t": [1, 1, 0, 0, 1, 0, 1, 1]})
    tree = RukoConceptDriftDecisionTree(x, y, "s", "t", categorical=["g", "s"], continuous=[], min_samples=2)
    node = TreeNode(np.ones(8, bool), np.ones(8, bool))
    # the side g == "b" has base rows and no comparison rows: None, so the other side's score counts
    score = tree.score_split(node, split_feature="g", split_function=operator.eq, split_value="b", split_symbol="==")
    other = concept_drift_oracle(x[x.g != "b"], y[y.g != "b"], "s", "t")
    assert tree._score_masked_segment(node, (np.array(x.g == "b"), np.array(y.g == "b"))) is None
    assert score == pytest.approx(other, abs=1e-12)
    # no comparison rows at all: the node scores None and stops
    empty = TreeNode(np.ones(8, bool), np.zeros(8, bool))
    assert tree.calculate_score(empty) is None
    empty.score = None
    assert tree.stop_split(empty)
    node.score = 0.0
    assert tree.stop_split(node)
    node.score = 1e-12
    assert not tree.stop_split(node)


@pytest.mark.parametrize("rows_left, maximize, values, expected", [
    (5, True, [0.1, 0.4], 0.4), (5, False, [0.4, 0.1], 0.1), (5, True, [0.3, 0.3], 0.3),
    (9, True, [0.1, 0.4], 0.1),  # 9 and 1 base rows: the left side alone
    (1, True, [0.9, 0.2], 0.2),  # 1 and 9: the right side, even though smaller
])
def test_concept_tree_side_rule(rows_left, maximize, values, expected):
    x = pd.DataFrame({"g": np.arange(10.0), "s": ["p"] * 10, "t": [0, 1] * 5})
    script = iter(values)

    def measure(a, b):
        return DriftMeasure("measure", next(script))

    tree = RukoConceptDriftDecisionTree(x, x.copy(), "s", "t", measure=measure, categorical=["s"], continuous=["g"],
                                        maximize=maximize, min_samples=2)
    node = TreeNode(np.ones(10, bool), np.ones(10, bool))
    score = tree.score_split(node, split_feature="g", split_function=operator.le, split_value=rows_left - 1.0,
                             split_symbol="<=")
    assert score == expected


def kl_per_call(a, b):
    """kl_divergence as a measure of the user's own: the tree scores through its per-call path."""
    return kl_divergence(a, b)


@pytest.mark.parametrize("measure", [kl_divergence, kl_per_call], ids=["native", "per-call"])
def test_minimising_concept_tree_never_makes_a_child_equal_to_its_parent(measure):
    # a threshold at the node's largest value leaves the right side without rows: taken as the
    # node itself, it wins a minimising search at every level (depth bounded here)
    rng = np.random.default_rng(2)

    def table(p, n=60):
        s = rng.choice(list("pq"), n)
        return pd.DataFrame({"c": rng.integers(0, 4, n).astype(float), "s": s,
                             "t": (rng.random(n) < np.where(s == "p", p, 0.5)).astype(int)})

    x, y = table(0.8), table(0.2)
    tree = RukoConceptDriftDecisionTree(x, y, "s", "t", measure=measure, categorical=["s"], continuous=["c"],
                                        maximize=False, threshold=0.01, min_samples=5, max_depth=6)
    tree.build_decision_tree()
    assert len(tree.nodes) > 1
    for node in tree.nodes[1:]:
        parent = tree.nodes[node.parent_index]
        assert 0 < len(node.x_int_mask) < len(parent.x_int_mask)


def test_concept_split_with_an_empty_side_scores_none_unmeasured(caplog):
    x = pd.DataFrame({"g": [1.0, 2.0, 3.0, 4.0], "s": list("pqpq"), "t": [0, 1, 1, 0]})
    calls = []

    def measure(a, b):
        calls.append(1)
        return kl_divergence(a, b)

    tree = RukoConceptDriftDecisionTree(x, x.copy(), "s", "t", measure=measure, categorical=["s"], continuous=["g"])
    node = TreeNode(np.ones(4, bool), np.ones(4, bool))
    with caplog.at_level(logging.DEBUG, logger="RukoConceptDriftDecisionTree"):
        for value in (4.0, 0.0):
            assert tree.score_split(node, split_feature="g", split_function=operator.le, split_value=value,
                                    split_symbol="<=") is None
    assert calls == [] and caplog.records == []


def test_concept_tree_messages_and_a_failing_measure(caplog):
    x = pd.DataFrame({"g": [1.0, 2.0, 3.0, 4.0], "s": list("pqpq"), "t": [0, 1, 1, 0]})
    tree = RukoConceptDriftDecisionTree(x, x.copy(), "s", "t", categorical=["s"], continuous=["g", "t"])
    node = TreeNode(np.ones(4, bool), np.ones(4, bool))
    with caplog.at_level(logging.DEBUG, logger="RukoConceptDriftDecisionTree"):
        tree.score_split(node, split_feature="g", split_function=operator.le, split_value=2.0, split_symbol="<=")
    lines = [r.getMessage() for r in caplog.records]
    assert lines[-3:] == ["g <= 2.0 = 2  members, not g <= 2.0 = 2 members",
                          "Score for feature s where g <= 2.0 is 0.0", "Score for feature s where not (g <= 2.0 is 0.0"]

    def broken(a, b):
        raise ArithmeticError("measure failed")

    tree.measure = broken
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="RukoConceptDriftDecisionTree"), pytest.raises(ArithmeticError):
        tree.calculate_score(node)
    assert [r.getMessage().split(" = ")[0] for r in caplog.records][2:4] == ["base cp shape", "comp cp shape"]


def test_dataset_drift_messages(caplog):
    frame = quoted_frame(4, 40)
    data = make_dataset(frame, ["name", "flag"], ["age", "score"])
    tree = DriftDataset(data, data, "score", measure=Recorded(0.25, 0.5))
    with caplog.at_level(logging.DEBUG, logger="RukoDriftDecisionTree"):
        tree.score_split(DatasetNode(data, x_mask="`age` > 0"), "plain", "name", "==")
    rows = (frame.name == "plain").sum()
    assert [r.getMessage() for r in caplog.records] == [
        f"name == plain = {rows} members not name == plain = {40 - rows} members", "Score where name == plain is 0.25",
        "Filter = `age` > 0 and `name` == 'plain'", "Score where not (name == plain) is 0.5",
        "Filter = `age` > 0 and not `name` == 'plain'"]


# ---------------------------------------------------------------- native node scores


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("measure_name", ["psi", "jensen_shannon"])
def test_drift_node_scores_native_equal_the_measure(seed, measure_name):
    from ruko import drift_measures
    measure = getattr(drift_measures, measure_name)
    x, y = drift_tables(seed)
    y.loc[::11, "score"] = np.nan
    y.loc[::13, "score"] = 9.0  # beyond the last edge: only in the sample's length
    tree = DriftPandas(x, y, "score", measure=measure, categorical=["city"], continuous=["age", "score"],
                       min_samples=30, max_depth=3, threshold=10.0, breakpoints=EDGES, is_categorical=False)
    tree.build_decision_tree()
    assert "_native_bins" in vars(tree) and len(tree.nodes) > 3
    empty = TreeNode(np.ones(len(x), bool), np.zeros(len(y), bool))
    for node in tree.nodes + [empty]:
        expected = measure(tree.get_x_masked_feature(node, "score"), tree.get_y_masked_feature(node, "score"),
                           breakpoints=EDGES, is_categorical=False).value
        got = tree.calculate_score(node)
        assert got is None if expected is None else got == pytest.approx(expected, abs=1e-12)


def shares_by_category(expected, actual):
    """Each sample's share of every category present in either (a missing value counts only in
    its sample's length)."""
    expected, actual = pd.Series(expected), pd.Series(actual)
    cats = sorted(set(expected.dropna()) | set(actual.dropna()))
    return [np.array([(s == c).sum() / len(s) for c in cats]) for s in (expected, actual)]


@pytest.mark.parametrize("feature", ["level", "word"])
@pytest.mark.parametrize("measure_name", ["psi", "jensen_shannon"])
def test_categorical_drift_node_scores_equal_numpy_and_scipy(feature, measure_name):
    from scipy.spatial.distance import jensenshannon
    x, y = two_table_data(6)
    tree = grown(drift_tree(DriftPandas, x, y, measure=measure_name, feature=feature, is_categorical=True))
    assert declared_natively(tree) and len(tree.nodes) > 3
    x, y = with_words(x.copy(), y.copy(), 5)  # the words the tree read
    for node in tree.nodes:
        e, a = shares_by_category(x[feature].to_numpy()[node.x_int_mask], y[feature].to_numpy()[node.y_int_mask])
        if measure_name == "psi":
            e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
            expected = float(np.sum((e - a) * np.log(e / a)))
        else:
            expected = jensenshannon(e, a)
        assert node.score == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize("measure_name", ["kl_divergence", "jensen_shannon_distance", "earth_mover_distance"])
@pytest.mark.parametrize("feature, categorical", [("kind", ["city", "kind"]), ("age", ["city"])])
def test_concept_node_scores_native_equal_the_tables(seed, measure_name, feature, categorical):
    from ruko import drift_measures
    x, y = concept_tables(seed)
    tree = RukoConceptDriftDecisionTree(x, y, feature, "y", measure=getattr(drift_measures, measure_name),
                                        categorical=categorical, continuous=[c for c in ["age"] if c not in categorical],
                                        min_samples=40, max_depth=3, find_most_granular=True, threshold=10.0)
    tree.build_decision_tree()
    assert len(tree.nodes) > 3
    empty = TreeNode(np.ones(len(x), bool), np.zeros(len(y), bool))
    counted = []
    tree.get_counter_values = lambda *a: counted.append(1) or RukoConceptDriftDecisionTree.get_counter_values(tree, *a)
    for node in tree.nodes + [empty]:
        got = tree.calculate_score(node)
        assert not counted  # the node's score comes from its counts
        expected = RukoConceptDriftDecisionTree._score_masked_segment(tree, node)
        assert got is None if expected is None else got == pytest.approx(expected, abs=1e-12)
        counted.clear()


def test_metric_node_scores_native_equal_the_metric():
    x, y, pred, _ = metric_tables(2, 500)
    pred = pred.astype(float)
    pred[::7] = np.nan
    tree = MetricPandas(x, y, predictions=pred, categorical=["city"], continuous=["age"], maximize=False,
                        threshold=0.0, min_samples=20)
    tree.build_decision_tree()
    assert len(tree.nodes) > 3
    calls = []
    tree._score_masked_segment = lambda *a: calls.append(1) or MetricPandas._score_masked_segment(tree, *a)
    for node in tree.nodes:
        got = tree.calculate_score(node)
        assert not calls  # the node's score comes from its counts
        assert got == MetricPandas._score_masked_segment(tree, node)


def test_overridden_scoring_is_called():
    x, y = concept_tables(0, 200)

    class Halved(RukoConceptDriftDecisionTree):
        def calculate_conditionals(self, *args):
            return RukoConceptDriftDecisionTree.calculate_conditionals(*args)

        def _score_masked_segment(self, anode, masked_segments=None):
            score = super()._score_masked_segment(anode, masked_segments)
            return None if score is None else score / 2

    tree = Halved(x, y, "kind", "y", categorical=["city", "kind"], continuous=["age"])
    node = TreeNode(np.ones(len(x), bool), np.ones(len(y), bool))
    plain = RukoConceptDriftDecisionTree(x, y, "kind", "y", categorical=["city", "kind"], continuous=["age"])
    assert tree.calculate_score(node) == pytest.approx(plain.calculate_score(node) / 2)


def test_split_scores_native_equal_per_call():
    """The trees' split scores with the built-in measures equal the same trees' per-call scores
    (a subclass that overrides the segment scoring with the same code takes the call path)."""
    x, y = concept_tables(6)

    class Calls(RukoConceptDriftDecisionTree):
        def _score_masked_segment(self, anode, masked_segments=None):
            return super()._score_masked_segment(anode, masked_segments)

    trees = [cls(x, y, "kind", "y", categorical=["city", "kind"], continuous=["age"], min_samples=50)
             for cls in (RukoConceptDriftDecisionTree, Calls)]
    node = TreeNode(np.ones(len(x), bool), np.ones(len(y), bool))
    for feature, op, value in [("city", operator.eq, "c"), ("age", operator.le, 35.0), ("age", operator.le, 60.0)]:
        native, calls = (t.score_split(node, split_feature=feature, split_function=op, split_value=value,
                                       split_symbol="<=") for t in trees)
        assert native == pytest.approx(calls, abs=1e-12)

    dx, dy = drift_tables(7)
    dy.loc[::9, "score"] = np.nan
    drift = DriftPandas(dx, dy, "score", categorical=["city"], continuous=["age", "score"], min_samples=100,
                        breakpoints=EDGES, is_categorical=False)
    node = TreeNode(np.ones(len(dx), bool), np.ones(len(dy), bool))
    for feature, op, value in [("city", operator.eq, "a"), ("age", operator.le, 45.0)]:
        left_x, left_y = op(dx[feature], value).to_numpy(), op(dy[feature], value).to_numpy()
        sides = [psi(dy.score[l_y], dx.score[l_x], breakpoints=EDGES).value
                 for l_x, l_y in ((left_x, left_y), (~left_x, ~left_y))]
        got = drift.score_split(node, split_feature=feature, split_function=op, split_value=value, split_symbol="<=")
        assert got == pytest.approx(max(sides), abs=1e-12)

    mx, my, pred, _ = metric_tables(8, 400)
    metric = MetricPandas(mx, my, predictions=pred, categorical=["city"], continuous=["age"], min_samples=30)
    node = TreeNode(np.ones(len(mx), bool))
    left = (mx.city == "b").to_numpy()
    sides = [round(accuracy_score(my.y[m], pred[m]), 2) for m in (left, ~left)]
    got = metric.score_split(node, split_feature="city", split_function=operator.eq, split_value="b", split_symbol="==")
    assert got == max(sides)


# ---------------------------------------------------------------- native split search of the two-table trees


def two_table_data(seed, n=500, m=400):
    """Base and comparison tables with missing values in every kind of column, a binary category
    (mirror candidates), score values beyond the edges and a drifting, concept-flipping segment."""
    rng = np.random.default_rng(seed)

    def table(k, drift):
        t = pd.DataFrame({"age": rng.normal(40, 10, k).round(0), "city": rng.choice(list("abcd"), k),
                          "flag": rng.choice(["u", "v"], k), "level": rng.integers(0, 5, k).astype(float),
                          "score": rng.normal(0, 1, k)})
        hit = ((t.city == "c") & (t.age > 40)).to_numpy()
        t.loc[hit, "score"] += drift
        t["y"] = (rng.random(k) < np.where(t.score > 0, 0.7, 0.2)).astype(float)
        if drift:
            t.loc[hit, "y"] = 1.0 - t.loc[hit, "y"]
        for column, every in (("age", 13), ("city", 17), ("level", 11), ("score", 19)):
            t.loc[rng.random(k) < 1 / every, column] = np.nan
        t.loc[rng.random(k) < 0.03, "score"] = 7.5  # beyond the last edge
        return t

    x, y = table(n, 0.0), table(m, 1.5)
    y.loc[rng.random(m) < 0.05, "y"] = np.nan
    return x, y[["y", "score", "level", "flag", "city", "age"]]  # the comparison table orders its columns its own way


def complete_scores(x, y):
    """The tables without missing scores (one makes the p-value of every side holding it NaN, as
    SciPy's), the comparison's rounded to one decimal: ties within and across the tables."""
    return x.assign(score=x.score.fillna(0.25)), y.assign(score=y.score.fillna(-1.0).round(1))


def with_words(x, y, seed):
    """A text score feature with quotes and a backslash, no value missing, drifting in the planted
    segment; one word only in the base table, one only in the comparison table."""
    rng = np.random.default_rng(seed)
    for t, words, p in ((x, NAMES + ["base only"], [0.3, 0.3, 0.2, 0.15, 0.05]),
                        (y, NAMES + ["comparison only"], [0.1, 0.2, 0.3, 0.3, 0.1])):
        t["word"] = rng.choice(words, len(t), p=p)
        t.loc[(t.city == "c").to_numpy(), "word"] = NAMES[0]
    return x, y


def drift_tree(cls, x, y, measure="psi", feature="score", **options):
    from ruko import drift_measures
    kw = dict(categorical=["city", "flag", "level"], continuous=["age", "score"], min_samples=40, max_depth=3,
              find_most_granular=True, threshold=10.0, breakpoints=EDGES[::2], is_categorical=False)
    kw.update(options)
    measure = getattr(drift_measures, measure) if isinstance(measure, str) else measure
    if feature == "word":
        x, y = with_words(x.copy(), y.copy(), 5)
    elif feature == "level":  # numbers only: a text column makes the tables' values general objects
        codes = {"a": 0.0, "b": 1.0, "c": 2.0, "d": 3.0}
        x, y = x.assign(city=x.city.map(codes)), y.assign(city=y.city.map(codes))
        x, y = x.drop(columns="flag"), y.drop(columns="flag")
    return cls(x.drop(columns="y"), y.drop(columns="y"), feature, measure=measure, **kw)


def concept_tree(cls, x, y, measure="kl_divergence", feature="score", target="y", **options):
    from ruko import drift_measures
    kw = dict(categorical=["city", "flag", "level"], continuous=["age", "score"], min_samples=40, max_depth=3,
              find_most_granular=True, threshold=10.0)
    kw.update(options)
    measure = getattr(drift_measures, measure) if isinstance(measure, str) else measure
    return cls(x, y, feature, target, measure=measure, **kw)


class DriftCalls(DriftPandas):
    def score_split(self, anode, **kw):  # the same scoring, called per candidate
        return super().score_split(anode, **kw)


class ConceptCalls(RukoConceptDriftDecisionTree):
    def score_split(self, anode, **kw):
        return super().score_split(anode, **kw)


def grown(tree):
    tree.build_decision_tree()
    return tree


def assert_same_growth(native, calls, exact=False):
    """Same nodes (names, rows of both tables, scores) and, node by node, the same best split
    (column, value, score to 1e-9, or to the bit when `exact`)."""
    def same(u, v):
        if exact:
            return u == v or (u is not None and v is not None and np.isnan(u) and np.isnan(v))
        return u == pytest.approx(v, abs=1e-9, nan_ok=True)

    assert [n.segment_name for n in native.nodes] == [n.segment_name for n in calls.nodes]
    for a, b in zip(native.nodes, calls.nodes):
        np.testing.assert_array_equal(a.x_int_mask, b.x_int_mask)
        np.testing.assert_array_equal(a.y_int_mask, b.y_int_mask)
        assert (a.score is None and b.score is None) or same(a.score, b.score)
        split_a, split_b = native.find_best_split(a), calls.find_best_split(b)
        if split_b is None:
            assert split_a is None
        else:
            assert split_a[0] == split_b[0] and same(split_a[2], split_b[2])
            assert (pd.isna(split_a[1]) and pd.isna(split_b[1])) or split_a[1] == split_b[1]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("kind, options", [
    ("drift", {}),
    ("drift", {"measure": "jensen_shannon"}),
    ("drift", {"breakpoints": np.linspace(-4, 6, 201)}),  # more classes per side than one byte holds
    ("drift", {"maximize": False, "threshold": 0.0, "min_samples": 60}),
    ("drift", {"measure": "kolmogorov_smirnov"}),
    ("drift", {"measure": "kolmogorov_smirnov", "maximize": False, "threshold": 0.0, "min_samples": 25}),
    # categorical score features: numbers with missing values and ties, texts with quotes
    ("drift", {"feature": "level", "is_categorical": True}),
    ("drift", {"feature": "level", "is_categorical": True, "measure": "jensen_shannon", "maximize": False,
               "threshold": 0.0, "min_samples": 25}),
    ("drift", {"feature": "word", "is_categorical": True, "breakpoints": None}),
    ("drift", {"feature": "word", "is_categorical": True, "measure": "jensen_shannon"}),
    ("concept", {}),
    # minimising, the missing value of `level` wins at a node: an empty left side, the node on the right
    ("concept", {"measure": "jensen_shannon_distance", "maximize": False, "threshold": 0.0}),
    ("concept", {"feature": "city", "categorical": ["city", "flag", "level"], "min_samples": 25}),
    ("concept", {"measure": "earth_mover_distance"}),
    ("concept", {"measure": "earth_mover_distance", "maximize": False, "threshold": 0.0}),
    # more target classes than the measure's sum adds one by one: the binned score, the levels
    ("concept", {"measure": "earth_mover_distance", "feature": "city", "target": "score", "min_samples": 25,
                 "threshold": 0.0}),
    ("concept", {"measure": "earth_mover_distance", "feature": "age", "target": "level", "threshold": 0.0}),
])
def test_two_table_trees_native_search_equals_per_call_scoring(seed, kind, options):
    x, y = two_table_data(seed)
    if options.get("measure") == "kolmogorov_smirnov":
        x, y = complete_scores(x, y)
    make, per_call = (drift_tree, DriftCalls) if kind == "drift" else (concept_tree, ConceptCalls)
    native_class = DriftPandas if kind == "drift" else RukoConceptDriftDecisionTree
    native, calls = grown(make(native_class, x, y, **options)), grown(make(per_call, x, y, **options))
    assert declared_natively(native) and not declared_natively(calls)
    assert len(native.nodes) > 3
    # neither table was turned into one array of general objects for the masks or the scores
    assert "_x_array" not in vars(native) and "_y_array" not in vars(native)
    assert_same_growth(native, calls, exact=kind == "concept")


@pytest.mark.parametrize("change", ["user measure", "histogram handler"])
def test_two_table_trees_keep_per_call_scoring(change, monkeypatch, caplog, restore_registries):
    """A user measure and a binning registered for arrays keep the scoring per candidate, with the
    same result."""
    from ruko import calculation_handlers, drift_measures
    x, y = two_table_data(3)
    options, calls = {}, []
    if change == "user measure":
        @drift_measures.drift_measure(autobin=True)
        def own_psi(expected_dist, new_dist):
            calls.append(1)
            if len(expected_dist) == 0 or len(new_dist) == 0:
                return None
            return float(sum(drift_measures.sub_psi(e, a) for e, a in zip(expected_dist, new_dist)))
        options["measure"] = own_psi
    elif change == "histogram handler":
        def binning(expected, new, **kwargs):
            calls.append(1)
            return calculation_handlers.default_histogram_handler(expected, new, **kwargs)
        monkeypatch.setitem(calculation_handlers.HISTOGRAM_CALCULATION_HANDLERS, np.ndarray, binning)
    elif change == "None category":
        x["city"] = x["city"].astype(object).where(x.index % 7 != 0, None)
    else:
        options.update(feature="city", is_categorical=True, categorical=["flag", "level"])
    tree = grown(drift_tree(DriftPandas, x, y, **options))
    assert not declared_natively(tree)
    if change not in ("None category", "missing text score"):
        reference = grown(drift_tree(DriftPandas, *two_table_data(3)))
        assert [n.segment_name for n in tree.nodes] == [n.segment_name for n in reference.nodes]
        assert [n.score for n in tree.nodes] == pytest.approx([n.score for n in reference.nodes], abs=1e-9)
    if change in ("user measure", "histogram handler"):
        assert len(calls) > 10 * len(tree.nodes)  # the split candidates, not only the nodes


@pytest.mark.parametrize("change", ["None category", "missing text score"])
def test_two_table_trees_with_missing_texts_score_natively(change):
    """A category column holding None and a categorical text score feature with a missing value
    are scored natively, and grow the tree that scoring every candidate through the calls grows:
    None is a missing text, as NaN is (it splits off no rows), and the score feature's missing
    value one category, as the measure's count by identity makes it."""
    x, y = two_table_data(3)
    options = {}
    if change == "None category":
        x["city"] = x["city"].astype(object).where(x.index % 7 != 0, None)
    else:
        options.update(feature="city", is_categorical=True, categorical=["flag", "level"])

    class Calls(DriftPandas):
        def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
            return super().score_split(anode, split_feature, split_function, split_value, split_symbol)

    tree = grown(drift_tree(DriftPandas, x, y, **options))
    assert declared_natively(tree)
    references = [grown(drift_tree(Calls, x, y, **options))]
    if change == "None category":
        references.append(grown(drift_tree(DriftPandas, x.assign(city=x["city"].where(x["city"].notna(), np.nan)), y)))
    for reference in references:
        assert [n.segment_name for n in tree.nodes] == [n.segment_name for n in reference.nodes]
        assert [n.score for n in tree.nodes] == [n.score for n in reference.nodes]
    assert len(tree.nodes) > 3


def test_concept_tree_user_measure_named_as_a_built_in_is_called(restore_registries):
    """A concept measure the user registers under a built-in's name is called per candidate (only
    the package's own function is scored from the counts), and grows the built-in's tree."""
    from scipy.stats import wasserstein_distance
    from ruko import drift_measures
    calls = []

    def earth_mover_distance(expected_dist, new_dist):
        calls.append(1)
        return wasserstein_distance(expected_dist, new_dist)

    own = drift_measures.concept_drift_measure(earth_mover_distance)
    assert own is not drift_measures.earth_mover_distance
    x, y = two_table_data(4)
    tree = grown(concept_tree(RukoConceptDriftDecisionTree, x, y, measure=own))
    assert not declared_natively(tree) and len(calls) > 10 * len(tree.nodes)
    builtin = grown(concept_tree(RukoConceptDriftDecisionTree, x, y, measure="earth_mover_distance"))
    assert_same_growth(builtin, tree)


# ---------------------------------------------------------------- metric trees on the native search

BUILT_IN_METRICS = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr",
                    "equal_odds_tnr", "equal_opportunity"]


def metric_rows_with_missing(seed, n=900):
    """Features with missing values in both kinds of column, a model that errs more in one city,
    and a protected column with a value in neither group."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.normal(40, 10, n).round(), "city": rng.choice(list("abcd"), n).astype(object),
                      "income": rng.normal(0, 1, n)})
    x.loc[rng.random(n) < 0.1, "age"] = np.nan
    x.loc[rng.random(n) < 0.05, "city"] = np.nan
    label = rng.integers(0, 2, n)
    pred = np.where((x.city == "c") & (rng.random(n) < 0.5), 1 - label, label)
    pred = np.where(rng.random(n) < 0.15, 1 - pred, pred)
    protected = rng.choice(["f", "m", "x"], n, p=[0.45, 0.45, 0.1])
    return x, label, pred, protected


def grown_summary(tree):
    tree.build_decision_tree()
    return [(n.segment_name, n.score, n.number_of_samples) for n in tree.nodes]


def same_trees(native, per_call):
    assert [n for n, _, _ in native] == [n for n, _, _ in per_call] and len(native) > 3
    for (_, a, rows_a), (_, b, rows_b) in zip(native, per_call):
        assert rows_a == rows_b
        assert (a is None and b is None) or a == pytest.approx(b, abs=1e-9, nan_ok=True)


@pytest.mark.parametrize("name, gap, maximize", [(m, gap, (i + gap) % 2 == 0)
                                                 for i, m in enumerate(BUILT_IN_METRICS) for gap in (False, True)])
def test_metric_table_tree_native_equals_per_call(name, gap, maximize):
    """Built-in metrics, plain and through metric_diff, grow the same tree on the split search as
    through one call per side (a subclass overriding score_split with the same code)."""
    import ruko.metrics

    class PerCall(MetricPandas):
        def score_split(self, anode, **kwargs):
            return MetricPandas.score_split(self, anode, **kwargs)

    x, label, pred, protected = metric_rows_with_missing(2 * BUILT_IN_METRICS.index(name) + gap)
    kwargs = dict(metric=getattr(ruko.metrics, name), predictions=pred, protected=protected, use_metric_diff=gap,
                  categorical=["city"], continuous=["age", "income"], maximize=maximize, threshold=0.0,
                  min_samples=40, max_depth=3, find_most_granular=True, privileged=["m"], unprivileged=["f"],
                  positive_outcome_label=1, negative_outcome_label=0)
    native = MetricPandas(x, pd.DataFrame({"y": label}), **kwargs)
    assert native._native_split_score() is not None
    same_trees(grown_summary(native), grown_summary(PerCall(x, pd.DataFrame({"y": label}), **kwargs)))


def test_metric_split_scores_equal_scikit_learn_and_fairlearn_counts():
    """Through the search, the chosen split's score is the metric's gap between the groups on the
    side's rows as scikit-learn counts it, and an equal gap keeps the earlier candidate."""
    from sklearn.metrics import recall_score
    from ruko.metrics import true_pos_rate
    x, label, pred, protected = metric_rows_with_missing(3)
    tree = MetricPandas(x, pd.DataFrame({"y": label}), metric=true_pos_rate, predictions=pred, protected=protected,
                        use_metric_diff=True, categorical=["city"], continuous=["age", "income"], min_samples=40,
                        privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0)
    root = TreeNode(np.ones(len(x), bool))
    feature, value, score = tree.find_best_split(root)
    column = x[feature].to_numpy()
    left = column == value if feature == "city" else column <= value

    def gap(rows):
        tpr = [recall_score(label[rows & (protected == g)], pred[rows & (protected == g)]) for g in "mf"]
        return tpr[0] - tpr[1]

    assert score == pytest.approx(max(gap(left), gap(~left)), abs=1e-12)


class Recorder:
    """A metric of the user's: called per side, as written."""
    __name__ = "recorder"

    def __init__(self):
        self.calls = 0

    def __call__(self, pred=None, label=None, **kwargs):
        self.calls += 1
        return {"recorder": float(np.mean(np.asarray(pred) == np.asarray(label)))}


def test_metric_trees_without_a_native_score():
    """A user metric, individual fairness, a registered handler and overridden accessors keep the
    per-call scoring; None among the categories, a missing text as NaN is, does not."""
    import ruko.metrics
    from ruko import calculation_handlers as ch
    x, label, pred, protected = metric_rows_with_missing(4, 300)
    y = pd.DataFrame({"y": label})
    recorder = Recorder()
    tree = MetricPandas(x, y, metric=recorder, predictions=pred, categorical=["city"], continuous=["age"],
                        min_samples=30, max_depth=1, threshold=1.0)
    assert tree._native_split_score() is None
    tree.build_decision_tree()
    assert recorder.calls > 3
    assert MetricPandas(x, y, metric=ruko.metrics.individual_fairness, predictions=pred)._native_split_score() is None

    class OwnTarget(MetricPandas):
        def get_target(self, anode):
            return 1 - MetricPandas.get_target(self, anode)

    assert OwnTarget(x, y, predictions=pred)._native_split_score() is None
    with_none = x.assign(city=x.city.where(x.city.notna(), None))
    assert MetricPandas(with_none, y, predictions=pred, categorical=["city"])._native_split_score() is not None
    name = "true_pos_rate"
    before = dict(ch.GENERIC_CALCULATION_HANDLERS.get(name, {}))
    try:
        ch.proxy_calculation_for_type(name, np.ndarray)(lambda **kwargs: 0.5)
        tree = MetricPandas(x, y, metric=ruko.metrics.true_pos_rate, predictions=pred, positive_outcome_label=1)
        assert tree._native_split_score() is None
    finally:
        ch.GENERIC_CALCULATION_HANDLERS[name] = before


@pytest.mark.parametrize("name, gap", [("accuracy", False), ("accuracy", True), ("true_neg_rate", True),
                                       ("demographic_parity", True)])
def test_metric_dataset_tree_native_equals_per_call(name, gap):
    """The dataset tree scores its sides from the prediction cache on the split search, children's
    scores included (None for a side beside one that alone reaches min_samples)."""
    import ruko.metrics

    class PerCall(MetricDataset):
        def score_split(self, anode, split_value, split_feature, split_symbol):
            return MetricDataset.score_split(self, anode, split_value, split_feature, split_symbol)

    data, frame, pred, gender = metric_dataset(seed=5, n=1500, bias=True, missing=True)
    params = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                        negative_outcome_label=0)
    valid = slice(500, 1000)

    def tree(cls):
        return cls(data, CountingModel(pred.iloc[valid].to_numpy()), metric=getattr(ruko.metrics, name),
                   use_metric_diff=gap, bias_params=params, min_samples=60, max_depth=3, find_most_granular=True,
                   maximize=not gap, threshold=0.0)

    native = tree(MetricDataset)
    assert native._native_split_score() is not None
    first = grown_summary(native)
    same_trees(first, grown_summary(tree(PerCall)))


def counted_copy(builtin):
    """A user's metric that calls the built-in under its name, counting its calls."""
    def metric(**kwargs):
        metric.calls += 1
        return builtin(**kwargs)
    metric.__name__, metric.calls = builtin.__name__, 0
    return metric


def exactly_equal(a, b):
    return type(a) is type(b) and (a == b or (np.isnan(a) and np.isnan(b)))


def scores_by_name(tree):
    return [(n.segment_name, n.score, n.number_of_samples) for n in tree.nodes]


def assert_same_scores(native, per_call):
    assert [(n, rows) for n, _, rows in native] == [(n, rows) for n, _, rows in per_call]
    assert all(exactly_equal(a, b) for (_, a, _), (_, b, _) in zip(native, per_call))


@pytest.mark.parametrize("name, gap", [(m, gap) for m in BUILT_IN_METRICS for gap in (False, True)])
def test_metric_table_tree_node_scores_are_the_metric_calls_bit_for_bit(name, gap):
    """Every node of a built-in metric is scored from its counts, never through the metric's call,
    to the very value of that call; a user's copy of the metric is called and grows the same tree."""
    import ruko.metrics
    x, label, pred, protected = metric_rows_with_missing(20 + 2 * BUILT_IN_METRICS.index(name) + gap, 1200)
    builtin = getattr(ruko.metrics, name)

    def tree(metric):
        return MetricPandas(x, pd.DataFrame({"y": label}), metric=metric, predictions=pred, protected=protected,
                            use_metric_diff=gap, categorical=["city"], continuous=["age", "income"], threshold=0.0,
                            maximize=not gap, min_samples=30, max_depth=4, find_most_granular=True,
                            privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0)

    native, copy = tree(builtin), counted_copy(builtin)
    calls = []
    native._score_masked_segment = lambda *a: calls.append(a) or MetricPandas._score_masked_segment(native, *a)
    native.build_decision_tree()
    assert not calls and len(native.nodes) > 3
    for node in native.nodes:
        expected = MetricPandas._score_masked_segment(native, node)
        assert exactly_equal(native.calculate_score(node), expected) and exactly_equal(node.score, expected)
    per_call = tree(copy)
    per_call.build_decision_tree()
    assert copy.calls > len(per_call.nodes)
    assert_same_scores(scores_by_name(native), scores_by_name(per_call))


@pytest.mark.parametrize("name, gap", [(m, gap) for m in BUILT_IN_METRICS for gap in (False, True)])
def test_metric_dataset_tree_node_scores_are_the_metric_calls_bit_for_bit(name, gap):
    """The dataset tree scores any node of a built-in metric from the prediction cache's counts, to
    the value of score_condition's call."""
    import ruko.metrics
    data, frame, pred, gender = metric_dataset(seed=7 + BUILT_IN_METRICS.index(name), n=1500, bias=True, missing=True)
    params = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                        negative_outcome_label=0)
    tree = MetricDataset(data, CountingModel(pred.iloc[500:1000].to_numpy()), metric=getattr(ruko.metrics, name),
                         use_metric_diff=gap, bias_params=params, min_samples=60, max_depth=3, find_most_granular=True,
                         maximize=not gap, threshold=0.0)
    calls = []
    tree.score_condition = lambda condition: calls.append(condition) or MetricDataset.score_condition(tree, condition)
    tree.build_decision_tree()
    assert not calls and len(tree.nodes) > 3
    for node in tree.nodes:
        assert exactly_equal(tree.calculate_score(node), MetricDataset.score_condition(tree, node.x_mask))
    assert not calls


@pytest.mark.parametrize("measure, categorical", [("psi", False), ("jensen_shannon", False),
                                                   ("kolmogorov_smirnov", False), ("psi", True),
                                                   ("jensen_shannon", True)])
def test_drift_dataset_tree_native_equals_per_call(measure, categorical):
    """The drift tree over two datasets searches both datasets' rows together on the split
    search, with the same segments, side scores and node scores as one measure call per side."""
    import ruko.drift_measures

    class PerCall(DriftDataset):
        def score_split(self, anode, split_value, split_feature, split_symbol):
            return DriftDataset.score_split(self, anode, split_value, split_feature, split_symbol)

    x, y = drift_tables(11, 1500)
    if measure == "kolmogorov_smirnov":
        y["score"] = y["score"].round(1)  # ties; a missing score would make every side holding it NaN
    else:
        y.loc[::23, "score"] = np.nan
    x.loc[::29, "score"] = 9.0  # past the last edge: counted only in the sample's length
    if categorical:  # whole numbers with missing values, one only in the comparison rows
        for t in (x, y):
            t["score"] = t["score"].round()
        y.loc[::31, "score"] = 12.0
    for t in (x, y):
        t["y"] = 0
    base, comparison = (make_dataset(t, ["city"], ["age", "score"]) for t in (x, y))
    kwargs = dict(measure=getattr(ruko.drift_measures, measure), breakpoints=None if categorical else EDGES,
                  is_categorical=categorical, min_samples=80, max_depth=3, find_most_granular=True, threshold=0.0)
    native = DriftDataset(base, comparison, "score", **kwargs)
    assert native._native_split_score() is not None
    same_trees(grown_summary(native), grown_summary(PerCall(base, comparison, "score", **kwargs)))


# ---------------------------------------------------------------- Kolmogorov-Smirnov on the native search


def ks_tables(n, seed=0):
    rng = np.random.default_rng(seed)

    def table(shift):
        t = pd.DataFrame({"age": rng.normal(40, 10, n).round(), "city": rng.choice(list("abc"), n),
                          "score": rng.normal(0, 1, n).round(2)})  # ties
        t.loc[((t.city == "c") & (t.age > 45)).to_numpy(), "score"] += shift
        return t

    return table(0.0), table(0.4)


def ks_pvalue(x, y, x_rows, y_rows):
    return float(ks_2samp(x.score.to_numpy()[x_rows], y.score.to_numpy()[y_rows]).pvalue)


def test_ks_drift_tree_scores_equal_scipy():
    """kolmogorov_smirnov scored from rank codes: node scores and the chosen split's side scores
    are SciPy's p-values on the rows (sides past 10000 rows take the asymptotic p-value, whose
    costly candidates the search skips by bounds; smaller sides the exact one), and the tree grows
    as with one measure call per side. A missing score makes the p-value NaN, as SciPy's."""
    from ruko.drift_measures import kolmogorov_smirnov
    x, y = ks_tables(24000)
    kw = dict(measure=kolmogorov_smirnov, categorical=["city"], continuous=["age", "score"], min_samples=3000,
              max_depth=2, maximize=False, threshold=1.0, find_most_granular=True)
    native, calls = grown(DriftPandas(x, y, "score", **kw)), grown(DriftCalls(x, y, "score", **kw))
    assert declared_natively(native) and len(native.nodes) > 3
    assert_same_growth(native, calls)
    for node in native.nodes:
        assert node.score == pytest.approx(ks_pvalue(x, y, node.x_int_mask, node.y_int_mask), rel=1e-9, abs=1e-300)
    root = native.nodes[0]
    feature, value, score = native.find_best_split(root)
    fn = operator.eq if feature == "city" else operator.le
    left_x, left_y = fn(x[feature], value).to_numpy(), fn(y[feature], value).to_numpy()
    sides = [ks_pvalue(x, y, lx, ly) for lx, ly in ((left_x, left_y), (~left_x, ~left_y))]
    assert score == pytest.approx(min(sides), rel=1e-9)

    x.loc[7, "score"] = np.nan
    tree = DriftPandas(x, y, "score", **kw)
    kept = np.ones(len(x), bool)
    kept[7] = False
    for x_mask in (np.ones(len(x), bool), kept):
        got = tree.calculate_score(TreeNode(x_mask, np.ones(len(y), bool)))
        want = ks_pvalue(x, y, x_mask, np.ones(len(y), bool))
        assert (np.isnan(got) and np.isnan(want)) or got == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("seed, rows, maximize", [(1, 3000, False), (2, 3000, True), (3, 12000, False),
                                                 (4, 12000, True)])
def test_ks_drift_tree_scoring_by_limit_equals_per_call(seed, rows, maximize):
    """Side p-values certainly worse than the best candidate's are cut short (the exact lattice
    stopped once its first rows bound the p-value, or bounded by the p-value of a smaller
    statistic); the tree still grows as with one measure call per side, every node score and
    best split score equal bit for bit, and the split's side scores (which the dataset tree
    reports) are SciPy's."""
    from ruko.drift_measures import kolmogorov_smirnov
    x, y = ks_tables(rows, seed)
    kw = dict(measure=kolmogorov_smirnov, categorical=["city"], continuous=["age", "score"], min_samples=rows // 100,
              max_depth=2, maximize=maximize, threshold=1.0 if not maximize else 0.0, find_most_granular=True)
    native, calls = grown(DriftPandas(x, y, "score", **kw)), grown(DriftCalls(x, y, "score", **kw))
    assert [n.segment_name for n in native.nodes] == [n.segment_name for n in calls.nodes] and len(native.nodes) > 3
    for a, b in zip(native.nodes, calls.nodes):
        assert a.score == b.score
        split_a, split_b = native.find_best_split(a), calls.find_best_split(b)
        assert (split_a is None) == (split_b is None)
        if split_a is not None:
            assert split_a[:2] == split_b[:2] and split_a[2] == split_b[2]


def test_ks_drift_tree_warns_where_the_exact_p_value_fails():
    """Where SciPy's exact p-value fails (five values per table at the smallest gap) the native
    search warns as the measure's call does, and scores the side as SciPy does."""
    from ruko.drift_measures import kolmogorov_smirnov
    x = pd.DataFrame({"city": ["a"] * 5 + ["b"] * 6, "score": [0, 2, 2, 3, 4, 10, 11, 12, 13, 14, 15.0]})
    y = pd.DataFrame({"city": ["a"] * 5 + ["b"] * 6, "score": [1, 2, 3, 4, 4, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5]})
    root = TreeNode(np.ones(11, bool), np.ones(11, bool))
    for cls in (DriftPandas, DriftCalls):
        tree = cls(x, y, "score", measure=kolmogorov_smirnov, categorical=["city"], continuous=["score"], min_samples=2,
                   maximize=False, threshold=1.0)
        with pytest.warns(RuntimeWarning, match="Exact calculation unsuccessful"):
            feature, value, score = tree.find_best_split(root)
        assert declared_natively(tree) == (cls is DriftPandas)
        mask = (x.city == value).to_numpy()
        want = min(ks_pvalue(x, y, mask, mask), ks_pvalue(x, y, ~mask, ~mask))
        assert feature == "city" and score == pytest.approx(want, rel=1e-12)


# ---------------------------------------------------------------- individual fairness scored natively


def fairness_rows(seed, n=700):
    """Numeric features (whole numbers with many equal rows, and real numbers: with 2 decimals
    many rows lie at mirrored equal distances, whole for seed 2), predictions that follow them in
    part, and a protected column."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(20, 30, n).astype(float), "level": rng.integers(0, 4, n),
                      "income": rng.normal(0, 1, n).round([2, 3, 0][seed % 3]), "hours": rng.integers(30, 33, n)})
    pred = ((x.income + 0.3 * x.level + rng.normal(0, 1, n)) > 0.5).astype(int).to_numpy()
    protected = rng.integers(0, 2, n)
    return x, pred, protected


class FairnessPerCall(MetricPandas):
    def _score_masked_segment(self, anode, masked_segment=None):  # the same scoring, through the metric
        return MetricPandas._score_masked_segment(self, anode, masked_segment)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("gap", [False, True])
def test_individual_fairness_native_equals_the_metric(seed, gap, monkeypatch):
    """individual_fairness, plain and through metric_diff, grows the same tree with the same scores
    (to the bit) as through the metric's neighbour search, which it leaves to rows it cannot decide."""
    import sklearn.neighbors
    import ruko.metrics
    searches = []
    kneighbors = sklearn.neighbors.NearestNeighbors.kneighbors
    monkeypatch.setattr(sklearn.neighbors.NearestNeighbors, "kneighbors",
                        lambda self, *a, **k: searches.append(1) or kneighbors(self, *a, **k))
    x, pred, protected = fairness_rows(seed)
    y = pd.DataFrame({"y": pred})
    kwargs = dict(metric=ruko.metrics.individual_fairness, predictions=pred, protected=protected, use_metric_diff=gap,
                  categorical=["level"], continuous=["age", "income", "hours"], maximize=seed % 2 == 0,
                  threshold=0.0, min_samples=30, max_depth=3, find_most_granular=True, privileged=[1],
                  unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
    native = grown_summary(MetricPandas(x, y, **kwargs))
    native_searches = len(searches)
    per_call = grown_summary(FairnessPerCall(x, y, **kwargs))
    assert [n for n, _, _ in native] == [n for n, _, _ in per_call] and len(native) > 3
    for (_, a, rows_a), (_, b, rows_b) in zip(native, per_call):
        assert rows_a == rows_b and (a == b or (np.isnan(a) and np.isnan(b)))
    if seed == 1:  # few rows at equal distances: the kernel decides nearly every side
        assert native_searches * 10 < len(searches) - native_searches


@pytest.mark.parametrize("seed, gap", [(0, False), (2, True)])
def test_individual_fairness_asks_the_metric_only_for_the_rows_it_cannot_settle(seed, gap, monkeypatch):
    """Where equal distances leave some rows' nearest rows open, the metric's own neighbour search is
    asked about those rows alone; the tree and every node's score stay the metric's to the bit."""
    import sklearn.neighbors
    import ruko.metrics
    asked = []
    kneighbors = sklearn.neighbors.NearestNeighbors.kneighbors
    monkeypatch.setattr(sklearn.neighbors.NearestNeighbors, "kneighbors",
                        lambda self, X=None, *a, **k: asked.append((len(X), self.n_samples_fit_)) or kneighbors(
                            self, X, *a, **k))
    x, pred, protected = fairness_rows(seed)
    kwargs = dict(metric=ruko.metrics.individual_fairness, predictions=pred, protected=protected, use_metric_diff=gap,
                  categorical=["level"], continuous=["age", "income", "hours"], threshold=0.0, min_samples=30,
                  max_depth=3, find_most_granular=True, privileged=[1], unprivileged=[0])
    native = MetricPandas(x, pd.DataFrame({"y": pred}), **kwargs)
    grown = grown_summary(native)
    assert any(rows < fitted for rows, fitted in asked)
    for node in native.nodes:
        assert exactly_equal(native.calculate_score(node), MetricPandas._score_masked_segment(native, node))
    assert_same_scores(grown, grown_summary(FairnessPerCall(x, pd.DataFrame({"y": pred}), **kwargs)))


@pytest.mark.parametrize("gap", [False, True])
def test_individual_fairness_is_searched_natively_on_large_sides(gap, monkeypatch):
    """individual_fairness is a side model of the split search, and sides of more than a thousand
    rows are scored by the kernel too: the same tree as through the metric, from a small share of
    its neighbour searches."""
    import sklearn.neighbors
    import ruko.metrics
    searches = []
    kneighbors = sklearn.neighbors.NearestNeighbors.kneighbors
    monkeypatch.setattr(sklearn.neighbors.NearestNeighbors, "kneighbors",
                        lambda self, *a, **k: searches.append(1) or kneighbors(self, *a, **k))
    x, pred, protected = fairness_rows(1, 3000)
    y = pd.DataFrame({"y": pred})
    kwargs = dict(metric=ruko.metrics.individual_fairness, predictions=pred, protected=protected, use_metric_diff=gap,
                  categorical=["level"], continuous=["age", "income", "hours"], maximize=False, threshold=0.0, min_samples=300,
                  max_depth=2, find_most_granular=True, privileged=[1], unprivileged=[0])
    tree = MetricPandas(x, y, **kwargs)
    assert tree._native_split_score() is not None
    native = grown_summary(tree)
    native_searches = len(searches)
    per_call = grown_summary(FairnessPerCall(x, y, **kwargs))
    assert FairnessPerCall(x, y, **kwargs)._native_split_score() is None
    assert [n for n, _, _ in native] == [n for n, _, _ in per_call] and len(native) > 3
    for (_, a, rows_a), (_, b, rows_b) in zip(native, per_call):
        assert rows_a == rows_b and (a == b or (np.isnan(a) and np.isnan(b)))
    assert native_searches * 10 < len(searches) - native_searches


@pytest.mark.parametrize("seed, gap", [(0, False), (1, True), (2, True)])
def test_metric_dataset_tree_scores_individual_fairness_natively(seed, gap, monkeypatch):
    """The dataset tree scores individual_fairness on the split search from the validation rows'
    features, with the same segments and scores as the metric's call per side, and leaves to the
    metric's neighbour search only the sides it cannot decide."""
    import sklearn.neighbors
    import ruko.metrics
    searches = []
    kneighbors = sklearn.neighbors.NearestNeighbors.kneighbors
    monkeypatch.setattr(sklearn.neighbors.NearestNeighbors, "kneighbors",
                        lambda self, *a, **k: searches.append(1) or kneighbors(self, *a, **k))

    class PerCall(MetricDataset):
        def score_split(self, anode, split_value, split_feature, split_symbol):
            return MetricDataset.score_split(self, anode, split_value, split_feature, split_symbol)

    x, pred, protected = fairness_rows(seed, 2100)
    group = pd.Series(protected, name="group")
    y = pd.Series(pred, name="y")
    parts = {f"{k}_{part}": v.iloc[rows] for part, rows in [("train", slice(0, 700)), ("valid", slice(700, 1400)),
                                                            ("test", slice(1400, None))]
             for k, v in [("x", x), ("y", y), ("protected", group)]}
    data = BiasPandasDataset(**parts, col=dict(features_col=list(x.columns), cat_col=["level"],
                                               cont_col=["age", "income", "hours"]),
                             target_name="y", protected_name="group")
    params = BiasParams(protected="group", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                        negative_outcome_label=0)

    def tree(cls):
        return cls(data, CountingModel(pred[700:1400]), metric=ruko.metrics.individual_fairness, use_metric_diff=gap,
                   bias_params=params, min_samples=40, max_depth=3, find_most_granular=True,
                   maximize=seed % 2 == 0, threshold=0.0)

    native = tree(MetricDataset)
    assert native._native_split_score() is not None
    first = grown_summary(native)
    native_searches = len(searches)
    per_call = grown_summary(tree(PerCall))
    assert [n for n, _, _ in first] == [n for n, _, _ in per_call] and len(first) > 3
    for (_, a, rows_a), (_, b, rows_b) in zip(first, per_call):
        assert rows_a == rows_b and (a == b or (np.isnan(a) and np.isnan(b)))
    if seed != 2:  # whole numbers put many rows at equal distances: those sides go to the metric
        assert native_searches * 5 < len(searches) - native_searches


def test_individual_fairness_goes_to_the_metric_with_a_handler(monkeypatch):
    """A handler registered for metric_diff on arrays is called for every side, as the metric asks it."""
    import ruko.metrics
    from ruko import calculation_handlers as ch
    calls = []

    def handler(*args, **kwargs):
        calls.append(1)
        return 0.5

    x, pred, protected = fairness_rows(5, 200)
    monkeypatch.setitem(ch.GENERIC_CALCULATION_HANDLERS, "metric_diff", {})
    ch.proxy_calculation_for_type("metric_diff", np.ndarray)(handler)
    tree = MetricPandas(x, pd.DataFrame({"y": pred}), metric=ruko.metrics.individual_fairness, predictions=pred,
                        protected=protected, use_metric_diff=True, categorical=["level"],
                        continuous=["age", "income", "hours"], min_samples=30, max_depth=1, threshold=1.0,
                        privileged=[1], unprivileged=[0])
    tree.build_decision_tree()
    assert len(calls) > 3


class MeasuredViews(DriftPandas):
    """The drift tree with its column views overridden by the same code: every node and side is
    scored by the measure's own call."""

    def get_x_masked_feature(self, anode, afeature=None):
        return super().get_x_masked_feature(anode, afeature)

    def get_y_masked_feature(self, anode, afeature=None):
        return super().get_y_masked_feature(anode, afeature)


def text_tables(seed, rows=400):
    """Two tables with a text category (`word`: 50 values, `ident`: one per row) beside number
    categories (`level`, few values; `code`, hundreds), so their arrays hold general objects."""
    rng = np.random.default_rng(seed)

    def one(shift):
        return pd.DataFrame({"age": rng.normal(40 + shift, 10, rows).round(), "level": rng.integers(0, 4, rows),
                             "code": rng.integers(0, 600, rows), "word": [f"w{v}" for v in rng.integers(0, 50, rows)],
                             "ident": [f"r{v}" for v in rng.permutation(rows)]})

    x, y = one(0), one(5)
    y.loc[y.word.isin(["w3", "w17", "w40"]), "level"] = 3  # drift in a few words
    return x, y


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("measure_name", ["psi", "jensen_shannon"])
@pytest.mark.parametrize("feature", ["level", "code"])
def test_number_category_beside_text_scores_as_the_measure_counts_it(seed, measure_name, feature):
    """A number category of tables that hold text reaches the measure as general objects, which
    it counts in order of first appearance: the native search scores every node and split alike
    to the last bit, with the same splits, as the measure's own calls."""
    from ruko import drift_measures
    x, y = text_tables(seed)
    trees = []
    for cls in (DriftPandas, MeasuredViews):
        tree = cls(x, y, feature, measure=getattr(drift_measures, measure_name), categorical=["level", "code", "word", "ident"],
                   continuous=["age"], min_samples=8, max_depth=4, threshold=100.0, is_categorical=True)
        tree.build_decision_tree()
        trees.append(tree)
    native, called = trees
    assert declared_natively(native) and not declared_natively(called)
    assert len(native.nodes) > 5
    assert [(n.segment_name, n.score) for n in native.nodes] == [(n.segment_name, n.score) for n in called.nodes]
