"""The proxy, correlation and skew root-cause trees: construction and measure choice, node and
split scores (SciPy as the oracle for the measures), the shared split frame, growth and reports."""
import inspect
import itertools
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats.contingency import association

import ruko.algorithms
from ruko.algorithms.abstract_decision_tree import TreeNode
from ruko.algorithms.bias_decision_trees import (
    RukoCorrelationDecisionTree,
    RukoProxyDecisionTree,
    RukoSkewDecisionTree,
)
from ruko.biasparams import BiasParams
from ruko.measures import cramersv, pearsons, pointbiserial, rankbiserial

TREES = [RukoProxyDecisionTree, RukoCorrelationDecisionTree, RukoSkewDecisionTree]


def params(protected="sex", privileged=1, unprivileged=0, positive=1):
    return BiasParams(protected, privileged, unprivileged, positive, 1 - positive if positive in (0, 1) else None)


def all_rows(tree):
    return TreeNode(np.ones(tree.number_of_samples, dtype=bool))


def skew_frame(groups, outcomes, **extra):
    x = pd.DataFrame({"sex": groups, "income": np.arange(len(groups), dtype=float), **extra})
    return x, pd.DataFrame({"label": outcomes})


def cramer(a, b):
    table = pd.crosstab(pd.Series(a), pd.Series(b)).to_numpy()
    return association(table, method="cramer", correction=False)


def rank_biserial_oracle(codes, values):
    """Largest-magnitude rank-biserial correlation over category pairs, categories in order of appearance."""
    cats = list(dict.fromkeys(codes))
    best = None
    codes, values = np.asarray(codes), np.asarray(values)
    for a, b in itertools.combinations(cats, 2):
        ga, gb = values[codes == a], values[codes == b]
        r = 2 * stats.mannwhitneyu(ga, gb).statistic / (len(ga) * len(gb)) - 1
        if best is None or abs(r) > abs(best):
            best = r
    return best


# ---------------------------------------------------------------- construction


def test_package_lists_the_trees_last():
    names = ruko.algorithms.__all__
    assert names[-3:] == ["RukoCorrelationDecisionTree", "RukoProxyDecisionTree", "RukoSkewDecisionTree"]
    assert all(getattr(ruko.algorithms, n) is not None for n in names)


@pytest.mark.parametrize("cls", TREES)
def test_defaults(cls):
    x, y = skew_frame([0, 1, 0, 1], [1, 0, 1, 0])
    tree = cls(x, y, "income", params())
    assert (tree.threshold, tree.min_samples, tree.max_depth) == (0.5, 2, -1)
    assert (tree.maximize, tree.find_most_granular) == (True, False)
    assert list(tree.split_on_features) == ["sex", "income"]
    assert tree.nodes == [] and tree.get_segments() == {} and tree.get_all_segments() == {}
    assert tree.calculate_score.__doc__ == "Returns a score for this node."
    if cls is not RukoSkewDecisionTree:
        assert (tree.cont_cont_measure, tree.cat_cat_measure, tree.cat_cont_measure, tree.binary_cont_measure) == (
            pearsons, cramersv, rankbiserial, pointbiserial)


@pytest.mark.parametrize("cls, field", [(RukoProxyDecisionTree, "cont_cont_measure"),
                                        (RukoCorrelationDecisionTree, "cont_cont_measure"),
                                        (RukoSkewDecisionTree, "continuous")])
def test_fifth_positional_argument(cls, field):
    x, y = skew_frame([0, 1, 0, 1], [1, 0, 1, 0])
    marker = ["income"]
    tree = cls(x, y, "income", params(), marker)
    assert getattr(tree, field) is marker
    params_ = list(inspect.signature(cls.__init__).parameters)
    assert params_[1:5] == ["x", "y", "score_feature", "bias_params"] and params_[-1] == "kwargs"


def test_extra_keywords_reach_the_engine():
    x, y = skew_frame([0, 1, 0, 1], [1, 0, 1, 0], job=["a", "b", "a", "b"])
    for cls in (RukoCorrelationDecisionTree, RukoSkewDecisionTree):
        tree = cls(x, y, "income", params(), maximize=False, split_on_features=["job"], encoders={})
        assert tree.maximize is False and tree.split_on_features == ["job"] and tree.config == {"encoders": {}}
        assert [c for c in x.columns if tree.is_split_feature(c)] == ["job"]
    proxy = RukoProxyDecisionTree(x, y, "income", params(), split_on_features=["job"])
    assert [c for c in x.columns if proxy.is_split_feature(c)] == ["job"]


@pytest.mark.parametrize(
    "cls, split_on, expected",
    [
        (RukoProxyDecisionTree, None, ["job"]),
        (RukoProxyDecisionTree, ["sex", "income"], []),
        (RukoCorrelationDecisionTree, None, ["sex", "job"]),
        (RukoSkewDecisionTree, None, ["sex", "job"]),
        (RukoSkewDecisionTree, ["income"], []),
    ],
)
def test_split_features(cls, split_on, expected):
    x, y = skew_frame([0, 1], [1, 0], job=["a", "b"])
    tree = cls(x, y, "income", params(), split_on_features=split_on)
    assert [c for c in x.columns if tree.is_split_feature(c)] == expected


@pytest.mark.parametrize(
    "cls, title",
    [
        (RukoProxyDecisionTree, "Proxy RCA Decision Tree sex/income"),
        (RukoCorrelationDecisionTree, "Correlation RCA Decision Tree income"),
        (RukoSkewDecisionTree, "Skew RCA Decision Tree income"),
    ],
)
def test_titles(cls, title):
    x, y = skew_frame([0, 1], [1, 0])
    tree = cls(x, y, "income", params())
    assert tree.get_title() == title
    assert f'label="{title}"' in tree.as_dot()


# ---------------------------------------------------------------- measure choice


def choice_frame(n_score, n_protected):
    rows = 12
    return pd.DataFrame({
        "score": np.arange(rows) % n_score if n_score else np.linspace(0, 1, rows),
        "sex": np.arange(rows) % n_protected if n_protected else np.linspace(0, 1, rows),
    })


@pytest.mark.parametrize(
    "score_cats, protected_cats, categorical, expected",
    [
        (3, 3, ["score", "sex"], "cat_cat_measure"),
        (2, 2, ["score", "sex"], "cat_cat_measure"),
        (3, 0, ["score"], "cat_cont_measure"),
        (2, 0, ["score"], "binary_cont_measure"),
        (0, 2, ["sex"], "binary_cont_measure"),
        (0, 3, ["sex"], "cat_cont_measure"),
        # Both continuous: no category count to choose by, the continuous measure serves.
        (0, 0, None, "cont_cont_measure"),
    ],
)
def test_proxy_measure_choice(score_cats, protected_cats, categorical, expected):
    x = choice_frame(score_cats, protected_cats)
    kwargs = {"categorical": categorical} if categorical else {"continuous": ["score", "sex"]}
    tree = RukoProxyDecisionTree(x, x[["sex"]], "score", params(), **kwargs)
    assert tree.measure is getattr(tree, expected)


@pytest.mark.parametrize(
    "score_categorical, score_cats, target_values, target_continuous, expected",
    [
        (True, 3, [0, 1], False, "cat_cat_measure"),
        (True, 3, [0, 1], None, "cat_cat_measure"),
        (True, 3, [0.5, 1.5, 2.5], True, "cat_cont_measure"),
        (True, 2, [0.5, 1.5, 2.5], True, "binary_cont_measure"),
        (False, 0, [0, 1], False, "binary_cont_measure"),
        (False, 0, [0, 1, 2], False, "cat_cont_measure"),
        (False, 0, list(np.linspace(0, 1, 12)), True, "cat_cont_measure"),
    ],
)
def test_correlation_measure_choice(score_categorical, score_cats, target_values, target_continuous, expected):
    x = choice_frame(score_cats, 2)
    y = pd.DataFrame({"t": np.resize(target_values, 12)})
    cats = ["score", "sex"] if score_categorical else ["sex"]
    tree = RukoCorrelationDecisionTree(x, y, "score", params(), categorical=cats, target_continuous=target_continuous)
    assert tree.measure is getattr(tree, expected)


def test_measure_orientation_puts_the_categorical_side_first():
    calls = []

    def recording(a, b):
        calls.append((list(a), list(b)))
        return pearsons(a, b)

    x = pd.DataFrame({"score": [0, 1, 0, 1, 1], "sex": [1.0, 2.0, 3.0, 4.0, 5.0], "f": [0.5, 0.1, 0.2, 0.3, 0.9]})
    y = pd.DataFrame({"p": [1.0, 2.0, 3.0, 4.0, 5.0]})
    tree = RukoProxyDecisionTree(x, y, "score", params(), binary_cont_measure=recording, categorical=["score"])
    tree.calculate_score(all_rows(tree))
    assert calls[-1] == ([0, 1, 0, 1, 1], [1.0, 2.0, 3.0, 4.0, 5.0])
    x2 = x.assign(sex=[0, 1, 1, 0, 1])
    tree = RukoProxyDecisionTree(x2, x2[["sex"]], "f", params(), binary_cont_measure=recording, categorical=["sex"])
    tree.calculate_score(all_rows(tree))
    assert calls[-1] == ([0, 1, 1, 0, 1], [0.5, 0.1, 0.2, 0.3, 0.9])


# ---------------------------------------------------------------- node scores


@pytest.mark.parametrize(
    "groups, outcomes, expected",
    [
        ([0] * 10 + [1] * 20, [1] * 6 + [0] * 4 + [1] * 5 + [0] * 15, 0.35),
        ([1] * 4, [1, 1, 1, 0], 0.75),
        ([2, 2, 3], [1, 1, 0], 0.0),
        ([0, 1, 0, 1], [0, 0, 0, 0], 0.0),
    ],
)
def test_skew_node_score(groups, outcomes, expected):
    x, y = skew_frame(groups, outcomes)
    for p in (params(), params(privileged=0, unprivileged=1)):
        tree = RukoSkewDecisionTree(x, y, "income", p)
        assert tree.calculate_score(all_rows(tree)) == pytest.approx(expected, abs=1e-12)


def test_skew_group_lists_and_rows_in_neither_group():
    x, y = skew_frame([1, 2, 3, 0, 0, 4], [1, 0, 1, 0, 1, 1])
    tree = RukoSkewDecisionTree(x, y, "income", params(privileged=[1, 2], unprivileged=[0]))
    # Privileged rows 1 and 2 (one positive), unprivileged rows 0 (one positive of two).
    assert tree.calculate_score(all_rows(tree)) == 0.0
    tree = RukoSkewDecisionTree(x, y, "income", params(privileged=[1, 3], unprivileged=[0]))
    assert tree.calculate_score(all_rows(tree)) == pytest.approx(0.5)


def test_proxy_node_score_against_scipy():
    rng = np.random.default_rng(3)
    n = 300
    x = pd.DataFrame({"age": rng.normal(40, 9, n), "job": rng.choice(["a", "b", "c"], n), "sex": rng.integers(0, 2, n)})
    x["age"] += 4 * x["sex"]
    y = x[["sex"]]
    tree = RukoProxyDecisionTree(x, y, "age", params(), categorical=["job", "sex"])
    assert tree.calculate_score(all_rows(tree)) == pytest.approx(abs(stats.pointbiserialr(x.sex, x.age)[0]), abs=1e-12)
    tree = RukoProxyDecisionTree(x, y, "job", params(), categorical=["job", "sex"])
    assert tree.calculate_score(all_rows(tree)) == pytest.approx(cramer(x.job, x.sex), abs=1e-12)
    y3 = pd.DataFrame({"group": rng.integers(0, 3, n)})
    x3 = x.assign(sex=y3.group)
    tree = RukoProxyDecisionTree(x3, y3, "age", params(), categorical=["job", "sex"])
    assert tree.measure is rankbiserial
    assert tree.calculate_score(all_rows(tree)) == pytest.approx(abs(rank_biserial_oracle(y3.group, x3.age)), abs=1e-12)


@pytest.mark.parametrize("value, expected", [(-0.4, 0.4), (float("nan"), None)])
def test_proxy_node_score_absolute_or_none(value, expected):
    x, y = skew_frame([0, 1, 0, 1], [1, 0, 1, 0])
    tree = RukoProxyDecisionTree(x, x[["sex"]], "income", params(), binary_cont_measure=lambda a, b: pointbiserial(
        a, b)._replace(value=value), categorical=["sex"])
    assert tree.calculate_score(all_rows(tree)) == expected


def test_correlation_node_score_against_scipy():
    rng = np.random.default_rng(5)
    n = 400
    x = pd.DataFrame({"age": rng.normal(40, 9, n), "sex": rng.integers(0, 2, n), "job": rng.choice(["a", "b"], n)})
    target = (rng.random(n) < 0.3 + 0.004 * (x.age - 40) * x.sex).astype(int)
    y = pd.DataFrame({"t": target})
    tree = RukoCorrelationDecisionTree(x, y, "age", params(), categorical=["sex", "job"])
    priv, unpriv = x.sex == 1, x.sex == 0
    expected = abs(stats.pointbiserialr(target[priv], x.age[priv])[0]
                   - stats.pointbiserialr(target[unpriv], x.age[unpriv])[0])
    node = all_rows(tree)
    assert tree.calculate_score(node) == pytest.approx(expected, abs=1e-12)
    assert tree.calculate_score(node) == tree.corr_diff_abs(
        x_mask=x.age.to_numpy(), y_mask=target, mask_priv=priv.to_numpy(), mask_unpriv=unpriv.to_numpy())
    tree = RukoCorrelationDecisionTree(x, y, "job", params(), categorical=["sex", "job"])
    expected = abs(cramer(x.job[priv], target[priv]) - cramer(x.job[unpriv], target[unpriv]))
    assert tree.calculate_score(node) == pytest.approx(expected, abs=1e-12)


# ---------------------------------------------------------------- the split frame


class SizeScored(RukoSkewDecisionTree):
    """A side scores 1 / its row count, or a value fixed per side size."""

    fixed = {}

    def skew_calculation(self, y_mask, mask_priv, mask_unpriv):
        return self.fixed.get(len(y_mask), 1.0 / len(y_mask))


def split_on(tree, left_rows, **kwargs):
    n = tree.number_of_samples
    flags = np.zeros(n, dtype=int)
    flags[:left_rows] = 1
    tree.x[:, 1] = flags
    return tree.score_split(all_rows(tree), split_feature="income", split_function=lambda v, s: v == s,
                            split_value=1, split_symbol="==", **kwargs)


def sized_tree(n, min_samples, fixed=None):
    x, y = skew_frame([0, 1] * (n // 2) + [0] * (n % 2), [1] * n)
    tree = SizeScored(x, y, "income", params(), min_samples=min_samples)
    tree.fixed = fixed or {}
    return tree


@pytest.mark.parametrize(
    "left, right, expected",
    [(6, 3, 1 / 6), (3, 6, 1 / 6), (3, 4, 1 / 3), (6, 7, 1 / 6)],
)
def test_side_combination_by_min_samples(left, right, expected):
    assert split_on(sized_tree(left + right, 5), left) == pytest.approx(expected)


@pytest.mark.parametrize(
    "fixed, expected",
    [({3: 0.2, 4: 0.2}, 0.2), ({3: float("nan"), 4: 0.9}, "nan"), ({3: 0.1, 4: float("nan")}, 0.1)],
)
def test_side_combination_ties_and_nan(fixed, expected):
    score = split_on(sized_tree(7, 5, fixed), 3)
    assert np.isnan(score) if expected == "nan" else score == expected


@pytest.mark.parametrize("left, min_samples", [(1, 2), (0, 2), (1, 1), (1, 0), (7, 0)])
def test_small_sides_score_none_without_logging(left, min_samples, caplog):
    tree = sized_tree(8, min_samples)
    with caplog.at_level(logging.DEBUG, logger="SizeScored"):
        assert split_on(tree, left) is None
    assert caplog.records == []


def test_split_log_lines(caplog):
    tree = sized_tree(7, 2)
    with caplog.at_level(logging.DEBUG, logger="SizeScored"):
        split_on(tree, 3)
    assert [r.getMessage() for r in caplog.records] == [
        "income == 1 = 3 members ,                          not income == 1 = 4 members",
        f"Score for feature income where income == 1 is {1 / 3}",
        "Score for feature income where not (income == 1 is 0.25",
    ]
    assert {r.levelno for r in caplog.records} == {logging.DEBUG}


def test_correlation_split_of_the_protected_column_is_nan():
    rng = np.random.default_rng(1)
    x = pd.DataFrame({"age": rng.normal(size=40), "sex": np.repeat([0, 1], 20)})
    y = pd.DataFrame({"t": rng.integers(0, 2, 40)})
    tree = RukoCorrelationDecisionTree(x, y, "age", params(), categorical=["sex"])
    score = tree.score_split_categorical(all_rows(tree), 0, "sex")
    assert np.isnan(score)


def test_rows_in_neither_group_count_in_side_sizes():
    # Three rows of group 5 join the left side: with min_samples 4 it passes the size test alone.
    x, y = skew_frame([5, 5, 5, 1, 0, 1, 0, 1, 0], [1, 1, 1, 1, 0, 1, 1, 0, 0])
    x["side"] = [1, 1, 1, 1, 0, 0, 0, 0, 0]
    tree = RukoSkewDecisionTree(x, y, "income", params(), min_samples=4)
    score = tree.score_split_categorical(all_rows(tree), 1, "side")
    # Left: one privileged row, positive -> gap 1.0; right: privileged 1/2, unprivileged 1/3.
    assert score == pytest.approx(1.0)
    assert tree.score_split_categorical(all_rows(tree), 0, "side") == pytest.approx(1.0)


# ---------------------------------------------------------------- growth


def planted_skew(n=4000, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "sex": rng.integers(0, 2, n),
        "region": rng.choice(["north", "south", "east"], n),
        "age": rng.normal(45, 12, n).round(1),
        "income": rng.normal(size=n),
    })
    rate = np.where((x.region == "south") & (x.age > 45), np.where(x.sex == 1, 0.95, 0.05), 0.5)
    return x, pd.DataFrame({"label": (rng.random(n) < rate).astype(int)})


def test_skew_tree_finds_the_planted_segment():
    x, y = planted_skew()
    # Splitting on the protected column would leave one group per side, scored by its own rate.
    tree = RukoSkewDecisionTree(x, y, "income", params(), categorical=["sex", "region"], min_samples=200,
                                max_depth=3, threshold=0.6, split_on_features=["region", "age"])
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert segments, tree.as_dot()
    (name, summary), = [(k, v) for k, v in segments.items() if k != "all"][:1]
    assert "region" in name and "age" in name
    rows = summary[0]
    inside = ((x.region == "south") & (x.age > 45)).to_numpy()
    assert inside[rows].mean() > 0.95
    assert all(v[1] > 0.6 for v in segments.values())


def test_growing_again_gives_the_same_tree():
    x, y = planted_skew(800, 2)
    tree = RukoSkewDecisionTree(x, y, "income", params(), categorical=["sex", "region"], min_samples=50, max_depth=3)
    tree.build_decision_tree()
    first = tree.as_dot()
    tree.build_decision_tree()
    assert tree.as_dot() == first


def test_missing_protected_column_fails_at_the_first_score():
    x, y = skew_frame([0, 1], [1, 0])
    tree = RukoSkewDecisionTree(x, y, "income", params(protected="gender"))
    with pytest.raises(ValueError):
        tree.build_decision_tree()


# ---------------------------------------------------------------- native search vs per-candidate calls


def per_candidate(cls):
    """The same tree with `score_split` and a node accessor overridden: the engine then calls the
    scoring for every candidate, and node scores go through the accessors."""

    class Calls(cls):
        def score_split(self, anode, **kwargs):
            return super().score_split(anode, **kwargs)

        def get_y_masked_feature(self, anode, afeature=None):
            return super().get_y_masked_feature(anode, afeature)

    return Calls


def random_table(seed, n=2500, text_protected=False, missing=np.nan, categories=False):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["f", "m", "x"], n, p=[0.45, 0.45, 0.1]) if text_protected else rng.integers(0, 3, n)
    x = pd.DataFrame({
        "age": rng.normal(40, 10, n).round(1),
        "sex": sex,
        "job": rng.choice(np.array(["a", "b", "c", missing], dtype=object), n, p=[0.4, 0.3, 0.25, 0.05]),
        "income": rng.lognormal(10, 1, n),
        "grade": rng.integers(0, 5, n),
        "flag": rng.integers(0, 2, n),
    })
    x.loc[rng.random(n) < 0.05, "income"] = np.nan
    if categories:  # pandas categoricals: categories out of value order, one unused, missing values
        x["sex"] = x["sex"].astype(pd.CategoricalDtype(["x", "unused", "m", "f"]))
        x.loc[rng.random(n) < 0.03, "sex"] = np.nan
        x["job"] = x["job"].astype(pd.CategoricalDtype(["c", "b", "a", "z"]))
    target = (rng.random(n) < 0.3 + 0.3 * (x.age > 45) * (x.grade > 2)).astype(int)
    return x, pd.DataFrame({"target": target})


GROWTH_CASES = [
    # tree, score feature, y source, protected values, extra keywords
    (RukoSkewDecisionTree, "income", "target", (1, 0), {}),
    (RukoSkewDecisionTree, "income", "target", (["f"], ["m"]), {"text": True}),
    (RukoSkewDecisionTree, "income", "target", (["f"], ["m", "x"]), {"text": True, "categories": True}),
    (RukoCorrelationDecisionTree, "age", "target", (["x", "f"], ["m"]), {"text": True, "categories": True}),
    (RukoSkewDecisionTree, "income", "target", ([1, 2], [0, 2]), {"maximize": False, "threshold": 0.0}),
    (RukoCorrelationDecisionTree, "age", "target", (1, 0), {}),
    (RukoCorrelationDecisionTree, "age", "target", (1, 0), {"maximize": False, "threshold": 0.0}),
    (RukoCorrelationDecisionTree, "job", "target", (["f"], ["m", "x"]), {"text": True}),
    # None in the score feature only: no split column offers it as a category, so the search stays native.
    (RukoCorrelationDecisionTree, "job", "target", (1, 0), {"missing": None, "maximize": False, "threshold": 0}),
    (RukoCorrelationDecisionTree, "grade", "target", (1, 0), {"find_most_granular": True}),
    (RukoProxyDecisionTree, "age", "flag", (1, 0), {}),
    (RukoProxyDecisionTree, "job", "flag", (1, 0), {}),
    (RukoProxyDecisionTree, "grade", "flag", (1, 0), {"find_most_granular": True}),
    # rank-biserial, with tied values, NaN values and categories in first-appearance order
    (RukoProxyDecisionTree, "age", "sex", (1, 0), {}),
    (RukoCorrelationDecisionTree, "age", "grade", (1, 0), {}),
    (RukoCorrelationDecisionTree, "grade", "spoilt", (1, 0), {"target_continuous": True}),
    (RukoCorrelationDecisionTree, "grade", "age", ([1, 2], [0]), {"target_continuous": True, "maximize": False,
                                                                   "threshold": 0.0}),
]


@pytest.mark.parametrize("cls, score_feature, y_column, groups, extra", GROWTH_CASES)
@pytest.mark.parametrize("seed", [0, 1])
def test_native_search_grows_the_per_candidate_tree(cls, score_feature, y_column, groups, extra, seed):
    extra = dict(extra)
    missing = extra.pop("missing", np.nan)
    x, y = random_table(seed, text_protected=extra.pop("text", False), missing=missing,
                        categories=extra.pop("categories", False))
    if y_column == "spoilt":  # NaN values in one category only: its pairs are NaN, the others not
        y = pd.DataFrame({"spoilt": x.age.where(x.grade != 4)})
    elif y_column != "target":
        y = x[[y_column]]
    bias = BiasParams("sex", groups[0], groups[1], 1, 0)
    kwargs = dict(categorical=["sex", "job", "grade", "flag"], min_samples=80, max_depth=4, threshold=0.8)
    kwargs.update(extra)
    grown = []
    for klass in (cls, per_candidate(cls)):
        tree = klass(x, y, score_feature, bias, **kwargs)
        tree.build_decision_tree()
        grown.append(tree)
    native, calls = grown
    assert "_native_state" not in calls.__dict__
    assert native._native_state.prepared_columns > 0
    assert len(native.nodes) == len(calls.nodes) > 1
    for a, b in zip(native.nodes, calls.nodes):
        assert a.segment_name == b.segment_name
        assert (a.score is None and b.score is None) or np.isclose(a.score, b.score, rtol=0, atol=1e-9, equal_nan=True)
        assert np.array_equal(a.x_mask, b.x_mask)
    assert list(native.get_segments()) == list(calls.get_segments())


@pytest.mark.parametrize("c", [0.1, 0.7, 1.0])
def test_constant_feature_has_no_correlation_in_either_search(c):
    # Age is one repeated value for the privileged rows, and for every row of grade 0: the
    # correlation there is undefined (no score), never a rounding artefact near 1.
    x, y = random_table(2, n=1500)
    x["age"] = x["age"].where((x["sex"] != 1) & (x["grade"] != 0), c)
    bias = BiasParams("sex", 1, 0, 1, 0)
    kwargs = dict(categorical=["sex", "job", "grade", "flag"], min_samples=80, max_depth=3, threshold=0.2)
    whole = RukoCorrelationDecisionTree(x, y, "age", bias, **kwargs)
    assert np.isnan(whole.calculate_score(all_rows(whole)))
    proxy = RukoProxyDecisionTree(x.assign(age=c), x[["flag"]], "age", BiasParams("flag", 1, 0, 1, 0), **kwargs)
    assert proxy.measure is pointbiserial and proxy.calculate_score(all_rows(proxy)) is None
    grown = []
    for klass in (RukoCorrelationDecisionTree, per_candidate(RukoCorrelationDecisionTree)):
        tree = klass(x.assign(sex=np.where(x["grade"] == 0, 1, x["sex"])), y, "age", BiasParams("sex", 0, 2, 1, 0),
                     **kwargs)
        tree.build_decision_tree()
        grown.append(tree)
    native, calls = grown
    assert native._native_state.prepared_columns > 0
    assert [n.segment_name for n in native.nodes] == [n.segment_name for n in calls.nodes]
    for a, b in zip(native.nodes, calls.nodes):
        assert (a.score is None and b.score is None) or np.isclose(a.score, b.score, rtol=0, atol=1e-9, equal_nan=True)
        assert "grade == 0" not in a.segment_name or a.score is None


def test_native_search_is_taken_for_built_in_scores_only():
    x, y = random_table(4, n=400)
    bias = BiasParams("sex", 1, 0, 1, 0)
    kwargs = dict(categorical=["sex", "job", "grade", "flag"], min_samples=40, max_depth=2)
    tree = RukoCorrelationDecisionTree(x, y, "age", bias, **kwargs)
    tree.build_decision_tree()
    assert tree._native_state.prepared_columns > 0

    class OwnGap(RukoCorrelationDecisionTree):
        def corr_diff_abs(self, x_mask, y_mask, mask_priv, mask_unpriv):
            return float(len(x_mask))

    tree = OwnGap(x, y, "age", bias, **kwargs)
    tree.build_decision_tree()
    assert "_native_state" not in tree.__dict__
    tree = RukoCorrelationDecisionTree(x, y, "age", bias, binary_cont_measure=lambda a, b: pearsons(a, b), **kwargs)
    tree.build_decision_tree()
    assert "_native_state" not in tree.__dict__


@pytest.mark.parametrize("measure", [pearsons, pointbiserial, rankbiserial])
def test_measures_read_object_arrays_of_numbers(measure):
    # A mixed-type table reaches the trees' measures as object arrays.
    rng = np.random.default_rng(9)
    a, b = rng.integers(0, 3, 50), rng.normal(size=50)
    expected = measure(a, b).value
    assert measure(a.astype(object), b.astype(object)).value == pytest.approx(expected, abs=1e-12)
