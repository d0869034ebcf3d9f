"""The exploratory segmentation tree, its summary, the Hellinger test and the exploratory pipeline,
with SciPy's two-sample Kolmogorov-Smirnov test as the oracle for scores and p-values."""
import gc
import logging
import math
import operator
import pickle
import sys
import threading
import weakref

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from ruko.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from ruko.eda_decisiontree import (BaseEDADecisionTree, RukoBaseEDADecisionTree, RukoEDADecisionTree,
                                   replace_single_quotes)
from ruko.pipelines import BiasEDAPipeline
from ruko.pipelines.eda_pipeline import (GetEDASegmentsStep, calculate_hellinger_distance,
                                         calculate_subset_distance_dist, hellinger_distance)
from tree_nodes import nodes


def planted(n=3000, seed=0, nan_share=0.0):
    """Target 1 far more often where g == "a" and age > 45; a second column of noise."""
    rng = np.random.default_rng(seed)
    age = rng.normal(40, 10, n)
    if nan_share:
        age[rng.random(n) < nan_share] = np.nan
    x = pd.DataFrame({"g": rng.choice(["a", "b", "c"], n), "age": age, "noise": rng.integers(0, 4, n)})
    y = pd.Series(((x.g == "a") & (x.age > 45)) | (rng.random(n) < 0.2)).astype(int)
    return x, y


class ScoredPerCandidate(RukoEDADecisionTree):
    """Overrides the split scores with the same rule, so every candidate goes through the metric."""

    def score_split_categorical(self, split_value, split_col_idx):
        return super().score_split_categorical(split_value, split_col_idx)

    def score_split_continuous(self, split_value, split_col_idx):
        return super().score_split_continuous(split_value, split_col_idx)


def grow(cls=RukoEDADecisionTree, data=None, **settings):
    x, y = data or planted()
    settings = {"categorical": ["g", "noise"], "continuous": ["age"], "min_samples": 100, "max_depth": 3, **settings}
    return cls(x, y, **settings)


# ---------------------------------------------------------------- classes and construction
@pytest.mark.parametrize("cls", [BaseEDADecisionTree, RukoBaseEDADecisionTree])
def test_only_the_concrete_tree_can_be_made(cls):
    x, y = planted(50)
    with pytest.raises(TypeError):
        cls(x, y)


def test_root_record_and_its_score():
    x, y = planted(200)
    root = RukoEDADecisionTree(x, y, build=False)
    assert root.mask.all() and root.number_of_samples == 200 and root.number_of_features == 3
    assert root.x_mask.equals(x) and root.y_mask.equals(y)
    assert (root.score, root.significance) == (0.0, 1.0)
    assert root.children == [] and root.isleaf() and root.split_column is None and root.split_item is None
    assert set(root.config) == {"distance_metric", "continuous", "categorical", "cat_sets", "threshold"}
    assert root.distance_metric is ks_2samp and root.threshold == 0.05


def test_mask_is_the_nodes_own_copy():
    x, y = planted(20)
    mask = [True] * 10 + [False] * 10
    node = RukoEDADecisionTree(x, y, mask=mask, build=False)
    mask[0] = False
    assert node.mask[0] and node.number_of_samples == 10


@pytest.mark.parametrize("given, expect_cat, expect_cont", [
    ({"categorical": ["g"]}, {"g"}, {"age", "noise"}),
    ({"continuous": ["age"]}, {"g", "noise"}, {"age"}),
    ({"categorical": [""], "continuous": ["age"]}, {"g", "noise"}, {"age"}),
    ({"categorical": [0], "continuous": ["age"]}, {"g", "noise"}, {"age"}),
])
def test_kind_completion(given, expect_cat, expect_cont):
    x, y = planted(100)
    node = RukoEDADecisionTree(x, y, build=False, **given)
    assert set(node.categorical) == expect_cat and set(node.continuous) == expect_cont


def test_cat_sets_use_encoders_and_a_given_map_stays():
    class Upper:
        def inverse_transform(self, values):
            return [str(v).upper() for v in values]

    x, y = planted(100)
    node = RukoEDADecisionTree(x, y, build=False, categorical=["g", "noise"], continuous=["age"],
                               encoders={"g": Upper()})
    assert node.config["cat_sets"] == {"g": {"A", "B", "C"}, "noise": {0, 1, 2, 3}}
    given = {"g": {"z"}}
    node = RukoEDADecisionTree(x, y, build=False, cat_sets=given, extra="kept")
    assert node.config["cat_sets"] is given and node.config["extra"] == "kept"


@pytest.mark.parametrize("settings, stops", [
    ({"min_samples": 2, "mask": [True] + [False] * 9}, True),
    ({"min_samples": 0, "mask": [True] + [False] * 9}, False),
    ({"max_depth": 2, "depth": 2}, True),
    ({"max_depth": 2, "depth": 1}, False),
    ({"max_depth": -1, "depth": 50}, False),
])
def test_stop_rule(settings, stops):
    x, y = planted(10)
    assert RukoEDADecisionTree(x, y, build=False, **settings).stop_split() is stops


def test_validity_compares_strictly_with_the_threshold():
    x, y = planted(100)
    node = RukoEDADecisionTree(x, y, build=False, min_samples=100)
    node.significance = 0.05
    assert not node.is_valid_segment()
    node.significance = 0.01
    assert node.is_valid_segment()
    node.number_of_samples = 99
    assert not node.is_valid_segment()


# ---------------------------------------------------------------- scores against SciPy
def test_every_node_score_is_scipys():
    tree = grow(data=planted(nan_share=0.05))
    assert len(nodes(tree)) > 5
    for node in nodes(tree):
        expected = ks_2samp(tree.y, tree.y[node.mask])
        assert node.score == expected.statistic
        assert node.significance == pytest.approx(expected.pvalue, abs=1e-9)


class Subclassed(RukoEDADecisionTree):
    """A subclass that changes nothing: each node's p-value is made as the node is made."""


@pytest.mark.parametrize("cls", [RukoEDADecisionTree, Subclassed])
def test_every_node_p_value_is_scipys_to_the_last_digits(cls):
    """The plain class makes its nodes' exact p-values together once the tree is grown."""
    x, y = planted(2500, seed=5)
    tree = grow(cls, data=(x, y), min_samples=40, max_depth=4)
    assert len(nodes(tree)) > 15
    for node in nodes(tree):
        expected = ks_2samp(y, y[node.mask]).pvalue
        assert node.significance == pytest.approx(expected, rel=1e-12, abs=0)


def test_a_grown_tree_searches_its_nodes_again_as_it_grew_them():
    """Once grown, the tree lets its columns' native forms go; a later search makes them again."""
    tree = grow(data=planted(2000, seed=2, nan_share=0.05), max_depth=2)
    searched = [node for node in nodes(tree) if node.children]
    assert len(searched) >= 2
    for node in searched:
        score, column, item = node.find_best_split()
        assert (column, item) == (node.split_column, node.split_item)
        node.children = []
        node.create_split_node(operator.le if isinstance(item, float) else operator.eq, item,
                               "<=" if isinstance(item, float) else "==", type(node), tree.x.columns[column])
        assert np.array_equal(node.children[0].mask, node.mask & (
            (tree.x.iloc[:, column] <= item) if isinstance(item, float) else (tree.x.iloc[:, column] == item)).to_numpy())


def test_large_target_uses_the_asymptotic_p_value():
    x, y = planted(30000, seed=3)
    node = RukoEDADecisionTree(x, y, mask=(x.g == "a").to_numpy(), build=False)
    expected = ks_2samp(y, y[(x.g == "a").to_numpy()])
    assert node.score == expected.statistic
    assert node.significance == pytest.approx(expected.pvalue, abs=1e-9)


@pytest.mark.parametrize("nan_share", [0.0, 0.1])
def test_native_split_search_equals_scoring_each_candidate(nan_share):
    data = planted(nan_share=nan_share)
    fast, slow = grow(data=data), grow(ScoredPerCandidate, data=data)
    pairs = list(zip(nodes(fast), nodes(slow)))
    assert len(nodes(fast)) == len(nodes(slow))
    for a, b in pairs:
        assert (a.split_column, a.segment_name) == (b.split_column, b.segment_name)
        assert a.split_item == pytest.approx(b.split_item) if isinstance(a.split_item, float) else a.split_item == b.split_item


def awkward(seed, classes):
    """Quoted texts and missing values, tied integer values with NaN, a target of `classes` values."""
    rng = np.random.default_rng(seed)
    n = 700
    words = np.array(["it's", 'say "hi"', "plain", "a`b"], dtype=object)
    g = words[rng.integers(0, 4, n)]
    g[rng.random(n) < 0.1] = None
    steps = rng.integers(0, 6, n).astype(float)
    steps[rng.random(n) < 0.15] = np.nan
    x = pd.DataFrame({"g": g, "steps": steps, "v": rng.normal(0, 1, n)})
    y = pd.Series(rng.integers(0, classes, n) + np.where((x.v > 0.5) & (x.g == "plain"), classes // 2, 0))
    return x, y


@pytest.mark.parametrize("seed, classes, metric", [(0, 3, "ks"), (1, 2, "ks"), (2, 300, "ks"),
                                                   (3, 3, "hellinger"), (4, 2, "hellinger")])
def test_native_search_equals_per_candidate_scoring_on_awkward_data(seed, classes, metric):
    """Splits, names and split distances; the native search draws from numpy's generator as the
    Hellinger metric's calls do, so the nodes' significances and the generator's state agree."""
    data = awkward(seed, classes)
    settings = {"categorical": ["g"], "continuous": ["steps", "v"], "min_samples": 40, "max_depth": 3}
    if metric == "hellinger":
        settings["distance_metric"] = hellinger_distance
    np.random.seed(seed)
    fast = grow(data=data, **settings)
    fast_state = np.random.get_state()
    np.random.seed(seed)
    slow = grow(ScoredPerCandidate, data=data, **settings)
    assert same_generator_state(fast_state, np.random.get_state())
    assert [n.segment_name for n in nodes(fast)] == [n.segment_name for n in nodes(slow)]
    assert [n.significance for n in nodes(fast)] == pytest.approx([n.significance for n in nodes(slow)], rel=1e-12)
    assert len(nodes(fast)) > 3
    for a, b in zip(nodes(fast), nodes(slow)):
        (fast_score, *fast_split), (slow_score, *slow_split) = a.find_best_split(), b.find_best_split()
        # Distances from class counts are the metric's, bit for bit.
        assert fast_split == slow_split and fast_score == slow_score


def same_generator_state(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and a[2:] == b[2:]


def logged_data(seed, classes):
    """The awkward table with an integer category, an integer threshold column of few values and
    a column of one value beside missing ones."""
    x, y = awkward(seed, classes)
    rng = np.random.default_rng(seed + 10)
    x["k"] = rng.integers(0, 3, len(x))
    x["count"] = rng.integers(0, 4, len(x))
    x["flat"] = np.where(rng.random(len(x)) < 0.3, np.nan, 2.5)
    return x, y


def grown_with_debug(cls, data, caplog, level, seed, **settings):
    """The tree, its debug texts, its segments and numpy's generator state after it grew."""
    np.random.seed(seed)
    caplog.clear()
    with caplog.at_level(level):
        tree = grow(cls, data=data, **settings)
    texts = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    segments = {name: (mask.tolist(), score, p) for name, (mask, score, p) in tree.get_segments(False).items()}
    return texts, segments, np.random.get_state()


@pytest.mark.parametrize("seed, classes, metric, min_samples", [(0, 3, "ks", 40), (2, 300, "ks", 30),
                                                                (3, 3, "hellinger", 40), (4, 2, "hellinger", 25)])
def test_debug_logging_keeps_the_native_search_and_its_texts_are_per_candidates(seed, classes, metric, min_samples,
                                                                               caplog):
    """With DEBUG on the native search runs (numpy's generator is left as with DEBUG off) and writes
    the texts that scoring each candidate writes, in order: tables as numpy prints them, the median
    alone and every distinct value where the quantiles leave one candidate, passed-over candidates."""
    data = logged_data(seed, classes)
    settings = {"categorical": ["g", "k"], "continuous": ["steps", "v", "count", "flat"], "min_samples": min_samples,
                "max_depth": 4, "threshold": 0.5}
    if metric == "hellinger":
        settings["distance_metric"] = hellinger_distance
    texts, segments, state = grown_with_debug(RukoEDADecisionTree, data, caplog, logging.DEBUG, seed, **settings)
    slow_texts, slow_segments, slow_state = grown_with_debug(ScoredPerCandidate, data, caplog, logging.DEBUG, seed,
                                                             **settings)
    _, quiet_segments, quiet_state = grown_with_debug(RukoEDADecisionTree, data, caplog, logging.INFO, seed, **settings)
    assert texts == slow_texts
    assert any(t.endswith("split values =  [np.float64(2.5)]") for t in texts)
    assert any(t.startswith("count split values =  [0 1") for t in texts)
    for other, other_state in ((slow_segments, slow_state), (quiet_segments, quiet_state)):
        assert same_generator_state(state, other_state)
        assert list(segments) == list(other) and len(segments) > 2
        for name, (mask, score, p) in segments.items():
            assert (mask, score) == other[name][:2] and p == pytest.approx(other[name][2], rel=1e-12)


def test_debug_logging_grows_the_quiet_trees_nodes_over_boolean_thresholds(caplog):
    """numpy takes no quantile of booleans: the log lists the native thresholds instead of failing."""
    x, y = planted(600, seed=9)
    x["flag"] = x.age > 40
    settings = {"categorical": ["g"], "continuous": ["flag", "age"], "min_samples": 50, "max_depth": 2}
    quiet = grow(data=(x, y), **settings)
    with caplog.at_level(logging.DEBUG):
        logged = grow(data=(x, y), **settings)
    assert [n.segment_name for n in nodes(logged)] == [n.segment_name for n in nodes(quiet)]
    assert "flag split values =  [0. 1.]" in caplog.messages


def test_a_grown_tree_keeps_no_native_state_in_its_nodes():
    """Nodes hold only their own fields, a tree pickles, and its native state goes with it."""
    x, y = planted(1500, seed=8)
    tree = grow(data=(x, y), max_depth=2)
    assert len(nodes(tree)) > 3
    assert not [key for node in nodes(tree) for key in vars(node) if key.startswith("_")]
    copied = pickle.loads(pickle.dumps(tree))
    assert list(copied.get_segments()) == list(tree.get_segments())
    watched = weakref.ref(x)
    del x, tree, copied
    gc.collect()
    assert watched() is None


@pytest.mark.parametrize("metric, declared", [(ks_2samp, ("ks", None)), (hellinger_distance, ("hellinger", None)),
                                              (lambda r, s: (0.0, 1.0), None)])
def test_the_tree_declares_its_built_in_split_score(metric, declared):
    x, y = planted(100)
    assert RukoEDADecisionTree(x, y, distance_metric=metric, build=False)._native_split_score() == declared


def test_a_declaration_of_no_score_takes_the_per_candidate_path():
    scored = []

    class Declines(RukoEDADecisionTree):
        def _native_split_score(self):
            return None

        def _score_masked_segment(self, masked_segment):
            scored.append(masked_segment)
            return super()._score_masked_segment(masked_segment)

    x, y = planted(300)
    assert Declines(x, y, build=False).find_best_split() == RukoEDADecisionTree(x, y, build=False).find_best_split()
    assert scored


def test_split_scores_are_the_larger_side_distance():
    x, y = planted(400)
    node = RukoEDADecisionTree(x, y, build=False)
    left = (x.g == "a").to_numpy()
    expected = max(ks_2samp(y, y[left]).statistic, ks_2samp(y, y[~left]).statistic)
    assert node.score_split_categorical("a", 0) == pytest.approx(expected, abs=1e-12)
    le = (x.age <= 40).to_numpy()
    expected = max(ks_2samp(y, y[le]).statistic, ks_2samp(y, y[~le]).statistic)
    assert node.score_split_continuous(40.0, 1) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("value", ["zzz", "a"])
def test_split_with_a_side_of_fewer_than_two_rows_scores_zero(value):
    x = pd.DataFrame({"g": ["a"] + ["b"] * 5})
    y = pd.Series([1, 0, 0, 1, 0, 1])
    node = RukoEDADecisionTree(x, y, categorical=["g"], continuous=[], build=False)
    assert node.score_split_categorical(value, 0) == 0.0


def test_side_distances_in_order_and_nan_side_rules():
    calls = []

    def metric(reference, sample):
        calls.append(len(sample))
        return {3: (0.3, 0.5), 4: (0.7, 0.5)}.get(len(sample), (0.0, 1.0))

    x = pd.DataFrame({"g": ["a"] * 3 + ["b"] * 4})
    y = pd.Series([0, 1, 0, 1, 1, 0, 0])
    node = RukoEDADecisionTree(x, y, categorical=["g"], continuous=[], distance_metric=metric, build=False)
    calls.clear()
    assert node.score_split_categorical("a", 0) == 0.7 and calls == [3, 4]

    nan_right = RukoEDADecisionTree(x, y, categorical=["g"], continuous=[], build=False,
                                    distance_metric=lambda r, s: (math.nan if len(s) == 4 else 0.2, 0.5))
    assert math.isnan(nan_right.score_split_categorical("a", 0))


# ---------------------------------------------------------------- split search
def test_quantile_candidates_match_numpy():
    x, y = planted(400)
    seen = []

    class Recording(RukoEDADecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            seen.append(split_value)
            return 0.0

    Recording(x[["age"]], y, continuous=["age"], categorical=[], min_samples=12, build=False).find_best_split()
    levels = [i * 0.03 for i in range(1, 33)]
    candidates = np.unique(np.quantile(x.age, levels))
    assert np.array_equal(np.array(seen), candidates[candidates < x.age.max()])


@pytest.mark.parametrize("rows, min_samples", [(10, 6), (10, 4)])
def test_few_levels_give_every_distinct_value(rows, min_samples):
    x = pd.DataFrame({"v": np.arange(rows, dtype=float)})
    seen = []

    class Recording(RukoEDADecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            seen.append(split_value)
            return 0.0

    Recording(x, pd.Series(np.arange(rows) % 2), continuous=["v"], categorical=[], min_samples=min_samples,
              build=False).find_best_split()
    # The maximum leaves the greater side without rows, so it is passed over.
    assert seen == list(np.arange(rows - 1, dtype=float))


@pytest.mark.parametrize("values, min_samples", [
    (np.arange(10), 6),  # every distinct value, of the column's own type
    (np.random.default_rng(39).normal(size=600).astype(np.float32), 2),  # float32 quantiles as numpy takes them
    (np.array([3.0, 3.0, np.nan, 3.0]), 1),  # one value beside a missing one: its one quantile
    (np.array([2, 2, 2, 2, 7]), 5),  # the median leaves one value: every distinct value instead
    (np.float32([1.5, 1.5, np.nan]), 3),  # the median alone, of the column's float type
])
def test_logged_split_values_are_numpys(values, min_samples, caplog):
    x, y = pd.DataFrame({"v": values}), pd.Series(np.arange(len(values)) % 2)
    with caplog.at_level(logging.DEBUG):
        RukoEDADecisionTree(x, y, continuous=["v"], categorical=[], min_samples=min_samples, build=False).find_best_split()
    present = values[~np.isnan(values)] if values.dtype.kind == "f" else values
    step = max(min_samples / len(values), 0.01)
    expected = np.unique(np.quantile(present, [i * step for i in range(1, int(np.floor(1 / step)))]))
    if len(expected) == 0:
        expected = [np.median(present)]
    if len(expected) == 1 and len(np.unique(present)) > 1:
        expected = np.unique(present)
    assert f"v split values =  {expected}" in [r.getMessage() for r in caplog.records]


def test_missing_values_neither_become_quantiles_nor_candidates():
    x = pd.DataFrame({"v": [1.0, 2.0, np.nan, 3.0, 4.0, np.nan, 5.0, 6.0]})
    y = pd.Series([0, 0, 1, 0, 1, 1, 1, 1])
    node = RukoEDADecisionTree(x, y, continuous=["v"], categorical=[], min_samples=1, build=False)
    score, column, value = node.find_best_split()
    assert column == 0 and not math.isnan(value) and value < 6.0


def test_node_with_single_values_has_no_split():
    x = pd.DataFrame({"g": ["a"] * 5, "v": [1.0] * 5})
    node = RukoEDADecisionTree(x, pd.Series([0, 1, 0, 1, 1]), categorical=["g"], continuous=["v"], build=False)
    assert node.find_best_split() == (-math.inf, None, None)


def test_equal_scores_keep_the_first_candidate():
    x = pd.DataFrame({"p": ["u", "w", "u", "w"], "q": ["u", "w", "u", "w"]})

    node = RukoEDADecisionTree(x, pd.Series([0, 1, 0, 1]), categorical=["p", "q"], continuous=[], min_samples=1,
                               build=False, distance_metric=lambda r, s: (0.5, 0.5))
    assert node.find_best_split()[1:] == (0, "u")


def test_a_missing_category_is_never_chosen():
    """Its "==" side has no rows: chosen, it would make an empty child and one equal to its parent."""
    x = pd.DataFrame({"g": ["a", None, "b", None, "a", "b"]})
    node = RukoEDADecisionTree(x, pd.Series([1, 0, 0, 0, 1, 0]), categorical=["g"], continuous=[], min_samples=1,
                               build=False)
    assert node.find_best_split()[2] in ("a", "b")


def test_child_masks_are_pandas_comparisons_of_the_clause():
    """Categorical, integer and float columns with missing values: each child's mask is its
    parent's mask and pandas' comparison of the split column with the split value."""
    rng = np.random.default_rng(7)
    n = 1500
    x = pd.DataFrame({"c": pd.Categorical(rng.choice(["p", "q", None], n)), "k": rng.integers(0, 3, n),
                      "v": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n))})
    y = pd.Series(((x.v > 0.3) & (x.c == "p")) | (x.k == 1)).astype(int)
    tree = grow(data=(x, y), categorical=["c", "k"], continuous=["v"], min_samples=50, max_depth=3)
    assert {tree.x.columns[node.split_column] for node in nodes(tree) if node.children} == {"c", "k", "v"}
    for node in nodes(tree):
        if not node.children:
            continue
        column = tree.x.iloc[:, node.split_column]
        tests = (operator.eq, operator.ne) if column.name in ("c", "k") else (operator.le, operator.gt)
        for child, test in zip(node.children, tests):
            assert np.array_equal(child.mask, node.mask & test(column, node.split_item).to_numpy(dtype=bool))


# ---------------------------------------------------------------- growth, names and segments
def test_children_order_masks_and_names():
    tree = grow(max_depth=2)
    for node in nodes(tree):
        if node.isleaf():
            continue
        first, second = node.children
        assert first.depth == node.depth + 1 and (first.mask & ~node.mask).sum() == 0
        column = tree.x.columns[node.split_column]
        symbols = ("==", "!=") if column in ("g", "noise") else ("<=", ">")
        value = f'"{node.split_item}"' if column == "g" else str(node.split_item)  # noise holds numbers
        prefix = node.segment_name + " and " if node.segment_name else ""
        assert first.segment_name == f"{prefix}{column} {symbols[0]} {value}"
        assert second.segment_name == f"{prefix}{column} {symbols[1]} {value}"
        assert first.config["cat_sets"] is node.config["cat_sets"]


def test_a_deep_tree_grows_without_recursion_limits():
    n = 300
    x = pd.DataFrame({"v": np.arange(n, dtype=float)})
    y = pd.Series((np.arange(n) % 7 == 0).astype(int))
    grown = []
    # A fresh thread starts with an empty stack, so the limit bounds the growth's own depth.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(60)
    try:
        worker = threading.Thread(target=lambda: grown.append(RukoEDADecisionTree(
            x, y, continuous=["v"], categorical=[], min_samples=1, distance_metric=lambda r, s: (len(s) / len(r), 1.0))))
        worker.start()
        worker.join()
    finally:
        sys.setrecursionlimit(limit)
    assert max(node.depth for node in nodes(grown[0])) > 60



def test_a_tree_made_inside_a_childs_constructor_grows_on_its_own():
    """A subclass whose constructor first grows an unrelated tree: that tree must grow whole, and
    the children of the outer tree must still get their parent's data and grow."""
    side_data = planted(800, seed=3)
    standalone = grow(data=side_data, max_depth=2)
    side_trees = []

    class MakesATreeFirst(RukoEDADecisionTree):
        def __init__(self, x, y, depth=0, **kwargs):
            if depth == 1 and not side_trees:
                side_trees.append(grow(data=side_data, max_depth=2))
            super().__init__(x, y, depth=depth, **kwargs)

    outer = grow(MakesATreeFirst, max_depth=2)
    assert side_trees and [n.segment_name for n in nodes(side_trees[0])] == [n.segment_name for n in nodes(standalone)]
    assert [n.segment_name for n in nodes(outer)] == [n.segment_name for n in nodes(grow(max_depth=2))]

class Recorded(RukoEDADecisionTree):
    """Writes each node's constructor, scoring, search and stop test to `events` as they run."""
    events = []

    def __init__(self, x, y, segment_name="", **kwargs):
        self.events.append(("made", segment_name))
        super().__init__(x, y, segment_name=segment_name, **kwargs)

    def calculate_score(self):
        self.events.append(("scored", self.segment_name))
        return super().calculate_score()

    def find_best_split(self):
        self.events.append(("searched", self.segment_name))
        return super().find_best_split()

    def stop_split(self):
        self.events.append(("stop test", self.segment_name))
        return super().stop_split()


class RecordedRecursively(Recorded):
    """Makes each child through its own create_split_node: the child grows itself in its
    constructor, the growth the tree is defined by, recursion and all."""

    def create_split_node(self, splitfunc, asplit_value, split_symbol, current_cls, column_name):
        self.events.append(("child of", self.segment_name))
        return super().create_split_node(splitfunc, asplit_value, split_symbol, current_cls, column_name)


@pytest.mark.parametrize("metric", [ks_2samp, hellinger_distance])
def test_nodes_are_made_scored_and_grown_in_the_order_of_the_recursive_growth(metric):
    """The growth runs each node's constructor and hooks in the order in which children that grow
    in their own constructors run them; the Hellinger metric's draws from numpy's generator follow."""
    grown = {}
    for cls in (Recorded, RecordedRecursively):
        cls.events = []
        np.random.seed(11)
        tree = grow(cls, data=planted(1500, seed=6, nan_share=0.05), distance_metric=metric, max_depth=3,
                    min_samples=60)
        events = [event for event in cls.events if event[0] != "child of"]
        grown[cls] = (events, [(n.segment_name, n.score, n.significance, len(n.children)) for n in nodes(tree)],
                      np.random.get_state())
    (events, tree, state), (oracle_events, oracle_tree, oracle_state) = grown[Recorded], grown[RecordedRecursively]
    assert RecordedRecursively.events.count(("child of", "")) == 2
    assert len(tree) > 7 and tree == oracle_tree
    assert events == oracle_events
    assert same_generator_state(state, oracle_state)


def test_category_columns_log_and_split_as_their_values_first_appear():
    """A categorical column whose categories sort otherwise than they first appear, with unused and
    missing ones, and a text column with a missing value: the native search writes the per-candidate
    texts and splits on the very values the per-candidate search takes."""
    rng = np.random.default_rng(5)
    n = 900
    x = pd.DataFrame({"k": pd.Categorical(rng.choice([3, 1, 2, None], n), categories=[5, 3, 2, 1, 0]),
                      "w": np.array(["zeta", "alpha", "mid", None], dtype=object)[rng.integers(0, 4, n)],
                      "i": rng.integers(0, 9, n)})
    y = pd.Series((rng.random(n) < np.where((x.w == "mid") & (x.i > 4) | (x.k == 2), 0.7, 0.2)).astype(int))
    settings = {"categorical": ["k", "w"], "continuous": ["i"], "min_samples": 60, "max_depth": 3}
    logger = logging.getLogger()
    grown = []
    for cls in (RukoEDADecisionTree, ScoredPerCandidate):
        texts = []
        handler = logging.Handler(logging.DEBUG)
        handler.emit = lambda record: texts.append(record.getMessage())
        level = logger.level
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        try:
            tree = grow(cls, data=(x, y), **settings)
        finally:
            logger.removeHandler(handler)
            logger.setLevel(level)
        grown.append((texts, [(node.segment_name, node.split_item, type(node.split_item)) for node in nodes(tree)]))
    (texts, splits), (oracle_texts, oracle_splits) = grown
    first_seen = list(x.k.unique())
    assert first_seen != sorted(first_seen, key=lambda v: (v != v, v)) and f"k split values =  {first_seen}" in texts
    assert texts == oracle_texts
    assert splits == oracle_splits and int in [kind for _, _, kind in splits]


def test_encoders_decode_the_clause_but_not_the_mask():
    class Names:
        def inverse_transform(self, values):
            return [{0: "White", 1: "Black", 2: "Asian"}[int(v)] for v in values]

    x = pd.DataFrame({"race": [0, 1, 2, 2, 2, 0, 1, 2] * 5})
    y = pd.Series([0, 0, 1, 1, 1, 0, 0, 1] * 5)
    tree = RukoEDADecisionTree(x, y, categorical=["race"], continuous=[], encoders={"race": Names()}, max_depth=1)
    first, second = tree.children
    shown = Names().inverse_transform([tree.split_item])[0]
    assert (first.segment_name, second.segment_name) == (f'race == "{shown}"', f'race != "{shown}"')
    assert np.array_equal(first.mask, (x.race == tree.split_item).to_numpy())


@pytest.mark.parametrize("name, expected", [
    ('race != "White" and age > 30.5 and race != "Black" and age <= 60 and age > 45.25 and education != "HS" '
     'and education != "Other" and gender == "Female"',
     'race == "Asian" and 45.25 < age <= 60.0 and not education in ["HS", "Other"] and gender == "Female"'),
    ('education != "HS" and education != "Other" and education != "College"',
     {'education in ["Masters", "Doctorate"]', 'education in ["Doctorate", "Masters"]'}),
    ('education != "HS"', 'education != "HS"'),
    ('gender != "Male"', 'gender == "Female"'),
    ('age > 30', "age > 30.0"),
    ('age <= 1e-05 and age <= 37', "age <= 1e-05"),
    ('gender == "Female" and gender != "Male"', 'gender == "Female"'),
])
def test_segment_name_simplification(name, expected):
    x = pd.DataFrame({"race": ["White", "Black", "Asian"] * 10,
                      "education": ["HS", "College", "Masters", "Doctorate", "Other", "HS"] * 5,
                      "gender": ["Female", "Male"] * 15, "age": np.arange(30.0)})
    node = RukoEDADecisionTree(x, pd.Series([0, 1] * 15), categorical=["race", "education", "gender"],
                               continuous=["age"], build=False)
    result = node.simplify_segment_name(name)
    assert result in expected if isinstance(expected, set) else result == expected


def test_names_with_blanks_and_quotes_simplify_from_the_clauses():
    x = pd.DataFrame({"home town": ["O'Neil", "b", "c", "O'Neil"] * 25})
    y = pd.Series([1, 0, 0, 1] * 25)
    tree = RukoEDADecisionTree(x, y, categorical=["home town"], continuous=[], max_depth=1, min_samples=5)
    assert list(tree.get_segments()) == ['`home town` == "O\'Neil"', '`home town` != "O\'Neil"']


def test_names_backquote_a_name_with_a_backquote():
    x = pd.DataFrame({"g`x": ["a", "b", "c", "a"] * 25})
    y = pd.Series([1, 0, 0, 1] * 25)
    tree = RukoEDADecisionTree(x, y, categorical=["g`x"], continuous=[], max_depth=1, min_samples=5)
    assert list(tree.get_segments()) == ['`g``x` == "a"', '`g``x` != "a"']
    assert tree.simplify_segment_name('`g``x` != "a" and `g``x` != "b"') == '`g``x` == "c"'


@pytest.mark.parametrize("name, expected", [
    ('`home town` != "x and y" and `home town` != "b"', '`home town` == "O\'Neil"'),
    ('`home town` != "O\'Neil" and `home town` != "b"', '`home town` == "x and y"'),
    ('`home town` != "a\\b"', '`home town` != "a\\b"'),
    ('`and` != "x and y" and `and` <= 2 and `and` > 1.5', '`and` != "x and y" and 1.5 < `and` <= 2.0'),
    ('n != 2 and n != 3', 'not n in [2, 3]'),
    ('n == 2 and n != 3', 'n == 2'),
])
def test_simplification_reads_backquoted_names_and_literals_as_words(name, expected):
    x = pd.DataFrame({"home town": ["O'Neil", "x and y", "b"] * 10, "and": ["x and y", "b", "c"] * 10,
                      "n": [1, 2, 3] * 10})
    node = RukoEDADecisionTree(x, pd.Series([0, 1] * 15), categorical=["home town", "and", "n"], continuous=["and"],
                               build=False)
    assert node.simplify_segment_name(name) == expected


def test_get_segments_keys_and_simplify_flag():
    tree = grow()
    raw, short = tree.get_segments(simplify=False), tree.get_segments()
    assert len(raw) >= 2
    valid = [n for n in nodes(tree) if n.is_valid_segment()]
    assert list(raw) == [n.segment_name or "all" for n in valid]
    assert all(" and " not in k or k.count("age") <= 1 for k in short)


def test_traversal_lines(capsys):
    x, y = planted(40)
    RukoEDADecisionTree(x, y, build=False).tree_traversal()
    assert capsys.readouterr().out.startswith(" Leaf  with score = 0.0, significance = 1.0 and 40 samples")


def test_debug_texts_go_to_the_root_logger(caplog):
    x, y = planted(300)
    with caplog.at_level(logging.DEBUG):
        RukoEDADecisionTree(x, y, categorical=["g"], continuous=["age"], min_samples=100, max_depth=1)
    texts = [r.getMessage() for r in caplog.records]
    assert texts[0].startswith("Expanding root with 300 samples and score = 0.0")
    assert "Testing split on categorical colummn g" in texts and any(t.startswith("Best split is for feature") for t in texts)


# ---------------------------------------------------------------- summary
def test_summary_orders_by_distance_and_consolidates():
    tree = grow()
    table = tree.get_demographic_summary(False)
    assert list(table.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert list(table.distance) == sorted(table.distance, reverse=True)
    assert list(table.sample_size) == [int(m.sum()) for m in table.segment_mask]
    merged = tree.get_demographic_summary()
    dropped = set(table.segment) - set(merged.segment)
    assert list(merged.index) == list(range(len(merged)))
    for name in dropped:
        sub = table.segment_mask[table.segment == name].iloc[0]
        supers = [m for n, m in zip(table.segment, table.segment_mask) if n != name and not (sub & ~m).any()]
        assert any(ks_2samp(tree.y[m], tree.y[sub]).pvalue > tree.threshold for m in supers)
    for name in merged.segment:
        sub = table.segment_mask[table.segment == name].iloc[0]
        supers = [m for n, m in zip(table.segment, table.segment_mask) if n != name and not (sub & ~m).any()]
        assert all(ks_2samp(tree.y[m], tree.y[sub]).pvalue <= tree.threshold for m in supers)


def test_summary_of_a_tree_without_valid_segments_is_empty():
    x, y = planted(50)
    table = RukoEDADecisionTree(x, y, build=False).get_demographic_summary()
    assert list(table.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"] and len(table) == 0


# ---------------------------------------------------------------- Hellinger test
@pytest.mark.parametrize("a, b, distance, pvalue", [
    (["a", "b", "c"], ["a", "b", "c"], 0.0, 1.0),
    (["a", "b"], ["a"], math.sqrt(1 - 1 / math.sqrt(2)), 1.0),
    (["a", "a", "b", "b"], ["c"], 1.0, 0.0),
    ([], [], 0.0, 1.0),
    (["a", "b"], ["a", "a"], math.sqrt(1 - 1 / math.sqrt(2)), 0.0),
])
def test_hellinger_worked_examples(a, b, distance, pvalue):
    d, p = hellinger_distance(pd.Series(a, dtype=object), pd.Series(b, dtype=object))
    assert d == pytest.approx(distance, abs=1e-12) and p == pvalue


def test_hellinger_distance_against_its_formula_and_symmetry():
    rng = np.random.default_rng(1)
    a, b = rng.integers(0, 5, 500), rng.integers(0, 7, 90)
    cats = np.union1d(a, b)
    p = np.array([(a == c).mean() for c in cats])
    q = np.array([(b == c).mean() for c in cats])
    expected = np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / np.sqrt(2)
    assert calculate_hellinger_distance(a, b) == pytest.approx(expected, abs=1e-12)
    assert calculate_hellinger_distance(b, a) == pytest.approx(expected, abs=1e-12)


def test_hellinger_p_value_matches_a_permutation_test_and_repeats_by_seed():
    rng = np.random.default_rng(2)
    ref = pd.Series(rng.integers(0, 3, 2000))
    seg = ref[:300].copy()
    seg[:30] = 2
    np.random.seed(5)
    d1, p1 = hellinger_distance(ref, seg)
    np.random.seed(5)
    assert hellinger_distance(ref, seg) == (d1, p1)
    np.random.seed(6)
    null = calculate_subset_distance_dist(ref, seg, lambda a, b: calculate_hellinger_distance(a, b), 400)
    assert round(p1 * 1000) == p1 * 1000
    assert abs(p1 - (null >= d1).mean()) < 0.08


def test_hellinger_errors_and_edge_sizes():
    with pytest.raises(ZeroDivisionError):
        hellinger_distance(pd.Series([1, 2]), pd.Series([], dtype=int))
    assert len(calculate_subset_distance_dist([1, 2], [1], calculate_hellinger_distance, 0)) == 0
    same = calculate_subset_distance_dist(pd.Series([1, 2, 2]), pd.Series([2, 1, 2]), calculate_hellinger_distance, 5)
    assert np.array_equal(same, np.zeros(5))


def test_tree_with_hellinger_scores_nodes_by_the_built_in_test():
    np.random.seed(3)
    tree = grow(distance_metric=hellinger_distance, max_depth=2)
    for node in nodes(tree):
        assert node.score == pytest.approx(calculate_hellinger_distance(tree.y, tree.y[node.mask]), abs=1e-12)
    assert (tree.score, tree.significance) == (0.0, 1.0)


# ---------------------------------------------------------------- pipeline
def make_dataset(categorical_target=True, n=1200, text_numbers=False):
    x, y = planted(n, seed=4)
    x = x.assign(code=x.noise.astype(str) if text_numbers else x.noise)
    y.name = "y"
    a, b = n // 2, 3 * n // 4
    parts = dict(x_train=x.iloc[:a], x_valid=x.iloc[a:b], x_test=x.iloc[b:],
                 y_train=y.iloc[:a], y_valid=y.iloc[a:b], y_test=y.iloc[b:])
    return SimplePandasDataset(**parts, feature_names=list(x.columns), categorical_features=["g", "noise", "code"],
                               continuous_features=["age"], target_name="y", target_categorical=categorical_target)


def test_pipeline_runs_and_hands_out_copies(caplog):
    dataset = make_dataset(categorical_target=False)
    pipeline = BiasEDAPipeline(dataset, sensitive_features=["g", "age"], min_samples=50)
    assert pipeline.store.dataset is dataset and pipeline.distance_metric is ks_2samp
    assert pipeline.store.tags[-1] == "Bias EDA pipeline"
    with caplog.at_level(logging.INFO):
        pipeline.run()
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO and "segment" in r.getMessage()]
    assert infos == ["Running target distribution segment analysis.",
                          "Getting segments with differing target distributions."]
    first, second = pipeline.get_EDA_summary(), pipeline.get_EDA_summary()
    assert first is not second and first.equals(second) and len(first) > 0
    first.loc[0, "segment"] = "changed"
    assert pipeline.store.eda_summary.segment[0] != "changed"
    for mask, pvalue in zip(first.segment_mask, first.pvalue):
        assert pvalue == pytest.approx(ks_2samp(dataset.target, dataset.target[mask]).pvalue, abs=1e-9)


def test_pipeline_defaults_and_errors():
    with pytest.raises(ValueError, match="A BiasEDAPipeline object needs a Dataset."):
        BiasEDAPipeline(None)
    dataset = make_dataset()
    features = ["g"]
    pipeline = BiasEDAPipeline(dataset, sensitive_features=features)
    features.append("age")
    assert pipeline.sensitive_features == ["g"] and pipeline.distance_metric is hellinger_distance
    assert (pipeline.min_samples, pipeline.significance_threshold, pipeline.simplify_segments) == (1, 0.05, True)
    assert BiasEDAPipeline(dataset).sensitive_features == dataset.feature_names
    assert BiasEDAPipeline(dataset).name == BiasEDAPipeline(dataset).name
    with pytest.raises(AttributeError):
        pipeline.get_EDA_summary()
    step = GetEDASegmentsStep(None)
    assert step.distance_metric is ks_2samp and step.min_samples == 1


def test_pipeline_with_an_unknown_feature_fails():
    pipeline = BiasEDAPipeline(make_dataset(), sensitive_features=["nope"])
    with pytest.raises(ValueError, match="Unknown feature nope"):
        pipeline.run()
    assert pipeline.state.name == "FAILED"


def test_numeral_text_columns_reach_the_tree_as_numbers():
    np.random.seed(0)
    pipeline = BiasEDAPipeline(make_dataset(text_numbers=True), sensitive_features=["code", "g"], min_samples=100)
    pipeline.run()
    assert all('"' in s for s in pipeline.get_EDA_summary().segment if s != "all")


def test_replace_single_quotes():
    assert replace_single_quotes("['a', 'b']") == '["a", "b"]'
    assert replace_single_quotes("plain") == "plain"


# ---------------------------------------------------------------- summary texts read back
def summary_of(x, categorical, continuous, hot, seed=0):
    """The exploratory summary of a dataset over the features of `x`, its target planted where
    `hot` holds, and the dataset's own feature table."""
    rng = np.random.default_rng(seed)
    n = len(x)
    y = pd.Series((rng.random(n) < np.where(hot, 0.7, 0.2)).astype(int), name="y")
    a, b = n // 2, 3 * n // 4
    parts = dict(x_train=x.iloc[:a], x_valid=x.iloc[a:b], x_test=x.iloc[b:],
                 y_train=y.iloc[:a], y_valid=y.iloc[a:b], y_test=y.iloc[b:])
    dataset = SimplePandasDataset(**parts, feature_names=list(x.columns), categorical_features=categorical,
                                  continuous_features=continuous, target_name="y", target_categorical=True)
    pipeline = BiasEDAPipeline(dataset, min_samples=50)
    pipeline.run()
    return pipeline.get_EDA_summary(), pd.DataFrame({c: dataset.feature(c) for c in x.columns})


def awkward_case(kind, rng, n=1000):
    """(features, categorical, continuous, rows where the target is planted, texts the summary holds)."""
    def texts(name, values, hot, *expected):
        h = rng.choice(np.array(values, dtype=object), n)
        return pd.DataFrame({name: h}), [name], [], np.isin(h, hot), set(expected)

    if kind == "apostrophes":
        h = rng.choice(np.array(["it's", "o'k", "a", "b", "c", "d"], dtype=object), n)
        return (pd.DataFrame({"h": h}), ["h"], [], np.isin(h, ["b", "c", "d"]),
                {"h == \"it's\"", "not h in [\"b\", \"it's\", \"o'k\"]"})
    if kind == "double quotes":
        return texts("h", ['say "hi"', "a", "b"], ['say "hi"'], 'h == "say \\"hi\\""')
    if kind == "a text that would end its literal":
        return texts("cat", ['x" or cat != "', "a", "b"], ['x" or cat != "'], 'cat == "x\\" or cat != \\""')
    if kind == "backslashes":
        return texts("h", ["a\\b", "a", "b"], ["a\\b"], 'h == "a\\\\b"')
    if kind == "a NUL":
        return texts("h", ["k\x00a", "k\x00b", "x"], ["k\x00a"], 'h == "k\\x00a"')
    if kind == "numeral texts":  # guard: the tree reads them as numbers, the table holds texts
        return texts("code", ["1", "2", "3"], ["2"], 'code == "2"', 'code != "2"')
    if kind == "integer codes":
        w = rng.integers(0, 4, n)
        return pd.DataFrame({"w": w}), ["w"], [], w == 2, {"w == 2", "w != 2"}
    if kind == "numpy booleans":
        h = rng.random(n) < 0.4
        return pd.DataFrame({"h": h}), ["h"], [], h, {"h == False", "h != False"}
    if kind == "booleans with pd.NA":
        h = pd.array(np.where(rng.random(n) < 0.1, None, rng.random(n) < 0.4), dtype="boolean")
        return pd.DataFrame({"h": h}), ["h"], [], np.asarray(h.fillna(False), dtype=bool), {"h == True", "h != True"}
    if kind in ("uint64 beyond 2**63", "Python ints beyond 2**63"):
        values = [2**63 + 4, 2**63 + 5, 2**63 + 6]
        h = rng.choice(np.array(values, dtype="uint64" if kind.startswith("uint64") else object), n)
        return (pd.DataFrame({"h": h}), ["h"], [], h == 2**63 + 5,
                {"h == 9223372036854775813", "h != 9223372036854775813"})
    if kind == "a name with a hyphen":
        v = rng.normal(40, 10, n)
        return pd.DataFrame({"hours-per-week": v}), [], ["hours-per-week"], v > 45, set()
    name, written = NAMES[kind]
    return texts(name, ["a", "b", "c"], ["a"], f'{written} == "a"', f'{written} != "a"')


# Names the evaluator does not read bare as the column, and how the summary writes them.
NAMES = {"a name with a blank": ("my col", "`my col`"), "a name with a backquote": ("g`x", "`g``x`"),
         "the name in": ("in", "`in`"), "the name True": ("True", "`True`")}


AWKWARD = ["apostrophes", "double quotes", "a text that would end its literal", "backslashes", "a NUL",
           "numeral texts", "integer codes", "uint64 beyond 2**63", "Python ints beyond 2**63", "numpy booleans",
           "booleans with pd.NA", "a name with a hyphen", "a name with a blank",
           "a name with a backquote", "the name in", "the name True"]


@pytest.mark.parametrize("kind", AWKWARD)
def test_every_summary_text_reads_back_to_its_mask(kind):
    from ruko.datasets.pandas.conditions import evaluate_condition

    x, categorical, continuous, hot, expected = awkward_case(kind, np.random.default_rng(1))
    summary, table = summary_of(x, categorical, continuous, hot)
    assert len(summary) > 0 and expected <= set(summary.segment)
    for text, mask in zip(summary.segment, summary.segment_mask):
        assert np.array_equal(np.asarray(evaluate_condition(table, text), dtype=bool), mask), text
    if kind == "a name with a hyphen":
        assert all(s.count("`hours-per-week`") == 1 for s in summary.segment)


def test_a_missing_category_left_over_keeps_the_exclusion():
    from ruko.datasets.pandas.conditions import evaluate_condition

    rng = np.random.default_rng(1)
    h = rng.choice(np.array(["x", "y", None, "z"], dtype=object), 1000, p=[0.3, 0.3, 0.2, 0.2])
    summary, table = summary_of(pd.DataFrame({"h": h}), ["h"], [], np.isin(h, ["x"]) | (h == None))  # noqa: E711
    assert 'not h in ["z", "x", "y"]' in set(summary.segment)
    for text, mask in zip(summary.segment, summary.segment_mask):
        assert np.array_equal(np.asarray(evaluate_condition(table, text), dtype=bool), mask), text
