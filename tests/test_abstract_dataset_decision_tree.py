"""The segment-tree engine over datasets: nodes as condition texts evaluated by the dataset,
growth, the split search (native for table-backed datasets, and through the dataset's queries),
names, reports and DOT text."""
import logging
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from ruko.algorithms.abstract_dataset_decision_tree import (
    BaseDecisionTree, RukoBaseDecisionTree, SplitMode, TreeNode,
)
from ruko.datasets.abstract_dataset import DatasetSegment
from ruko.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from tree_messages import expansion_messages


def dataset(x, y, categorical, continuous, cuts=None, pred=None):
    n = len(x)
    a, b = cuts or (n // 2, 3 * n // 4)
    parts = dict(x_train=x.iloc[:a], x_valid=x.iloc[a:b], x_test=x.iloc[b:],
                 y_train=y.iloc[:a], y_valid=y.iloc[a:b], y_test=y.iloc[b:])
    if pred is not None:
        parts.update(prediction_train=pred.iloc[:a], prediction_valid=pred.iloc[a:b], prediction_test=pred.iloc[b:],
                     prediction_name=pred.name)
    return SimplePandasDataset(**parts, feature_names=list(x.columns), categorical_features=categorical,
                               continuous_features=continuous, target_name=y.name)


class AccuracyTree(RukoBaseDecisionTree):
    """Accuracy of the predictions per segment of the tree's dataset segment, rounded to 2 decimals
    as the accuracy metric reports it, declared to the engine as its built-in score; score_split
    asks the dataset for each side's rows."""

    TABLES = {DatasetSegment.ALL: "all", DatasetSegment.TRAINING: "train",
              DatasetSegment.VALIDATION: "valid", DatasetSegment.TESTING: "test"}

    def __init__(self, x, correct, **kwargs):
        super().__init__(x, **kwargs)
        self.correct = correct  # one value per row of the dataset segment

    def _native_split_score(self):
        return ("accuracy", self.correct)

    def rows(self, condition):
        if not condition:
            return np.ones(len(self.correct), dtype=bool)
        return self.x.get_eval(self.dataset_segment, condition).to_numpy()

    def calculate_score(self, anode):
        rows = self.rows(anode.x_mask)
        return float(np.round(self.correct[rows].mean(), 2)) if rows.any() else None

    scored = 0

    def score_split(self, anode, split_value, split_feature, split_symbol):
        AccuracyTree.scored += 1
        child = self.create_split_node(anode, split_value, split_symbol, split_feature)
        node, left = self.rows(anode.x_mask), self.rows(child.x_mask)
        right = node & ~left
        num_lhs, num_rhs = int(left.sum()), int(right.sum())
        if num_lhs < 2 or num_rhs < 2:
            return (num_lhs, num_rhs), None, (None, None), None
        ls, rs = np.round(self.correct[left].mean(), 2), np.round(self.correct[right].mean(), 2)
        if (num_lhs >= self.min_samples) == (num_rhs >= self.min_samples):
            score = (rs if rs > ls else ls) if self.maximize else (rs if rs < ls else ls)
        else:
            score = ls if num_lhs >= self.min_samples else rs
        return (num_lhs, num_rhs), None, (ls, rs), score


class CallsTree(AccuracyTree):
    calls = 0

    def score_split(self, anode, **kwargs):
        CallsTree.calls += 1
        return super().score_split(anode, **kwargs)


class Recorder(RukoBaseDecisionTree):
    def __init__(self, x, scores=None, **kwargs):
        super().__init__(x, **kwargs)
        self.seen, self.scores = [], scores or {}

    def calculate_score(self, anode):
        return 0.0

    def score_split(self, anode, split_value, split_feature, split_symbol):
        self.seen.append((split_feature, split_value, split_symbol))
        left = self.scores.get((split_feature, split_value), 0.0)
        return (1, anode.number_of_samples - 1), None, (left, 0.0), left


def small():
    x = pd.DataFrame({
        "age": [20.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0, np.nan],
        "sex": ["m", "f", "m", "f", "m", "f", "m", "f"],
        "city": ["it's", "a and b", "x", "x", "it's", "a and b", "x", "y"],
    })
    y = pd.Series([0, 1, 0, 1, 0, 1, 0, 1], name="label")
    return dataset(x, y, ["sex", "city"], ["age"], cuts=(4, 6))


# ---------------------------------------------------------------- nodes and construction


def test_nodes_and_tree_fields():
    data = small()
    root = TreeNode(data)
    assert (root.x_mask, root.parent_index, root.child_indices, root.score, root.depth) == ("", -1, [], None, 0)
    assert root.number_of_samples == 8 and root.isleaf()
    node = TreeNode(data, "`sex` == 'f'", dataset_segment=DatasetSegment.VALIDATION)
    assert node.number_of_samples == 1
    assert TreeNode(data, "`nope` == 1", number_of_samples=5).number_of_samples == 5
    tree = Recorder(data, dataset_segment=DatasetSegment.TESTING, disjoint_mask=True)
    assert tree.number_of_samples == 2 and tree.disjoint_mask and tree.config == {"disjoint_mask": True}
    assert tree.continuous_split_mode is SplitMode.PERCENTILES and tree.logger.name == "Recorder"
    assert tree.is_split_feature("age") and not tree.is_split_feature("label")
    assert tree.num_dtypes == ["age"] and tree.cat_sets == {}
    with pytest.raises(ValueError, match="^Unknown segment 7$"):
        Recorder(data, dataset_segment=7)
    with pytest.raises(TypeError):
        RukoBaseDecisionTree(data)
    assert tree.and_splitter.split('`a` == "x and y" and `band` == 1') == ['`a` == "x and y"', "`band` == 1"]


def test_category_sets_with_encoders():
    encoder = LabelEncoder().fit(["female", "male"])
    x = pd.DataFrame({"sex": encoder.transform(["male", "female", "male", "female"]), "grade": [1, 2, 3, 1],
                      "age": [1.0, 2.0, 3.0, 4.0]})
    data = dataset(x, pd.Series([0, 1, 0, 1], name="label"), ["sex", "grade"], ["age"])
    tree = Recorder(data, encoders={"sex": encoder})
    assert tree.cat_sets == {"sex": {"female", "male"}, "grade": {1, 2, 3}}
    assert tree.get_real_name("sex", 1) == '"male"' and tree.get_real_name("age", 37.5) == "37.5"
    assert tree.simplify_segment_name("`grade` != 1 and `grade` != 2") == "`grade` == 3"


# ---------------------------------------------------------------- split search through the dataset


def test_candidates_and_modes():
    data = small()
    tree = Recorder(data, min_samples=2, scores={("city", "x"): 0.9})
    best = tree.find_best_split(TreeNode(data))
    assert best == ((1, 7), None, "city", "x", 0.9, (0.9, 0.0))
    cities = [v for f, v, s in tree.seen if f == "city"]
    assert cities == ["a and b", "it's", "x", "y"]
    ages = [v for f, v, s in tree.seen if f == "age"]
    values = np.array([20.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0])
    step = max(2 / 8, 0.01)
    assert ages == sorted(set(pd.Series(values).quantile([k * step for k in range(1, 4)]).tolist()))
    tree = Recorder(data, cont_split_mode=SplitMode.MEDIAN)
    tree.find_best_split(TreeNode(data))
    assert [v for f, v, s in tree.seen if f == "age"] == [35.0]


@pytest.mark.parametrize(
    "maximize, a, b, s1, s2, better",
    [
        (True, None, 0.1, None, None, False), (True, 0.1, None, None, None, True),
        (True, 0.3, 0.3, (40, 60), (10, 90), True), (True, 0.3, 0.3, (60, 40), (40, 60), False),
        (True, 0.3, 0.3, None, (40, 60), False), (False, 0.2, 0.3, None, None, True),
        (True, float("nan"), 0.1, None, None, False), (True, 0.1, float("nan"), None, None, True),
    ],
)
def test_better_split_score(maximize, a, b, s1, s2, better):
    tree = Recorder(small(), maximize=maximize)
    assert tree.better_split_score(a, b, s1, s2) is better


@pytest.mark.parametrize(
    "score, stop_max, stop_min, rows, depth, stops",
    [
        (None, None, None, 10, 0, True), (0.3, 0.3, None, 10, 0, True), (0.3, None, 0.3, 10, 0, True),
        (0.3, None, None, 1, 0, True), (0.3, None, None, 2, 0, False), (0.3, None, None, 10, 2, True),
        (float("inf"), None, None, 10, 0, True), (float("nan"), None, None, 10, 0, True),
        (0.7, None, None, 10, 0, True),
    ],
)
def test_stop_split(score, stop_max, stop_min, rows, depth, stops):
    tree = Recorder(small(), stop_max_threshold=stop_max, stop_min_threshold=stop_min, max_depth=2)
    node = TreeNode(small(), number_of_samples=rows, depth=depth)
    node.score = score
    assert bool(tree.stop_split(node)) is stops


# ---------------------------------------------------------------- growth, texts and reports


def test_growth_conditions_and_names():
    data = small()
    tree = Recorder(data, min_samples=1, max_depth=2, threshold=2.0, scores={("city", "it's"): 1.0, ("age", 40.0): 1.5})
    tree.build_decision_tree()
    masks = [n.x_mask for n in tree.nodes]
    assert masks[1:3] == ["`city` == 'it\\'s'", "`city` != 'it\\'s'"]
    assert [n.segment_name for n in tree.nodes[1:3]] == ['`city` == "it\'s"', '`city` != "it\'s"']
    assert tree.nodes[1].number_of_samples == 2 and tree.nodes[2].number_of_samples == 6
    assert (tree.nodes[1].score, tree.nodes[2].score) == (1.0, 0.0)
    assert tree.nodes[0].child_indices == [1, 2] and tree.nodes[1].child_indices == [3, 4]
    segments = tree.get_all_segments(include_segments_below_min=True)
    assert list(segments)[:2] == ["all", '`city` != "it\'s"']
    root = segments["all"]
    assert root.business_rule_or_mask is None and root.parent_business_rule is None
    assert all(s.total_number_of_samples == 8 for s in segments.values())
    dot = tree.as_dot()
    assert dot.startswith('digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n0 [label = "score = 0.0000\nsize = 8", color = blue, shape=circle]\n0 -> 1 [label = "`city` == \\"it\'s\\""]\n')


def test_boolean_split_values_select_their_rows():
    x = pd.DataFrame({"flag": [True, False, True, True], "v": [1.0, 2.0, 3.0, 4.0]})
    data = dataset(x, pd.Series([0, 1, 0, 1], name="label"), ["flag"], ["v"])
    tree = Recorder(data)
    child = tree.create_split_node(TreeNode(data), np.True_, "==", "flag")
    assert child.x_mask == "`flag` == True" and child.number_of_samples == 3


def test_total_is_the_tree_segment():
    data = small()
    tree = Recorder(data, dataset_segment=DatasetSegment.TRAINING, threshold=2.0)
    tree.build_decision_tree()
    assert {s.total_number_of_samples for s in tree.get_all_segments(include_segments_below_min=True).values()} == {4}


def test_messages_only_for_debug(caplog):
    data = small()
    tree = Recorder(data)
    with caplog.at_level(logging.DEBUG, logger="Recorder"):
        tree.find_best_split(TreeNode(data))
    texts = [r.getMessage() for r in caplog.records]
    assert texts[0] == "Testing split on continuous column age using SplitMode.PERCENTILES"
    assert 'Testing split on categorical column "sex"' in texts and "'sex' split values = ('f', 'm')" in texts
    caplog.clear()
    tree.find_best_split(TreeNode(data))
    assert not caplog.records


# ---------------------------------------------------------------- native and method paths agree


def random_dataset(seed, n=3000):
    rng = np.random.default_rng(seed)
    texts = np.array(["plain", "it's", "back\\slash", 'say "hi"', "this and that", "x"], dtype=object)
    x = pd.DataFrame({
        "num": rng.normal(size=n).round(2),
        "f32": rng.normal(size=n).astype(np.float32),
        "ties": rng.integers(0, 6, n).astype(float),
        "flag": rng.random(n) < 0.3,
        "text": texts[rng.integers(0, len(texts), n)],
        "code": rng.integers(0, 4, n),
    })
    x.loc[rng.random(n) < 0.05, "num"] = np.nan
    y = pd.Series(rng.integers(0, 2, n), name="label")
    pred = np.where((x["num"].fillna(0) > 0.3) | (x["text"] == "it's"), 1 - y, y)
    pred = pd.Series(np.where(rng.random(n) < 0.25, 1 - pred, pred), name="pred")
    data = dataset(x, y, ["flag", "text", "code", "ties"], ["num", "f32"], pred=pred)
    return data, (pred == y).to_numpy().astype(float)


def summary(tree):
    return [(n.x_mask, n.segment_name, n.number_of_samples, n.score, n.parent_index, tuple(n.child_indices))
            for n in tree.nodes]


@pytest.mark.parametrize(
    "seed, maximize, min_samples, mode",
    [(0, False, 30, SplitMode.PERCENTILES), (1, True, 100, SplitMode.PERCENTILES), (2, False, 5, SplitMode.MEDIAN)],
)
def test_native_and_method_paths_agree(seed, maximize, min_samples, mode):
    data, correct = random_dataset(seed)
    settings = dict(maximize=maximize, threshold=1.0 if maximize else 0.0, min_samples=min_samples, max_depth=3,
                    cont_split_mode=mode)
    native = AccuracyTree(data, correct, **settings)
    AccuracyTree.scored = 0
    native.build_decision_tree()
    assert AccuracyTree.scored == 0
    CallsTree.calls = 0
    method = CallsTree(data, correct, **settings)
    method.build_decision_tree()
    assert CallsTree.calls > 0 and len(native.nodes) > 3
    assert summary(native) == summary(method)
    assert native.get_all_segments(include_segments_below_min=True) == method.get_all_segments(
        include_segments_below_min=True)
    assert native.as_dot() == method.as_dot()


def test_node_orders_follow_the_children_the_tree_makes():
    # Children made by an overriding create_split_node may hold other rows than the clause gives:
    # their search must not take the rows in value order from the parent. No orders stay held.
    data, correct = random_dataset(4)
    settings = dict(maximize=False, threshold=0.0, min_samples=30, max_depth=3)

    def widened(self, anode, asplit_value, split_symbol, column_name):
        if split_symbol in ("<=", "=="):  # every left child selects by `num` instead
            return AccuracyTree.create_split_node(self, anode, 0.0, "<=", "num")
        return AccuracyTree.create_split_node(self, anode, asplit_value, split_symbol, column_name)

    widened_tree = type("Widened", (AccuracyTree,), {"create_split_node": widened})
    native = widened_tree(data, correct, **settings)
    # The same searches, each by a tree that holds no rows in value order for the node.
    fresh = type("Fresh", (widened_tree,), {
        "find_best_split": lambda self, anode: widened_tree(data, correct, **settings).find_best_split(anode)})
    unordered = fresh(data, correct, **settings)
    native.build_decision_tree()
    unordered.build_decision_tree()
    assert len(native.nodes) > 3 and summary(native) == summary(unordered)
    plain = AccuracyTree(data, correct, **settings)
    plain.build_decision_tree()
    assert native._native_state.ordered_nodes == 0 and plain._native_state.ordered_nodes == 0


def test_back_quoted_column_names_split_and_select_their_rows():
    rng = np.random.default_rng(5)
    n = 600
    x = pd.DataFrame({"a`b": rng.choice(["p", "q", "r"], n), "c`": rng.normal(size=n).round(2)})
    correct = ((x["a`b"] == "p") | (x["c`"] > 0.5) | (rng.random(n) < 0.3)).to_numpy().astype(float)
    data = dataset(x, pd.Series(rng.integers(0, 2, n), name="label"), ["a`b"], ["c`"], cuts=(n, n))
    settings = dict(min_samples=20, max_depth=2, threshold=1.0, maximize=True)
    native, method = AccuracyTree(data, correct, **settings), CallsTree(data, correct, **settings)
    native.build_decision_tree()
    method.build_decision_tree()
    assert len(native.nodes) > 3 and summary(native) == summary(method)
    # pandas reads no doubled back quote: it checks each condition over columns renamed plainly.
    plain = x.rename(columns={"a`b": "ab", "c`": "c"})
    for node in native.nodes[1:]:
        assert {"`a``b`", "`c```"} >= set(re.findall(r"`(?:[^`]|``)*`", node.x_mask))
        pandas_text = node.x_mask.replace("`a``b`", "`ab`").replace("`c```", "`c`")
        assert node.number_of_samples == len(plain.query(pandas_text)) > 0
        assert node.segment_name.startswith("`a``b`")


def test_growth_messages_follow_the_nodes_depth_first(caplog):
    data, correct = random_dataset(8, n=1500)
    tree = AccuracyTree(data, correct, maximize=False, threshold=0.0, min_samples=60, max_depth=3)
    with caplog.at_level(logging.DEBUG, logger=type(tree).__name__):
        tree.build_decision_tree()
    expanded = {n.segment_name or "root" for n in tree.nodes if n.child_indices}
    texts = [r.getMessage() for r in caplog.records if r.name == type(tree).__name__]
    # Scoring a candidate makes its node too ("Creating split" per candidate): the expansions alone.
    growth = [t for t in texts if t.startswith("Expanding node ") and t.split(" with ")[0][len("Expanding node "):] in expanded]
    assert len(tree.nodes) > 5 and growth == [t for t in expansion_messages(tree) if t.startswith("Expanding node ")]
    best = [t for t in texts if t.startswith("Best split is for feature ")]
    assert len(best) >= len(expanded)
