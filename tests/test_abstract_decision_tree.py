"""The segment-tree engine over in-memory tables: nodes, growth, split search (native and through
the tree's methods), names, reports and DOT text."""
import copy
import logging
import operator
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from ruko.algorithms.abstract_decision_tree import BaseDecisionTree, RukoBaseDecisionTree, TreeNode
from ruko.algorithms.segment_types import SegmentSummary
from tree_messages import expansion_messages


class AccuracyTree(RukoBaseDecisionTree):
    """The metric tree's accuracy scoring (rounded to 2 decimals as the accuracy metric reports it),
    declared to the engine as its built-in score."""

    def __init__(self, x, y, pred, **kwargs):
        super().__init__(x, y, **kwargs)
        self.correct = (np.asarray(pred) == y.iloc[:, 0].to_numpy()).astype(float)

    def _native_split_score(self):
        return ("accuracy", self.correct)

    def calculate_score(self, anode):
        rows = anode.x_int_mask
        return float(np.round(np.mean(self.correct[rows]), 2)) if len(rows) else None

    scored = 0

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        AccuracyTree.scored += 1
        left = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        correct = self.correct[anode.x_int_mask]
        num_lhs, num_rhs = int(left.sum()), int((~left).sum())
        if num_lhs < 2 or num_rhs < 2:
            return None
        left_score, right_score = np.round(np.mean(correct[left]), 2), np.round(np.mean(correct[~left]), 2)
        if (num_lhs >= self.min_samples) == (num_rhs >= self.min_samples):
            if self.maximize:
                return right_score if right_score > left_score else left_score
            return right_score if right_score < left_score else left_score
        return left_score if num_lhs >= self.min_samples else right_score


class CallsTree(AccuracyTree):
    """The same scoring overridden in Python: the engine must make the per-candidate calls."""

    calls = 0

    def score_split(self, anode, **kwargs):
        CallsTree.calls += 1
        return super().score_split(anode, **kwargs)


class Recorder(RukoBaseDecisionTree):
    """Records the candidates the search offers; scores them by a table given per test."""

    def __init__(self, x, y, scores=None, **kwargs):
        super().__init__(x, y, **kwargs)
        self.seen, self.scores = [], scores or {}

    def calculate_score(self, anode):
        return 0.0

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        self.seen.append((split_feature, split_value, split_symbol))
        return self.scores.get((split_feature, split_value), 0.0)


def frame(**columns):
    return pd.DataFrame(columns)


def label_frame(n):
    return pd.DataFrame({"label": np.zeros(n, dtype=int)})


# ---------------------------------------------------------------- nodes and construction


@pytest.mark.parametrize(
    "x_mask, y_mask, x_rows, y_rows",
    [
        (None, None, [], []),
        ([True, False, True], None, [0, 2], [0, 2]),
        ([True, True], [False, True, True], [0, 1], [1, 2]),
        (np.array([0, 3, 0, 1]), None, [1, 3], [1, 3]),
    ],
)
def test_tree_node_masks(x_mask, y_mask, x_rows, y_rows):
    node = TreeNode(x_mask, y_mask, extra="ignored")
    assert list(node.x_int_mask) == x_rows and list(node.y_int_mask) == y_rows
    assert node.number_of_samples == len(x_rows)
    assert (node.parent_index, node.score, node.segment_name, node.depth, node.child_indices) == (-1, None, "", 0, [])
    if y_mask is None:
        assert node.y_mask is node.x_mask
    assert node.isleaf()
    node.child_indices.append(1)
    assert not node.isleaf()


def test_base_tree_fields_and_views():
    class Plain(BaseDecisionTree):
        def calculate_score(self, anode): ...
        def better_split_score(self, a, b): ...
        def score_split_categorical(self, anode, v, f): ...
        def score_split_continuous(self, anode, v, f): ...
        def stop_split(self, anode): ...
        def get_real_name(self, f, v): ...
        def is_node_segment_valid(self, anode): ...
        def exceeds_threshold(self, anode): ...
        def is_categorical(self, c): ...
        def is_continuous(self, c): ...

    x = frame(a=[1, 2, 3, 4, 5], b=["p", "q", "r", "s", "t"], c=[0.5] * 5)
    tree = Plain(x, label_frame(5), extra=1)
    assert (tree.number_of_samples, tree.number_of_features, tree.nodes) == (5, 3, [])
    assert tree.x_columns == ["a", "b", "c"] and tree.logger.name == "Plain"
    assert tree.get_title() == "Abstract Decision Tree"
    node = TreeNode(np.array([True, False, True, False, True]))
    first = tree.get_x_masked_feature(node)
    assert list(first) == [1, 3, 5]
    assert tree.get_x_masked_feature(node) is first
    assert list(tree.get_x_masked_feature(node, "b")) == ["p", "r", "t"]
    assert tree.get_x_masked(node).shape == (3, 3)
    with pytest.raises(ValueError):
        tree.get_x_masked_feature(node, "zz")
    for _ in range(32):
        tree.get_x_masked_feature(TreeNode(np.ones(5, dtype=bool)))
    assert tree.get_x_masked_feature(node) is not first
    with pytest.raises(TypeError):
        BaseDecisionTree(x, label_frame(5))


def test_roles_category_sets_and_names():
    n = 500
    x = frame(
        i64=np.arange(n, dtype=np.int64), f32=np.linspace(0, 1, n).astype(np.float32),
        i8=np.arange(n, dtype=np.int8) % 3, flag=np.arange(n) % 2 == 0, text=np.where(np.arange(n) % 2, "a", "b"),
    )
    tree = Recorder(x, label_frame(n))
    assert set(tree.continuous) == {"i64", "f32"} and set(tree.categorical) == {"i8", "flag", "text"}
    assert tree.num_dtypes == ["i64", "f32", "i8"]
    tree = Recorder(x, label_frame(n), categorical=["text", "nope"])
    assert set(tree.continuous) == {"i64", "f32", "i8", "flag"} and set(tree.cat_sets) == {"text"}
    assert tree.cat_sets["text"] == {"a", "b"}
    # Categorical columns (text and integer categories, an unused one, missing values): the set
    # of pandas.unique, each value of the same type.
    for categories, values in ((["z", "b", "a"], ["a", None, "b", "a"]), ([30, 10, 20], [20, 10, None, 20])):
        column = pd.Series(pd.Categorical(np.resize(np.array(values, dtype=object), n), categories=categories))
        tree = Recorder(frame(c=column, i64=np.arange(n)), label_frame(n), categorical=["c"], continuous=["i64"])
        expected = set(pd.unique(column))
        assert sorted(map(repr, tree.cat_sets["c"])) == sorted(map(repr, expected))
        assert {type(v) for v in tree.cat_sets["c"]} == {type(v) for v in expected}
    encoder = LabelEncoder().fit(["female", "male"])
    coded = frame(sex=encoder.transform(["male", "female", "male"]), age=[35.0, 40.0, 50.0])
    tree = Recorder(coded, label_frame(3), categorical=["sex"], continuous=["age"], encoders={"sex": encoder})
    assert tree.cat_sets == {"sex": {"female", "male"}} and tree.config["encoders"]["sex"] is encoder
    assert tree.get_real_name("sex", 1) == '"male"'
    assert tree.get_real_name("age", 37.5) == "37.5"
    assert tree.get_real_name("other", "Private") == '"Private"'


SIMPLIFY_CASES = [
    ("", ""),
    ("all", ""),
    ("`race` == 1", "`race`  == 1"),
    ("`race` != 0", "`race` == 1"),
    ("`race` != 0 and `race` != 1", "`race` in []"),
    ("`c` != 10 and `c` != 9 and `c` != 2", "not `c` in [10, 2, 9]"),
    ('`occupation` != "Farming and fishing"', '`occupation` != "Farming and fishing"'),
    ("`x` > 3 and `x` > 7", "`x` > 7.0"),
    ("`x` <= 0.00001", "`x` <= 1e-05"),
    ("`band` == 1", "`band`  == 1"),
    (
        '`grade` != 1 and `age` > 25.5 and `sex` != "male" and `grade` != 2 and `age` <= 60 and `grade` != 3 '
        'and `age` <= 40.0 and `sex` != "other"',
        '25.5 < `age` <= 40.0 and `grade` in [4, 5] and not `sex` in ["male", "other"]',
    ),
]


@pytest.mark.parametrize("name, simplified", SIMPLIFY_CASES)
def test_simplify_segment_name(name, simplified):
    x = frame(
        grade=[1, 2, 3, 4, 5], sex=["female", "male", "other", "male", "male"], age=[1.0] * 5, race=[0, 1, 0, 1, 0],
        c=[10, 9, 2, 1, 1], occupation=["a"] * 5, x=[1.0] * 5, band=[1] * 5,
    )
    tree = Recorder(x, label_frame(5), categorical=["grade", "sex", "race", "c", "occupation", "band"],
                    continuous=["age", "x"])
    tree.cat_sets.pop("c")
    tree.cat_sets.pop("band")
    tree.cat_sets.pop("occupation")
    assert tree.simplify_segment_name(name) == simplified


# A value of a non-numeric column as rules write it: booleans and numbers bare, texts as literals
# the condition evaluator reads back (backslash, double quote, control characters escaped).
REAL_NAME_CASES = [
    ("Private", '"Private"'),
    ("it's", '"it\'s"'),
    ('say "hi"', '"say \\"hi\\""'),
    ("a\\b", '"a\\\\b"'),
    ("k\x00a", '"k\\x00a"'),
    ("tab\there\n", '"tab\\there\\n"'),
    ("caf\u00e9 \x85", '"caf\u00e9 \\x85"'),
    (True, "True"),
    (np.bool_(False), "False"),
    (20, "20"),
    (np.float64(0.5), "0.5"),
]


@pytest.mark.parametrize("value, written", REAL_NAME_CASES)
def test_real_name_reads_back_as_the_value(value, written):
    from ruko.datasets.pandas.conditions import evaluate_condition
    tree = Recorder(frame(other=np.array([value, "x"], dtype=object)), label_frame(2), categorical=["other"])
    name = tree.get_real_name("other", value)
    assert name == written
    table = pd.DataFrame({"other": np.array([value, "x"], dtype=object)})
    assert list(evaluate_condition(table, f"`other` == {name}")) == [True, False]


# Simplified names of awkward category sets: lists keep each literal whole, and the complement is
# taken only over a set of numbers (booleans count as numbers).
AWKWARD_SIMPLIFY_CASES = [
    ({"h": ["it's", "a", "b"]}, '`h` != "it\'s" and `h` != "a"', 'not `h` in ["a", "it\'s"]'),
    ({"h": ['s "x" and y', "a b", "c"]}, '`h` != "s \\"x\\" and y" and `h` != "a b"',
     'not `h` in ["a b", "s \\"x\\" and y"]'),
    ({"h": ["a\\b", "c"]}, '`h` != "a\\\\b" and `h` == "c"', '`h`  == "c"'),
    ({"h": ["a\xa0b", "c\u200bd", "e"]}, '`h` != "a\xa0b" and `h` != "c\u200bd"',
     'not `h` in ["a\\xa0b", "c\\u200bd"]'),
    ({"h": [0.0, 1.0, np.nan]}, "`h` != 0.0 and `h` != 1.0", "not `h` in [0.0, 1.0]"),
    ({"h": [0.0, 1.0, np.nan]}, "`h` != 0.0", "`h` != 0.0"),
    ({"h": [0.0, 1.0, 2.0]}, "`h` != 0.0 and `h` != 1.0", "`h` == 2.0"),
    ({"h": [True, False]}, "`h` != True", "`h` == False"),
    ({"h": [True, False, None]}, "`h` != True", "`h` != True"),
    ({"h": [0, 1, 20, "t25"]}, "`h` != 20 and `h` != 0 and `h` != 1", 'not `h` in [0, 1, 20]'),
    ({"h": [0, "t25"]}, "`h` != 0", "`h` != 0"),
]


@pytest.mark.parametrize("columns, name, simplified", AWKWARD_SIMPLIFY_CASES)
def test_simplify_keeps_literals_and_takes_complements_of_numbers(columns, name, simplified):
    values = columns["h"]
    x = frame(h=pd.Series(values, dtype=object if any(isinstance(v, str) or v is None for v in values) else None),
              a=np.arange(len(values), dtype=float))
    tree = Recorder(x, label_frame(len(values)), categorical=["h"], continuous=["a"])
    assert tree.simplify_segment_name(name) == simplified


@pytest.mark.parametrize("change", ["replace", "add"])
def test_simplify_segment_name_follows_the_category_set_it_reads(change):
    """Names are simplified against the tree's category set as it stands: a replaced set, or one
    grown by a value, gives the simplification of its own values."""
    x = frame(grade=[1, 2, 3, 1, 2], age=[1.0] * 5)
    tree = Recorder(x, label_frame(5), categorical=["grade"], continuous=["age"])
    name = "`grade` != 1 and `grade` != 2"
    assert tree.simplify_segment_name(name) == "`grade` == 3"
    if change == "replace":
        tree.cat_sets["grade"] = {1, 2, 4}
        assert tree.simplify_segment_name(name) == "`grade` == 4"
    else:
        tree.cat_sets["grade"].add(4)
        assert tree.simplify_segment_name(name) == "not `grade` in [1, 2]"


# ---------------------------------------------------------------- rules


@pytest.mark.parametrize(
    "maximize, granular, score, rows, depth, stops",
    [
        (True, False, None, 10, 0, True),
        (True, False, 0.5, 10, 0, False),
        (True, False, 0.6, 10, 0, True),
        (True, True, 0.6, 10, 0, False),
        (True, False, float("inf"), 10, 0, True),
        (True, False, float("nan"), 10, 0, True),
        (True, False, float("-inf"), 10, 0, False),
        (False, False, float("-inf"), 10, 0, True),
        (False, False, 0.4, 10, 0, True),
        (True, False, 0.1, 1, 0, True),
        (True, False, 0.1, 10, 2, True),
        (True, False, 0.1, 10, 1, False),
    ],
)
def test_stop_split(maximize, granular, score, rows, depth, stops):
    tree = Recorder(frame(a=[1.0, 2.0]), label_frame(2), maximize=maximize, find_most_granular=granular,
                    max_depth=2, threshold=0.5)
    node = TreeNode(np.ones(rows, dtype=bool), depth=depth)
    node.score = score
    assert bool(tree.stop_split(node)) is stops


@pytest.mark.parametrize(
    "maximize, a, b, better",
    [
        (True, None, None, False), (True, 0.1, None, True), (True, 0.3, 0.3, False), (False, 0.3, 0.3, False),
        (True, 0.4, 0.3, True), (False, 0.4, 0.3, False), (True, float("nan"), 0.1, False),
        (True, float("nan"), None, False), (False, 0.1, float("nan"), True),
    ],
)
def test_better_split_score(maximize, a, b, better):
    tree = Recorder(frame(a=[1.0, 2.0]), label_frame(2), maximize=maximize)
    assert tree.better_split_score(a, b) is better


def test_exceeds_threshold_and_valid_children():
    tree = Recorder(frame(a=[1.0, 2.0]), label_frame(2), threshold=0.5, min_samples=2)
    node = TreeNode(np.ones(1, dtype=bool))
    for score, rows, passes in [(0.7, 1, False), (0.7, 2, True), (0.5, 2, False), (float("nan"), 2, False), (None, 2, False)]:
        node = TreeNode(np.ones(rows, dtype=bool))
        node.score = score
        assert tree.exceeds_threshold(node) is passes
    root, child, grandchild = (TreeNode(np.ones(3, dtype=bool)) for _ in range(3))
    root.score, child.score, grandchild.score = 0.9, 0.1, 0.9
    root.child_indices, child.child_indices = [1], [2]
    tree.nodes.extend([root, child, grandchild])
    assert tree.has_valid_children(root) and not tree.has_valid_children(grandchild)
    grandchild.score = 0.1
    assert not tree.has_valid_children(root)


# ---------------------------------------------------------------- split search


def quantile_candidates(values, min_samples, rows):
    """The thresholds of a continuous column as numpy computes them over the non-missing values."""
    values = np.asarray(values, dtype=float)
    values = values[~np.isnan(values)]
    if len(np.unique(values)) < 2:
        return []
    step = max(min_samples / rows, 0.01)
    fractions = [k * step for k in range(1, int(np.floor(1 / step)))]
    if fractions:
        return list(np.unique(np.quantile(values, fractions)))
    median = np.median(values)
    return [np.mean(values) if median == np.max(values) else median]


@pytest.mark.parametrize(
    "values, min_samples",
    [
        (np.random.default_rng(1).normal(size=1000), 2),
        (np.random.default_rng(2).normal(size=40), 10),
        (np.random.default_rng(3).integers(0, 4, 30).astype(float), 10),
        (np.random.default_rng(4).normal(size=10), 5),
        ([1, 1, 1, 5], 3),
        ([1, 5, 5, 5], 3),
        ([2.0, np.nan, 2.0, 7.0, np.nan, 7.0, 7.0], 4),
        ([3.0, 3.0, np.nan], 1),
        (np.random.default_rng(5).exponential(size=777).round(1), 0),
    ],
)
def test_continuous_candidates_match_numpy(values, min_samples):
    x = frame(v=np.asarray(values, dtype=float))
    tree = Recorder(x, label_frame(len(x)), continuous=["v"], categorical=["none"], min_samples=min_samples)
    tree.find_best_split(TreeNode(np.ones(len(x), dtype=bool)))
    offered = [v for f, v, s in tree.seen]
    expected = quantile_candidates(values, min_samples, len(x))
    assert offered == expected
    assert all(s == "<=" for f, v, s in tree.seen)


def test_categorical_candidates_and_ties():
    x = frame(c=["b", "a", "b", None, "a"], d=[2.0, 1.0, 2.0, 1.0, np.nan])
    tree = Recorder(x, label_frame(5), categorical=["c", "d"], continuous=["e"], scores={("d", 2.0): 0.0})
    assert tree.find_best_split(TreeNode(np.ones(5, dtype=bool))) == ("c", "a", 0.0)
    values = [(f, v) for f, v, s in tree.seen]
    # A missing text is offered as NaN, which selects no rows (None == None would).
    assert values[:2] == [("c", "a"), ("c", "b")] and np.isnan(values[2][1])
    assert values[3:5] == [("d", 1.0), ("d", 2.0)] and np.isnan(values[5][1])


def test_nan_score_does_not_block_better_splits():
    x = frame(c=["a", "b", "c", "a", "b", "c"])
    tree = Recorder(x, label_frame(6), categorical=["c"], scores={("c", "a"): float("nan"), ("c", "b"): 0.7},
                    threshold=0.9)
    assert tree.find_best_split(TreeNode(np.ones(6, dtype=bool))) == ("c", "b", 0.7)
    tree.scores = {("c", v): float("nan") for v in "abc"}
    assert tree.find_best_split(TreeNode(np.ones(6, dtype=bool))) is None


def test_search_messages_only_for_debug(caplog):
    x = frame(c=["a", "b", "a", "b"], v=[1.0, 2.0, 3.0, 4.0])
    tree = Recorder(x, label_frame(4), categorical=["c"], continuous=["v"], min_samples=1)
    with caplog.at_level(logging.DEBUG, logger="Recorder"):
        tree.find_best_split(TreeNode(np.ones(4, dtype=bool)))
    texts = [r.getMessage() for r in caplog.records]
    assert texts[:2] == ['Testing split on categorical colummn "c"', '"c" split values =  [\'a\', \'b\']']
    assert "Testing split on continuous colummn v" in texts and 'Best Split "(\'c\', \'a\', 0.0)"' in texts
    caplog.clear()
    tree.find_best_split(TreeNode(np.ones(4, dtype=bool)))
    assert not caplog.records


# ---------------------------------------------------------------- growth and reports


def grown_tree():
    x = frame(age=[20.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0, np.nan], sex=list("mfmfmfmf"))
    tree = Recorder(x, label_frame(8), categorical=["sex"], continuous=["age"], min_samples=1, max_depth=2,
                    threshold=-1.0, maximize=False)
    tree.scores = {("age", 35.0): -0.5, ("sex", "f"): -0.2}
    tree.build_decision_tree()
    return tree


def test_growth_order_names_and_masks():
    tree = grown_tree()
    names = [n.segment_name for n in tree.nodes]
    assert names[:3] == ["", "`age` <= 35.0", "`age` > 35.0"]
    assert names[3].startswith("`age` <= 35.0 and ")
    assert tree.nodes[0].child_indices == [1, 2] and tree.nodes[1].child_indices == [3, 4]
    assert [n.parent_index for n in tree.nodes[:5]] == [-1, 0, 0, 1, 1]
    assert [n.depth for n in tree.nodes[:5]] == [0, 1, 1, 2, 2]
    # The row with a missing age belongs to neither child of the age split.
    assert tree.nodes[1].number_of_samples + tree.nodes[2].number_of_samples == 7
    assert names[3] == '`age` <= 35.0 and `sex` == "f"'
    assert all(n.score == 0.0 for n in tree.nodes)


def test_back_quoted_column_names_split_and_simplify():
    x = frame(**{"a`ge": [20.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0, 55.0], "g`": [1, 2, 3, 1, 2, 3, 1, 2]})
    tree = Recorder(x, label_frame(8), categorical=["g`"], continuous=["a`ge"], min_samples=1, max_depth=2,
                    threshold=-1.0, maximize=False)
    tree.scores = {("g`", 1): -0.2}
    tree.build_decision_tree()
    assert [n.segment_name for n in tree.nodes[1:3]] == ["`g``` == 1.0", "`g``` != 1.0"]
    # pandas reads no doubled back quote: it checks each name over columns renamed plainly.
    plain = x.rename(columns={"a`ge": "age", "g`": "g"})
    for node in tree.nodes[1:]:
        pandas_text = node.segment_name.replace("`a``ge`", "`age`").replace("`g```", "`g`")
        assert np.flatnonzero(node.x_mask).tolist() == plain.query(pandas_text).index.tolist()
    # The categories of a column are found from its back-quoted token.
    assert tree.simplify_segment_name("`g``` != 1 and `a``ge` > 3 and `g``` != 2") == "`a``ge` > 3.0 and `g``` == 3"


def test_segment_reports():
    tree = grown_tree()
    everything = tree.get_all_segments(include_segments_below_min=True)
    order = [s.raw_business_rule for s in everything.values()]
    assert order[:2] == ["", "`age` > 35.0"] and order[-1].startswith("`age` <= 35.0 and")
    root = everything["all"]
    assert isinstance(root, SegmentSummary) and root.parent_business_rule is None
    assert root.business_rule_or_mask is tree.nodes[0].x_mask and root.total_number_of_samples == 8
    assert everything["`age` > 35.0"].parent_business_rule == ""
    raw = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    assert list(raw)[:2] == ["all", "`age` > 35.0"]
    tree.threshold = 0.5
    assert list(tree.get_segments()) == list(everything)
    assert tree.get_all_segments() == {k: v for k, v in everything.items() if v.number_of_samples > 1}


def test_as_dot_escapes_quotes():
    tree = grown_tree()
    tree.nodes[4].score = None
    tree.threshold = 0.5
    dot = tree.as_dot()
    assert dot.startswith('digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n0 [label = "score = 0.0000\nsize = 8", color=red, shape=circle]\n')
    assert '[label = "`sex` == \\"f\\""]' in dot
    assert '4 [label = "score = None\n size = ' in dot and dot.endswith("]\n\n}")


# ---------------------------------------------------------------- native and method paths agree


def random_data(seed, n=4000):
    rng = np.random.default_rng(seed)
    texts = np.array(["plain", "it's", "back\\slash", 'say "hi"', "this and that", "x"], dtype=object)
    x = pd.DataFrame({
        "num": rng.normal(size=n).round(2),
        "f32": rng.normal(size=n).astype(np.float32),
        "ties": rng.integers(0, 6, n).astype(float),
        "flag": rng.random(n) < 0.3,
        "text": texts[rng.integers(0, len(texts), n)],
        "code": rng.integers(0, 4, n),
        "cat": pd.Categorical(rng.choice(["z", "b", "m"], n), categories=["z", "m", "b"]),
    })
    x.loc[rng.random(n) < 0.05, "num"] = np.nan
    x.loc[rng.random(n) < 0.05, "ties"] = np.nan
    y = pd.DataFrame({"label": rng.integers(0, 2, n)})
    pred = np.where((x["num"].fillna(0) > 0.3) | (x["text"] == "it's"), 1 - y["label"], y["label"])
    pred = np.where(rng.random(n) < 0.25, 1 - pred, pred)
    return x, y, pred


def tree_summary(tree):
    return [(n.segment_name, n.number_of_samples, n.score, n.parent_index, tuple(n.child_indices)) for n in tree.nodes]


@pytest.mark.parametrize("seed, maximize, min_samples", [(0, False, 30), (1, True, 100), (2, False, 5), (3, True, 2)])
def test_native_and_method_paths_agree(seed, maximize, min_samples):
    x, y, pred = random_data(seed)
    settings = dict(categorical=["flag", "text", "code", "cat", "ties"], continuous=["num", "f32"],
                    maximize=maximize, threshold=0.0 if not maximize else 1.0, min_samples=min_samples, max_depth=4)
    native = AccuracyTree(x, y, pred, **settings)
    AccuracyTree.scored = 0
    native.build_decision_tree()
    assert AccuracyTree.scored == 0
    CallsTree.calls = 0
    method = CallsTree(x, y, pred, **settings)
    method.build_decision_tree()
    assert CallsTree.calls > 0
    assert len(native.nodes) > 3
    assert tree_summary(native) == tree_summary(method)
    for a, b in zip(native.nodes, method.nodes):
        assert np.array_equal(a.x_mask, b.x_mask)
    assert list(native.get_all_segments(include_segments_below_min=True)) == list(
        method.get_all_segments(include_segments_below_min=True))
    assert native.as_dot() == method.as_dot()


@pytest.mark.parametrize("columns", [["num", "text", "icat"], ["num", "icat"], ["icat", "cat"], ["icat", "flag"]])
def test_native_split_values_have_the_type_of_the_tables_array(columns):
    # A category read once per tree must be the value the node's first row with it gives in the
    # table's array, whose type the other columns decide (12, 12.0, ...), missing values included.
    x, y, pred = random_data(8, n=2000)
    rng = np.random.default_rng(8)
    x["icat"] = pd.Categorical(rng.integers(0, 5, len(x)) * 3)
    x.loc[rng.random(len(x)) < 0.05, "icat"] = np.nan
    codes, label = x["icat"].cat.codes.to_numpy(), y["label"].to_numpy()
    pred = np.where(rng.random(len(x)) < np.select([codes < 0, codes % 2 == 1], [0.9, 0.6], 0.1), 1 - label, label)
    categorical = [c for c in columns if c != "num"]
    settings = dict(categorical=categorical, continuous=[c for c in columns if c == "num"], maximize=False,
                    threshold=0.0, min_samples=20, max_depth=3)
    native, method = AccuracyTree(x[columns], y, pred, **settings), CallsTree(x[columns], y, pred, **settings)
    native.build_decision_tree()
    method.build_decision_tree()
    assert sum("`icat`" in n.segment_name for n in native.nodes) > 4
    assert tree_summary(native) == tree_summary(method)


def widened(self, anode, splitfunc, split_value, split_symbol, column_name):
    """Every left child selects by `f32` instead: children whose rows the parent's orders do not give."""
    if split_symbol in ("<=", "=="):
        return RukoBaseDecisionTree.create_split_node(self, anode, operator.le, 0.0, "<=", "f32")
    return RukoBaseDecisionTree.create_split_node(self, anode, splitfunc, split_value, split_symbol, column_name)


@pytest.mark.parametrize("maximize, children", [(False, None), (True, widened)])
def test_native_accuracy_of_values_other_than_0_and_1(maximize, children):
    # Quarters: every order of additions sums them exactly, so the per-call means are the native ones.
    x, y, pred = random_data(6, n=1500)
    values = np.random.default_rng(6).integers(0, 5, len(x)) / 4
    settings = dict(categorical=["text", "code", "ties"], continuous=["num", "f32"], maximize=maximize,
                    threshold=1.0 if maximize else 0.0, min_samples=40, max_depth=3)
    hooks = {"create_split_node": children} if children else {}
    native = type("Native", (AccuracyTree,), hooks)(x, y, pred, **settings)
    method = type("Calls", (CallsTree,), hooks)(x, y, pred, **settings)
    native.correct = method.correct = values
    AccuracyTree.scored = 0
    native.build_decision_tree()
    assert AccuracyTree.scored == 0 and len(native.nodes) > 3
    method.build_decision_tree()
    assert tree_summary(native) == tree_summary(method)


@pytest.mark.parametrize("quarters, share", [(False, 0.95), (False, 0.05), (True, 0.95), (True, 0.05)])
def test_native_search_of_a_node_the_engine_did_not_make(quarters, share):
    # Without the rows in value order the search reads a map of all rows: large nodes through the
    # columns' own orders, small ones by sorting their values.
    x, y, pred = random_data(6, n=3000)
    rng = np.random.default_rng(1)
    settings = dict(categorical=["text", "code", "ties"], continuous=["num", "f32"], maximize=False, threshold=0.0,
                    min_samples=20)
    native, method = AccuracyTree(x, y, pred, **settings), CallsTree(x, y, pred, **settings)
    if quarters:
        native.correct = method.correct = rng.integers(0, 5, len(x)) / 4
    mask = rng.random(len(x)) < share
    assert native.find_best_split(TreeNode(mask)) == method.find_best_split(TreeNode(mask))


def test_node_orders_follow_the_children_the_tree_makes():
    # Children made by an overriding create_split_node may hold other rows than the clause gives:
    # their search must not take the rows in value order from the parent. No orders stay held.
    x, y, pred = random_data(5, n=1500)
    settings = dict(categorical=["text", "code"], continuous=["num", "f32"], maximize=False, threshold=0.0,
                    min_samples=30, max_depth=3)

    def widened(self, anode, splitfunc, split_value, split_symbol, column_name):
        if split_symbol in ("<=", "=="):  # every left child selects by `f32` instead
            return AccuracyTree.create_split_node(self, anode, operator.le, 0.0, "<=", "f32")
        return AccuracyTree.create_split_node(self, anode, splitfunc, split_value, split_symbol, column_name)

    native = type("Widened", (AccuracyTree,), {"create_split_node": widened})(x, y, pred, **settings)
    method = type("WidenedCalls", (CallsTree,), {"create_split_node": widened})(x, y, pred, **settings)
    native.build_decision_tree()
    method.build_decision_tree()
    assert len(native.nodes) > 3 and tree_summary(native) == tree_summary(method)
    plain = AccuracyTree(x, y, pred, **settings)
    plain.build_decision_tree()
    assert native._native_state.ordered_nodes == 0 and plain._native_state.ordered_nodes == 0


@pytest.mark.parametrize("duplicate", [lambda t: pickle.loads(pickle.dumps(t)), copy.deepcopy])
def test_copies_hold_an_empty_native_state_and_grow_alike(duplicate):
    # The native state is a cache of what the tables give again: a copy starts without it.
    x, y, pred = random_data(6, n=1200)
    tree = AccuracyTree(x, y, pred, categorical=["text", "code"], continuous=["num", "f32"], maximize=False,
                        threshold=0.0, min_samples=30, max_depth=3)
    tree.build_decision_tree()
    copied = duplicate(tree)
    assert tree._native_state.prepared_columns == 4 and copied._native_state.prepared_columns == 0
    assert tree_summary(copied) == tree_summary(tree)
    copied.build_decision_tree()
    assert copied._native_state.prepared_columns == 4 and tree_summary(copied) == tree_summary(tree)


def test_native_path_follows_hook_overrides():
    x, y, pred = random_data(7, n=600)

    class OnlyText(AccuracyTree):
        def is_split_feature(self, acolumn):
            return acolumn == "text"

    tree = OnlyText(x, y, pred, categorical=["text", "code"], continuous=["num"], maximize=False, threshold=0.0)
    tree.build_decision_tree()
    assert len(tree.nodes) > 1
    assert all("`text`" in n.segment_name for n in tree.nodes[1:])


def test_native_path_follows_role_overrides():
    # `code` is listed as categorical, but the tree's own role methods make it continuous.
    x, y, pred = random_data(7, n=1500)
    pred = np.where(x["code"].to_numpy() >= 2, 1 - y["label"].to_numpy(), pred)
    hooks = {"is_categorical": lambda self, c: c == "text", "is_continuous": lambda self, c: c in ("num", "code")}
    settings = dict(categorical=["text", "code"], continuous=["num"], maximize=False, threshold=0.0, min_samples=30,
                    max_depth=3)
    native = type("Roles", (AccuracyTree,), hooks)(x, y, pred, **settings)
    method = type("RolesCalls", (CallsTree,), hooks)(x, y, pred, **settings)
    native.build_decision_tree()
    method.build_decision_tree()
    assert any("`code` <= " in n.segment_name for n in native.nodes)
    assert tree_summary(native) == tree_summary(method)


def test_fallback_threshold_message(caplog):
    x = frame(v=[1.0, 5.0, 5.0, 5.0])
    tree = Recorder(x, label_frame(4), continuous=["v"], categorical=["none"], min_samples=3)
    with caplog.at_level(logging.DEBUG, logger="Recorder"):
        tree.find_best_split(TreeNode(np.ones(4, dtype=bool)))
    texts = [r.getMessage() for r in caplog.records]
    assert any(t.startswith("Split Issues on v = Counter(") for t in texts)
    assert tree.seen == [("v", 4.0, "<=")]


def test_native_search_refuses_rows_outside_the_data():
    x, y, pred = random_data(9, n=40)
    tree = AccuracyTree(x, y, pred, threshold=0.0, maximize=False)
    with pytest.raises(ValueError, match="outside"):
        tree.find_best_split(TreeNode(np.ones(41, dtype=bool)))


def test_native_scorer_declaration_is_checked():
    x, y, pred = random_data(8, n=50)

    class Broken(AccuracyTree):
        def _native_split_score(self):
            return ("nope", self.correct)

    with pytest.raises(ValueError, match="Unknown native split scorer"):
        Broken(x, y, pred, threshold=0.0, maximize=False).build_decision_tree()

    class Short(AccuracyTree):
        def _native_split_score(self):
            return ("accuracy", self.correct[:3])

    with pytest.raises(ValueError, match="one value per row"):
        Short(x, y, pred, threshold=0.0, maximize=False).build_decision_tree()


def test_growth_messages_follow_the_nodes_depth_first(caplog):
    x, y, pred = random_data(8, n=1500)
    tree = AccuracyTree(x, y, pred, categorical=["text", "code"], continuous=["num", "f32"], maximize=False,
                        threshold=0.0, min_samples=60, max_depth=3)
    with caplog.at_level(logging.DEBUG, logger=type(tree).__name__):
        tree.build_decision_tree()
    expanded = {n.segment_name or "root" for n in tree.nodes if n.child_indices}
    texts = [r.getMessage() for r in caplog.records if r.name == type(tree).__name__]
    growth = [t for t in texts if t.startswith("Creating split ") or
              (t.startswith("Expanding node ") and t.split(" with ")[0][len("Expanding node "):] in expanded)]
    assert len(tree.nodes) > 5 and growth == expansion_messages(tree)
    best = [t for t in texts if t.startswith("Best split is for feature ")]
    assert len(best) >= len(expanded)
