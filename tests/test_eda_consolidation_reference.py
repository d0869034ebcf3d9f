"""The exploratory summary's fast paths against plain readings of what they replace:
- consolidation against a plain-Python consolidation of the same tree's segments that tests every
  ordered pair of them, from the same state of numpy's generator (the permutation tests draw their
  seeds in the order of the pairs, so the generator must also end where the plain reading leaves it);
- the permutation test's null distances (hypergeometric draws found by bisection) against values
  recorded from the step-by-step walk they replace;
- each segment name of `get_segments` against `simplify_segment_name` of the node's name.
"""
import hashlib
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from ruko.eda_decisiontree import RukoEDADecisionTree
from ruko.pipelines.eda_pipeline import (calculate_hellinger_distance, calculate_subset_distance_dist,
                                         hellinger_distance)


def nested_table(rows, seed, classes=2, numeric_target=False, gaps=False):
    """A continuous feature without ties (long chains of nested nodes), an int and a text feature;
    with `gaps`, missing ages (rows that a split on the age hands to neither side)."""
    rng = np.random.default_rng(seed)
    score = rng.normal(600, 80, rows)
    age = rng.integers(18, 60, rows)
    if gaps:
        age = np.where(rng.random(rows) < 0.1, np.nan, age)
    group = rng.choice(np.array(["a", "b", "c", None], dtype=object), rows)
    lean = 0.3 * (score > 650) + 0.2 * (group == "b") + 0.1 * (age < 30)
    if numeric_target:
        y = (rng.normal(0, 1, rows) + 2 * lean).round(1)
    elif classes == 2:
        y = (rng.random(rows) < 0.2 + lean).astype(int)
    else:
        u = rng.random(rows) + lean
        y = np.where(u < 0.5, "low", np.where(u < 0.9, "mid", "high"))
    return pd.DataFrame({"score": score, "age": age, "group": group}), pd.Series(y)


def grown(x, y, metric, threshold, min_samples):
    return RukoEDADecisionTree(x=x, y=y, categorical=["group"], continuous=["score", "age"], min_samples=min_samples,
                               threshold=threshold, distance_metric=metric)


def plain_consolidation(tree):
    """The summary read plainly: segments by score, then every ordered pair of distinct rows tested
    where the first contains the second, the second dropped above the threshold."""
    segments = tree.get_segments()
    entries = sorted(segments.items(), key=lambda item: item[1][1], reverse=True)
    names = [name for name, _ in entries]
    masks = {name: value[0] for name, value in entries}
    sizes = [int(np.count_nonzero(masks[name])) for name in names]
    order = sorted(range(len(names)), key=lambda i: -sizes[i])
    dropped = set()
    for a in order:
        for c in order:
            if c == a:
                continue
            sup, sub = masks[names[a]], masks[names[c]]
            if np.count_nonzero(np.logical_and(sup, sub) == sub) != len(sup):
                continue
            _, significance = tree.distance_metric(tree.y[sup], tree.y[sub])
            if significance > tree.threshold:
                dropped.add(c)
    kept = [i for i in range(len(names)) if i not in dropped]
    return [(names[i], sizes[i], entries[i][1][1], entries[i][1][2]) for i in kept]


CONSOLIDATION_CASES = {
    "Hellinger, two classes": (dict(rows=2500, seed=0), hellinger_distance, 0.05, 40),
    "Hellinger, two classes, wide threshold": (dict(rows=2500, seed=1), hellinger_distance, 0.3, 30),
    "Hellinger, gaps in the int feature": (dict(rows=2500, seed=7, gaps=True), hellinger_distance, 0.2, 30),
    "Hellinger, three classes": (dict(rows=2000, seed=2, classes=3), hellinger_distance, 0.1, 40),
    "Hellinger, threshold not a float": (dict(rows=1500, seed=3), hellinger_distance, Fraction(1, 5), 40),
    "two-sample test": (dict(rows=2000, seed=4, numeric_target=True), ks_2samp, 0.05, 60),
}


@pytest.mark.parametrize("case", CONSOLIDATION_CASES)
def test_consolidation_as_every_pair_tested_in_turn(case):
    table_args, metric, threshold, min_samples = CONSOLIDATION_CASES[case]
    x, y = nested_table(**table_args)
    np.random.seed(11)
    tree = grown(x, y, metric, threshold, min_samples)
    assert len(tree.get_segments()) > 5, "the case should hold nested segments"
    np.random.seed(5)
    summary = tree.get_demographic_summary(True)
    after = np.random.get_state()
    np.random.seed(5)
    expected = plain_consolidation(tree)
    expected_after = np.random.get_state()
    got = sorted((row.segment, row.sample_size, row.distance, row.pvalue) for row in summary.itertuples())
    assert got == sorted(expected)
    assert len(expected) < len(tree.get_segments()), "the case should drop segments"
    assert after[2] == expected_after[2] and np.array_equal(after[1], expected_after[1])
    segments = tree.get_segments()
    for row in summary.itertuples():
        assert row.segment_mask is segments[row.segment][0]


# (parent's class counts, child's class counts): the digest of the null distances drawn after
# numpy's generator is seeded with 7, and the test's p-value that follows.
NULL_CASES = [
    ((30, 70), (3, 7), "d76c38568a4c4ed7", 1.0),
    ((5000, 15000), (900, 2100), "431b072b778e6d7a", 0.0),
    ((5000, 15000), (1262, 3738), "53aff21883ad42a5", 0.66),
    ((150000, 150000), (7460, 7540), "09c1c6c2039314bf", 0.51),
    ((60000, 240000), (2420, 9580), "0a591509d5248a96", 0.649),
    ((60000, 240000), (12000, 6), "bccc5a2ae478040d", 0.0),
    ((1, 299999), (0, 40000), "3c29eebaef05280e", 1.0),
    ((100, 0), (10, 0), "668946bab9868b28", 1.0),
    ((40, 60), (40, 60), "668946bab9868b28", 1.0),
    ((20, 30, 50), (5, 2, 8), "6e1f1b6cf9af7bb0", 0.194),
]


@pytest.mark.parametrize("parent, child, null_digest, pvalue", NULL_CASES)
def test_null_distances_as_recorded(parent, child, null_digest, pvalue):
    a = np.repeat(np.arange(len(parent)), parent)
    b = np.repeat(np.arange(len(child)), child)
    np.random.seed(7)
    null = calculate_subset_distance_dist(a, b, calculate_hellinger_distance)
    assert hashlib.sha256(null.tobytes()).hexdigest()[:16] == null_digest
    assert hellinger_distance(a, b)[1] == pvalue


NAME_CASES = {
    "texts with gaps, an int as a category": dict(categorical=["group", "age"], continuous=["score"]),
    "a column read both ways": dict(categorical=["group", "age"], continuous=["score", "age"]),
    "every column continuous but the text": dict(categorical=["group"], continuous=["score", "age"]),
}


@pytest.mark.parametrize("case", NAME_CASES)
def test_segment_names_as_each_name_simplified(case):
    x, y = nested_table(3000, 6)
    x.loc[x.index % 17 == 0, "score"] = np.nan
    tree = RukoEDADecisionTree(x=x, y=y, min_samples=40, threshold=1.01, distance_metric=hellinger_distance,
                               **NAME_CASES[case])
    expected, stack = {}, [tree]
    while stack:
        node = stack.pop()
        if node.is_valid_segment():
            expected["all" if not node.segment_name else node.simplify_segment_name(node.segment_name)] = node.mask
        stack.extend(reversed(node.children))
    segments = tree.get_segments()
    assert list(segments) == list(expected)
    assert all(segments[name][0] is expected[name] for name in segments)
    assert any(" < " in name for name in segments) and any(" in [" in name or "!=" in name for name in segments)
