"""The exploratory tree's nodes as its growth makes them: each node's mask (made when first read)
against the masks its clauses select, and a tree of the plain class against one grown by the
per-candidate path (a subclass that declares no native score), node for node."""
import copy
import math
import operator

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from ruko.eda_decisiontree import RukoEDADecisionTree
from ruko.pipelines.eda_pipeline import hellinger_distance
from tree_nodes import nodes


class PerCandidate(RukoEDADecisionTree):
    """Scores every candidate through the metric, and keeps the masks its constructor copies."""

    def _native_split_score(self):
        return None


def table(n, seed, form):
    """A text column of 4 values, a continuous score and an integer age; the target leans on all three."""
    rng = np.random.default_rng(seed)
    score = rng.normal(600, 80, n)
    age = rng.integers(18, 80, n)
    text = rng.choice(["v0", "v1", "v2", "v3"], n).astype(object)
    if form == "gaps":
        score[rng.random(n) < 0.1] = np.nan
        text[rng.random(n) < 0.1] = None
    x = pd.DataFrame({"text": text, "score": score, "age": age})
    p = 0.2 + 0.4 * (score > 640) + 0.2 * (text == "v1") + 0.1 * (age < 30)
    y = pd.Series((rng.random(n) < p).astype(int))
    return x, y


def grow(cls, x, y, metric, min_samples):
    np.random.seed(7)
    return cls(x, y, categorical=["text"], continuous=["score", "age"], distance_metric=metric,
               min_samples=min_samples)


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


CASES = [("hellinger", "plain", 400), ("hellinger", "gaps", 400), ("ks", "plain", 300), ("ks", "gaps", 300)]


@pytest.mark.parametrize("metric_name, form, n", CASES)
def test_a_grown_tree_equals_the_per_candidate_growth(metric_name, form, n):
    metric = {"hellinger": hellinger_distance, "ks": ks_2samp}[metric_name]
    x, y = table(n, seed=3, form=form)
    plain, reference = grow(RukoEDADecisionTree, x, y, metric, n // 16), grow(PerCandidate, x, y, metric, n // 16)
    grown, expected = nodes(plain), nodes(reference)
    assert len(grown) == len(expected) > 20
    for node, other in zip(grown, expected):
        assert node.segment_name == other.segment_name
        assert (node.split_column, node.split_item) == (other.split_column, other.split_item)
        assert type(node.number_of_samples) is type(other.number_of_samples)
        assert node.number_of_samples == other.number_of_samples
        assert same_float(node.score, other.score) and same_float(node.significance, other.significance)
        assert np.array_equal(node.mask, other.mask)


def clause_mask(parent, which):
    """A child's rows as its parent's rows that meet the split's clause (the first child's, else the second's)."""
    column = parent.x.iloc[:, parent.split_column]
    name = parent.x.columns[parent.split_column]
    ops = (operator.eq, operator.ne) if parent.is_categorical(name) else (operator.le, operator.gt)
    return parent.mask & np.asarray(ops[which](column, parent.split_item), dtype=bool)


@pytest.mark.parametrize("form", ["plain", "gaps"])
def test_every_mask_read_after_growth_selects_its_clauses_rows(form):
    x, y = table(500, seed=5, form=form)
    tree = grow(RukoEDADecisionTree, x, y, hellinger_distance, 30)
    masks = set()
    for parent in nodes(tree):
        for which, child in enumerate(parent.children):
            mask = child.mask
            assert mask is child.mask and mask.dtype == bool and len(mask) == len(x)
            assert np.array_equal(mask, clause_mask(parent, which))
            assert child.number_of_samples == mask.sum()
            assert child.x_mask.equals(x[mask]) and child.y_mask.equals(y[mask])
            assert np.array_equal(copy.copy(child).mask, mask)
            masks.add(id(mask))
    assert len(masks) == len(nodes(tree)) - 1  # each node its own array


def test_a_node_grown_again_splits_the_mask_it_holds_then():
    x, y = table(500, seed=5, form="plain")
    tree = grow(RukoEDADecisionTree, x, y, hellinger_distance, 30)
    node = next(n for n in nodes(tree) if n.depth == 2 and n.children)
    narrower = node.mask & (x.age.to_numpy() < 60)
    node.mask = narrower
    node.number_of_samples = narrower.sum()
    node.build_decision_tree()
    fresh = RukoEDADecisionTree(x, y, mask=narrower, categorical=["text"], continuous=["score", "age"],
                                distance_metric=hellinger_distance, min_samples=30, build=False)
    fresh.build_decision_tree()
    assert len(node.children) == len(fresh.children) == 2
    for child, other in zip(node.children, fresh.children):
        assert np.array_equal(child.mask, other.mask)
        assert child.number_of_samples == other.number_of_samples


def interior_best_node(seed, n=120):
    """A node of every distinct value as candidates whose ends alternate between the classes, so
    that the best split lies inside the run of candidates, by a lean drawn per seed."""
    rng = np.random.default_rng(seed)
    score = rng.permutation(n).astype(float)
    lean = 0.3 * rng.random()
    y = (rng.random(n) < np.where(score < n / 2, 0.5 - lean, 0.5 + lean)).astype(int)
    order = np.argsort(score)
    y[order[:10]] = [0, 1] * 5
    y[order[-10:]] = [1, 0] * 5
    return pd.DataFrame({"score": score}), pd.Series(y)


@pytest.mark.parametrize("seeds", [range(0, 40), range(40, 80)])
def test_the_best_threshold_inside_a_long_run_of_candidates_is_the_per_candidate_one(seeds):
    for seed in seeds:
        x, y = interior_best_node(seed)
        settings = dict(categorical=[], continuous=["score"], distance_metric=hellinger_distance, min_samples=60,
                        build=False)
        np.random.seed(1)
        found = RukoEDADecisionTree(x, y, **settings).find_best_split()
        after = np.random.randint(1 << 30)  # the metric's draws: as many as the per-candidate search makes
        np.random.seed(1)
        assert found == PerCandidate(x, y, **settings).find_best_split(), seed
        assert after == np.random.randint(1 << 30), seed
