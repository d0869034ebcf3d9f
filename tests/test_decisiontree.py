"""Bias-issue trees: scores against SciPy and NumPy, segment maps against a plain transcription."""
import datetime
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ruko.decisiontree
from ruko.decisiontree import (
    BaseDecisionTree,
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    RukoBaseDecisionTree,
    SkewIssueDecisionTree,
)
from ruko.datasets.pandas.conditions import evaluate_condition
from ruko.measures import cramersv, pearsons, pointbiserial, rankbiserial

MEASURES = dict(cont_cont_measure=pearsons, cat_cat_measure=cramersv,
                cat_cont_measure=rankbiserial, binary_cont_measure=pointbiserial)


# ---------------------------------------------------------------- a plain transcription

class Node:
    """The trees node by node, as written: quantile thresholds with numpy, masks with numpy."""

    def __init__(self, kind, x, y, mask, depth, opts, name=""):
        self.kind, self.x, self.y, self.mask, self.depth, self.o, self.name = kind, x, y, mask, depth, opts, name
        self.children = []
        self.n = int(mask.sum())
        self.xm, self.ym = x[mask], y[mask]
        names = list(x.columns)
        self.sfi = names.index(opts["score_feature"]) if opts.get("score_feature") in names else None
        self.measure = self.get_measure(self.sfi) if self.sfi is not None else None
        self.score = self.calculate_score()
        if opts["build"]:
            self.build()

    def get_measure(self, col):
        o, name = self.o, self.x.columns[col]
        two = len(pd.unique(np.asarray(self.y))) == 2
        if self.kind == "proxy":
            if name in o["continuous"]:
                return o["binary_cont_measure"] if two else o["cat_cont_measure"]
            return o["cat_cat_measure"] if name in o["categorical"] else o["cont_cont_measure"]
        if name in o["categorical"]:
            return o["cat_cat_measure"]
        return o["binary_cont_measure"] if two else o["cat_cont_measure"]

    def pair(self, f, t, feature_name):
        if feature_name in self.o["categorical"]:
            return self.measure(f, t).value
        return self.measure(t, f).value

    def groups(self, prot):
        return np.isin(prot, self.o["privileged"]), np.isin(prot, self.o["unprivileged"])

    def strength(self, sel):
        f = self.xm.iloc[:, self.sfi][sel]
        return abs(self.pair(f, self.ym[sel], self.o["score_feature"]))

    def gap(self, sel):
        priv, unpriv = self.groups(np.asarray(self.xm[self.o["protected"]]))
        f = self.xm.iloc[:, self.sfi]
        a = self.pair(f[sel & priv], self.ym[sel & priv], self.o["score_feature"])
        b = self.pair(f[sel & unpriv], self.ym[sel & unpriv], self.o["score_feature"])
        return abs(a - b)

    def skew(self, sel):
        priv, unpriv = self.groups(np.asarray(self.xm[self.o["protected"]]))
        pos = np.asarray(self.ym) == self.o["positive_class"]
        up = (unpriv & sel).sum()
        pp = (priv & sel).sum()
        u = (unpriv & sel & pos).sum() / up if up > 0 else 0.0
        p = (priv & sel & pos).sum() / pp if pp > 0 else 0.0
        return abs(u - p)

    def calculate_score(self):
        every = np.ones(self.n, bool)
        return {"proxy": self.strength, "correlation": self.gap, "skew": self.skew}[self.kind](every)

    def child_score(self, sel):
        size = sel.sum()
        if self.kind == "skew":
            return self.skew(sel)
        if self.kind == "proxy" and size <= self.o["min_samples"]:
            return np.nan
        if self.kind == "correlation" and size < self.o["min_samples"]:
            return np.nan
        return self.strength(sel) if self.kind == "proxy" else self.gap(sel)

    def split_score(self, sides, continuous):
        if continuous and self.kind != "skew" and min(s.sum() for s in sides) < 2:
            return 0.0
        best = 0.0
        for s in sides:
            v = self.child_score(s)
            if not np.isnan(v) and v > best:
                best = v
        return best

    def find_best_split(self):
        o, best = self.o, (-np.inf, None, [])
        for col, name in enumerate(self.x.columns):
            if name in (o["protected"], o["score_feature"]):
                continue
            values = self.xm.iloc[:, col]
            items = list(pd.unique(values))
            if len(items) <= 1:
                continue
            if name in o["categorical"]:
                score = self.split_score([np.asarray(values == v) for v in items], False)
                if score > best[0]:
                    best = (score, col, items)
            elif name in o["continuous"]:
                step = max(o["min_samples"] / self.n, 0.01)
                k = int(np.floor(1 / step))
                present = values.dropna().to_numpy(float)
                thresholds = np.unique(np.quantile(present, [i * step for i in range(1, k)])) if k > 1 else []
                if len(thresholds) == 0:
                    thresholds = [np.median(present)]
                for t in thresholds:
                    if not t < present.max():
                        continue
                    score = self.split_score([np.asarray(values <= t), np.asarray(values > t)], True)
                    if score > best[0]:
                        best = (score, col, [t])
        return best

    def build(self):
        o = self.o
        if self.n < o["min_samples"] or self.score > o["threshold"]:
            return
        score, col, items = self.find_best_split()
        stop = (self.n < o["min_samples"]) or (o["max_depth"] > 0 and self.depth >= o["max_depth"])
        if stop or score == 0.0 or col is None:
            return
        name = self.x.columns[col]
        column = self.x.iloc[:, col]
        pieces = ([("<=", items[0], column <= items[0]), (">", items[0], column > items[0])] if len(items) == 1
                  else [("==", v, column == v) for v in items])
        for op, v, pred in pieces:
            text = str(v)
            if op == "==" and not text.isnumeric():
                text = f'"{text}"'
            cond = f"`{name}` {op} {text}"
            mask = self.mask & np.asarray(pred)
            child_opts = dict(o, build=mask.sum() >= o["min_samples"])
            self.children.append(Node(self.kind, self.x, self.y, mask, self.depth + 1, child_opts,
                                      f"{self.name} and {cond}" if self.name else cond))

    def segments(self):
        if self.score > self.o["threshold"] and self.n >= self.o["min_samples"]:
            return {self.name or "all": self.mask}
        out = {}
        for c in self.children:
            out.update(c.segments())
        return out


def random_table(seed, n=600):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "prot": rng.integers(0, 2, n),
        "f1": np.round(rng.normal(size=n), 2),
        "lvl": rng.choice(["a", "b", "c"], n),
        "f2": rng.integers(0, 30, n).astype(float),
        "grp": rng.integers(0, 4, n),
    })
    x["f1"] += 0.7 * x["prot"] * (x["lvl"] == "a")
    y = ((x["f1"] + rng.normal(scale=0.8, size=n) > 0.3) ^ ((x["prot"] == 1) & (x["grp"] == 2))).astype(int).to_numpy()
    return x, y


LISTS = dict(categorical=["prot", "lvl", "grp"], continuous=["f1", "f2"])
GROUPS = dict(privileged=1, unprivileged=0, positive_class=1, negative_class=0)


def assert_same_segments(ours, theirs):
    assert list(ours) == list(theirs)
    for name in ours:
        np.testing.assert_array_equal(np.asarray(ours[name]), theirs[name])


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("kind, tree_cls, feature, threshold", [
    ("proxy", ProxyIssueDecisionTree, "f1", 0.3),
    ("proxy", ProxyIssueDecisionTree, "lvl", 0.12),
    ("correlation", CorrelationIssueDecisionTree, "f1", 0.25),
    ("correlation", CorrelationIssueDecisionTree, "grp", 0.15),
    ("skew", SkewIssueDecisionTree, None, 0.3),
])
def test_segment_maps_equal_the_transcription(seed, kind, tree_cls, feature, threshold):
    x, y = random_table(seed)
    target = x["prot"].to_numpy() if kind == "proxy" else y
    opts = dict(LISTS, threshold=threshold, protected="prot", min_samples=40, **MEASURES)
    kw = dict(opts)
    if kind != "skew":
        kw.update(score_feature=feature, max_depth=3)
    if kind != "proxy":
        kw.update(GROUPS)
    tree = tree_cls(x=x, y=target, **kw)
    ref_opts = dict(opts, score_feature=feature, max_depth=kw.get("max_depth", -1), build=True,
                    **(GROUPS if kind != "proxy" else dict(privileged=tree.privileged, unprivileged=tree.unprivileged)))
    ref = Node(kind, x, target, np.ones(len(x), bool), 0, ref_opts)
    assert tree.score == pytest.approx(ref.score, nan_ok=True)
    assert_same_segments(tree.get_segments(), ref.segments())
    assert_same_segments(tree.get_all_segments(), {k: v for k, v in _leaves(ref)})

    # A subclass that overrides a scorer grows node by node through the instance: same tree.
    class Traced(tree_cls):
        def calculate_score(self):
            return super().calculate_score()

    slow = Traced(x=x, y=target, **kw)
    assert_same_segments(slow.get_segments(), ref.segments())


@pytest.mark.parametrize("tree_cls, declared", [(ProxyIssueDecisionTree, "proxy"),
                                                 (CorrelationIssueDecisionTree, "correlation"),
                                                 (SkewIssueDecisionTree, "skew")])
def test_a_tree_declares_its_built_in_score_and_declining_grows_node_by_node(tree_cls, declared):
    x, y = random_table(0)
    kw = dict(LISTS, threshold=0.9, protected="prot", min_samples=40, **MEASURES, **GROUPS)
    if declared != "skew":
        kw.update(score_feature="f1", max_depth=2)
    tree = tree_cls(x=x, y=y, **kw)
    assert tree._native_split_score() == (declared, None)
    scored = []

    class Declines(tree_cls):
        def _native_split_score(self):
            return None

        def score_split_continuous(self, *args):
            scored.append(args)
            return super().score_split_continuous(*args)

    assert_same_segments(Declines(x=x, y=y, **kw).get_segments(), tree.get_segments())
    assert scored


@pytest.mark.parametrize("c", [0.1, 0.7, 1.0])
def test_constant_feature_scores_nan_and_reports_no_segment(c):
    # The privileged group's feature is one repeated value: its correlation, and so the gap
    # between the groups, is undefined for every node, not a rounding artefact of -1 or 1.
    x, y = random_table(0)
    x["f1"] = x["f1"].where(x["prot"] == 0, c)
    common = dict(LISTS, threshold=0.1, min_samples=40, max_depth=2, protected="prot", **MEASURES)
    corr = CorrelationIssueDecisionTree(x=x, y=y, score_feature="f1", **common, **GROUPS)
    assert np.isnan(corr.score) and corr.get_segments() == {}
    proxy = ProxyIssueDecisionTree(x=x.assign(f1=c), y=x["prot"].to_numpy(), score_feature="f1", **common)
    assert np.isnan(proxy.score) and proxy.get_segments() == {}


def _leaves(node):
    if not node.children:
        yield node.name or "all", node.mask
    for c in node.children:
        yield from _leaves(c)


# ---------------------------------------------------------------- scores on hand-worked tables

def hand_table():
    x = pd.DataFrame({
        "sex": [0, 0, 0, 0, 1, 1, 1, 1, 1, 1],
        "income": [1.0, 2.0, 2.5, 4.0, 3.0, 5.0, 6.5, 7.0, 8.0, 9.5],
        "region": ["n", "s", "n", "s", "n", "n", "s", "s", "n", "s"],
    })
    y = np.array([0, 0, 1, 0, 1, 1, 0, 1, 1, 1])
    return x, y


def test_node_scores_equal_scipy():
    x, y = hand_table()
    lists = dict(categorical=["sex", "region"], continuous=["income"], protected="sex")
    proxy = ProxyIssueDecisionTree(x=x, y=x["sex"].to_numpy(), score_feature="income", build=False, **lists)
    assert proxy.score == pytest.approx(abs(stats.pointbiserialr(x["sex"], x["income"])[0]), abs=1e-12)
    corr = CorrelationIssueDecisionTree(x=x, y=y, score_feature="income", build=False, **lists, **GROUPS)
    priv, unpriv = x["sex"] == 1, x["sex"] == 0
    expected = abs(stats.pearsonr(y[priv], x["income"][priv])[0] - stats.pearsonr(y[unpriv], x["income"][unpriv])[0])
    assert corr.score == pytest.approx(expected, abs=1e-12)
    # Cramer's V of region against sex: chi-square without correction over n, sqrt.
    cat = ProxyIssueDecisionTree(x=x, y=x["sex"].to_numpy(), score_feature="region", build=False, **lists)
    table = pd.crosstab(x["region"], x["sex"])
    chi2 = stats.chi2_contingency(table, correction=False)[0]
    assert cat.score == pytest.approx(np.sqrt(chi2 / 10), abs=1e-12)
    # Skew: positive shares 5/6 (privileged) and 1/4 (unprivileged).
    skew = SkewIssueDecisionTree(x=x, y=y, build=False, **lists, **GROUPS)
    assert skew.score == pytest.approx(abs(1 / 4 - 5 / 6))


@pytest.mark.parametrize("min_samples, rows, fractions", [
    (2, 1000, [i / 100 for i in range(1, 100)]),
    (100, 1000, [i / 10 for i in range(1, 10)]),
    (300, 1000, [0.3, 0.6]),
])
def test_thresholds_equal_numpy_quantiles(min_samples, rows, fractions):
    rng = np.random.default_rng(5)
    x = pd.DataFrame({"p": rng.integers(0, 2, rows), "v": rng.normal(size=rows)})
    tree = SkewIssueDecisionTree(x=x, y=rng.integers(0, 2, rows), min_samples=min_samples, build=False,
                                 categorical=["p"], continuous=["v"], protected="p", **GROUPS)
    seen = []
    tree.score_split_continuous = lambda value, col: seen.append(value) or 0.0
    tree.find_best_split()
    values = x["v"].to_numpy()
    step = max(min_samples / rows, 0.01)
    expected = np.unique(np.quantile(values, [k * step for k in range(1, int(np.floor(1 / step)))]))
    np.testing.assert_allclose(expected, [k * 0 + np.quantile(values, f) for k, f in enumerate(fractions)], rtol=1e-12)
    np.testing.assert_array_equal(seen, expected)


def test_thresholds_skip_missing_values():
    # One missing value would make every numpy quantile NaN; the search uses the present values.
    x = pd.DataFrame({"p": [0, 1] * 50, "v": [np.nan] + list(range(99))})
    y = np.array([1, 0] * 50)
    tree = SkewIssueDecisionTree(x=x, y=y, min_samples=10, build=False, categorical=["p"], continuous=["v"],
                                 protected="p", **GROUPS)
    score, column, items = tree.find_best_split()
    assert column == 1 and not np.isnan(items[0])


# ---------------------------------------------------------------- growth that ends, options, reading

def test_degenerate_skew_tree_ends():
    # A 0/1 column whose halves have skew 0 while the whole has 0.12: the median threshold 1.0
    # leaves ">" empty and would repeat the parent's rows forever; it is not tried.
    n = 400
    x = pd.DataFrame({"p": [1, 0] * (n // 2), "flag": [1.0] * (n - 40) + [0.0] * 40})
    y = np.array([1, 0] * (n // 2))
    y[: n // 4] = 1
    tree = SkewIssueDecisionTree(x=x, y=y, min_samples=300, threshold=0.9, categorical=["p"], continuous=["flag"],
                                 protected="p", **GROUPS)
    assert tree.children == [] and tree.split_items == []
    slow_cls = type("Slow", (SkewIssueDecisionTree,), {"isleaf": lambda self: super(slow_cls, self).isleaf()})
    assert slow_cls(x=x, y=y, min_samples=300, threshold=0.9, categorical=["p"], continuous=["flag"],
                    protected="p", **GROUPS).children == []


def test_given_false_group_values_are_kept():
    x, y = hand_table()
    tree = CorrelationIssueDecisionTree(x=x, y=y, score_feature="income", categorical=["sex", "region"],
                                        continuous=["income"], protected="sex", privileged=0, unprivileged=1,
                                        positive_class=1, negative_class=0, min_samples=2)
    assert (tree.privileged, tree.unprivileged) == (0, 1)
    for child in tree.children:
        assert (child.privileged, child.unprivileged) == (0, 1)
    drawn = SkewIssueDecisionTree(x=x, y=y, categorical=["sex"], continuous=["income"], protected="sex",
                                  privileged=1, positive_class=1, build=False)
    assert drawn.unprivileged == 0 and drawn.negative_class == 0
    with pytest.raises(KeyError):
        SkewIssueDecisionTree(x=x.assign(sex=1), y=y, protected="sex", build=False, categorical=["sex"],
                              continuous=["income"])


def test_options_and_abstract_classes():
    x, y = hand_table()
    tree = ProxyIssueDecisionTree(x=x, y=x["sex"].to_numpy(), score_feature="income", continuous=["income"],
                                  build=False, threshold=0, encoders={})
    assert sorted(tree.categorical) == ["region", "sex"] and tree.threshold == 0 and tree.protected == "sex"
    assert {"encoders", "threshold", "cat_cat_measure", "positive_class"} <= set(tree.config)
    for abstract in (BaseDecisionTree, RukoBaseDecisionTree):
        with pytest.raises(TypeError):
            abstract(x=x, y=y)


def test_names_encoders_and_reading():
    class Encoder:
        def inverse_transform(self, codes):
            return [["north", "south", "west"][codes[0]]]

    rng = np.random.default_rng(3)
    n = 400
    x = pd.DataFrame({"p": rng.integers(0, 2, n), "code": rng.integers(0, 3, n), "v": rng.normal(size=n)})
    y = ((x["code"] == 1) & (x["p"] == 1)).astype(int).to_numpy()
    tree = SkewIssueDecisionTree(x=x, y=y, min_samples=20, threshold=0.5, categorical=["p", "code"],
                                 continuous=["v"], protected="p", encoders={"code": Encoder()}, **GROUPS)
    names = list(tree.get_all_segments())
    assert all(name.startswith('`code` == "') for name in names)
    assert '`code` == "south"' in tree.get_segments()
    child = tree.children[0]
    assert child.mask.sum() == child.number_of_samples == len(child.x_mask) == len(child.y_mask)
    assert child.get_segments() == {} or list(child.get_segments()) == [child.segment_name]


def test_back_quoted_column_names_select_their_segments():
    rng = np.random.default_rng(4)
    n = 600
    x = pd.DataFrame({"p`": rng.integers(0, 2, n), "co`de": rng.integers(0, 3, n), "v`": rng.normal(size=n).round(2)})
    y = (((x["co`de"] == 1) | (x["v`"] > 0.8)) & (x["p`"] == 1)).astype(int).to_numpy()
    tree = SkewIssueDecisionTree(x=x, y=y, min_samples=20, threshold=0.5, categorical=["p`", "co`de"],
                                 continuous=["v`"], protected="p`", **GROUPS)
    segments = tree.get_all_segments()
    assert len(segments) > 2 and all(name.startswith(("`co``de` ", "`v``` ")) for name in segments)
    for name, mask in segments.items():
        np.testing.assert_array_equal(evaluate_condition(x, name), mask)


def test_proxy_without_score_feature_fails():
    x, y = hand_table()
    with pytest.raises(TypeError):
        ProxyIssueDecisionTree(x=x, y=x["sex"].to_numpy(), categorical=["sex", "region"], continuous=["income"])


def test_tree_traversal_prints_the_outline(capsys, caplog):
    x, y = hand_table()
    with caplog.at_level(logging.DEBUG):
        tree = SkewIssueDecisionTree(x=x, y=y, min_samples=2, threshold=0.7, categorical=["sex", "region"],
                                     continuous=["income"], protected="sex", **GROUPS)
    assert any("Expanding root with 10 samples" in r.getMessage() for r in caplog.records)
    tree.tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith(" Node with split at feature ") and lines[1].startswith("\t")


# ---------------------------------------------------------------- native growth against the per-call path

def messy_table(seed, n=900):
    """Ties (rounded values, repeated integers), missing values in every kind of column, texts with quotes."""
    rng = np.random.default_rng(seed)
    texts = np.array(['a"b', "it's", "plain", 'x "y" z'], dtype=object)
    x = pd.DataFrame({
        "prot": rng.integers(0, 2, n),
        "f1": np.round(rng.normal(size=n), 1),
        "lvl": texts[rng.integers(0, 4, n)],
        "f2": rng.integers(0, 6, n).astype(float),
        "grp": rng.integers(0, 3, n),
    })
    x.loc[rng.random(n) < 0.05, "f2"] = np.nan
    x.loc[rng.random(n) < 0.05, "lvl"] = None
    x["f1"] += 0.6 * x["prot"] * (x["lvl"] == "plain")
    y = ((x["f1"] + rng.normal(scale=0.7, size=n) > 0.2) ^ ((x["prot"] == 1) & (x["grp"] == 2))).astype(int).to_numpy()
    return x, y


def tree_nodes(tree):
    """Every node depth first: name, rows, score, split column and items (NaN items as text)."""
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        items = [str(v) if isinstance(v, float) and np.isnan(v) else v for v in node.split_items]
        out.append((node.segment_name, np.flatnonzero(np.asarray(node.mask)).tolist(), node.score,
                    node.split_column, items))
        stack.extend(reversed(node.children))
    return out


@pytest.mark.parametrize("seed, categories", [(0, False), (1, False), (2, True), (3, True)])
@pytest.mark.parametrize("tree_cls, target, feature, threshold", [
    (ProxyIssueDecisionTree, "prot", "f1", 0.25),        # point-biserial (Pearson) of a binary target
    (ProxyIssueDecisionTree, "grp", "f1", 0.2),          # rank-biserial of a three-class target
    (ProxyIssueDecisionTree, "prot", "lvl", 0.1),        # Cramer's V, the feature holding missing texts
    (CorrelationIssueDecisionTree, "y", "f1", 0.6),
    (CorrelationIssueDecisionTree, "y", "grp", 0.5),
    (SkewIssueDecisionTree, "y", None, 0.2),
])
def test_native_growth_equals_the_per_call_path(seed, categories, tree_cls, target, feature, threshold):
    x, y = messy_table(seed)
    if categories:
        # A pandas categorical column: categories out of value order, one never used.
        x["lvl"] = x["lvl"].astype(pd.CategoricalDtype(["plain", "unused", "x \"y\" z", 'a"b', "it's"]))
    y = x[target].to_numpy() if target != "y" else y
    kw = dict(categorical=["prot", "lvl", "grp"], continuous=["f1", "f2"], threshold=threshold, protected="prot",
              min_samples=30, max_depth=4, **MEASURES)
    if feature:
        kw["score_feature"] = feature
    if tree_cls is not ProxyIssueDecisionTree:
        kw.update(GROUPS)

    class PerCall(tree_cls):
        def _native_split_score(self):
            return None

    native, per_call = tree_cls(x=x, y=y, **kw), PerCall(x=x, y=y, **kw)
    ours, theirs = tree_nodes(native), tree_nodes(per_call)
    assert len(ours) > 3
    assert [n[0] for n in ours] == [n[0] for n in theirs]
    for a, b in zip(ours, theirs):
        assert a[1] == b[1] and a[3] == b[3] and a[4] == b[4], a[0]
        assert a[2] == pytest.approx(b[2], abs=1e-12, nan_ok=True), a[0]
    assert_same_segments(native.get_segments(), per_call.get_segments())


@pytest.mark.parametrize("tree_cls, feature", [(ProxyIssueDecisionTree, "f1"), (SkewIssueDecisionTree, None)])
@pytest.mark.parametrize("levels", [
    ["plain", 3, 2.5, "it's"],                                   # texts and numbers: sorted as pandas sorts them
    ["plain", 3, datetime.date(2020, 1, 1), datetime.date(2021, 5, 2)],  # no order at all
])
def test_mixed_categories_grow_as_the_per_call_path_and_keep_no_native_state(tree_cls, feature, levels):
    x, y = messy_table(5)
    rng = np.random.default_rng(5)
    x["lvl"] = np.array(levels, dtype=object)[rng.integers(0, len(levels), len(x))]
    y = x["prot"].to_numpy() if feature else y
    kw = dict(categorical=["prot", "lvl", "grp"], continuous=["f1", "f2"], threshold=0.2, protected="prot",
              min_samples=30, max_depth=3, **MEASURES)
    if feature:
        kw["score_feature"] = feature
    else:
        kw.update(GROUPS)

    class PerCall(tree_cls):
        def _native_split_score(self):
            return None

    native, per_call = tree_cls(x=x, y=y, **kw), PerCall(x=x, y=y, **kw)
    assert "_native_state" not in vars(native)
    ours, theirs = tree_nodes(native), tree_nodes(per_call)
    assert len(ours) > 1 and [n[:2] + n[3:] for n in ours] == [n[:2] + n[3:] for n in theirs]
    assert [n[2] for n in ours] == pytest.approx([n[2] for n in theirs], abs=1e-12, nan_ok=True)


def users_pointbiserial(a, b):
    return pointbiserial(a, b)


class CountsMeasureChoices(ProxyIssueDecisionTree):
    def initialize_score_measure(self):
        self.choices = getattr(self, "choices", 0) + 1
        super().initialize_score_measure()


@pytest.mark.parametrize("tree_cls, measure", [
    (CountsMeasureChoices, pointbiserial),      # an override: node by node from the start
    (ProxyIssueDecisionTree, users_pointbiserial),  # a measure of the user's: the native growth declines it
])
def test_node_by_node_growth_chooses_each_nodes_measure_once(tree_cls, measure, caplog):
    x, _ = messy_table(4, n=300)
    with caplog.at_level(logging.DEBUG):
        tree = tree_cls(x=x, y=x["prot"].to_numpy(), score_feature="f1", categorical=["prot", "lvl", "grp"],
                        continuous=["f1", "f2"], protected="prot", min_samples=30, max_depth=3, threshold=0.3,
                        binary_cont_measure=measure)
    nodes, stack = [], [tree]
    while stack:
        nodes.append(stack.pop())
        stack.extend(nodes[-1].children)
    assert len(nodes) > 3
    chosen = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Scoring for feature f1")]
    assert len(chosen) == len(nodes)
    assert all(getattr(n, "choices", 1) == 1 for n in nodes)


# ---------------------------------------------------------------- grown nodes read as the measure and the class give them

@pytest.mark.parametrize("y_gaps, level_beside_gaps", [(False, False), (True, False), (True, True)])
def test_cramers_v_sides_grow_as_the_per_call_path(y_gaps, level_beside_gaps):
    # The search scores each side's table of the categories its counted rows use: a level seen only
    # beside a missing y takes no part, as in the measure called on the side's values.
    x, _ = messy_table(6)
    y = x["grp"].to_numpy().astype(float)
    rng = np.random.default_rng(6)
    if y_gaps:
        y[rng.random(len(y)) < 0.1] = np.nan
    if level_beside_gaps:
        x.loc[np.isnan(y) & (rng.random(len(y)) < 0.5), "lvl"] = "only beside a gap"
    kw = dict(score_feature="lvl", categorical=["prot", "lvl", "grp"], continuous=["f1", "f2"], threshold=0.9,
              protected="prot", min_samples=30, max_depth=3, **MEASURES)

    class PerCall(ProxyIssueDecisionTree):
        def _native_split_score(self):
            return None

    ours, theirs = tree_nodes(ProxyIssueDecisionTree(x=x, y=y, **kw)), tree_nodes(PerCall(x=x, y=y, **kw))
    assert len(ours) > 3
    assert [n[:2] + n[3:] for n in ours] == [n[:2] + n[3:] for n in theirs]
    assert [n[2] for n in ours] == pytest.approx([n[2] for n in theirs], abs=1e-12, nan_ok=True)


def iter_nodes(tree):
    stack = [tree]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(node.children)


class EveryNodeValid(ProxyIssueDecisionTree):
    def is_valid_segment(self):
        return True


@pytest.mark.parametrize("tree_cls, override", [(ProxyIssueDecisionTree, None), (EveryNodeValid, None),
                                                (ProxyIssueDecisionTree, "instance"), (ProxyIssueDecisionTree, "class"),
                                                (ProxyIssueDecisionTree, "base class")])
def test_segments_ask_a_subclass_or_instance_for_validity_and_give_each_nodes_rows(tree_cls, override, monkeypatch):
    x, _ = messy_table(7)
    tree = tree_cls(x=x, y=x["prot"].to_numpy(), score_feature="f1", threshold=0.2, protected="prot", min_samples=30.0,
                    max_depth=3, categorical=["prot", "lvl", "grp"], continuous=["f1", "f2"], **MEASURES)
    if override == "instance":
        tree.is_valid_segment = lambda: True
    elif override == "class":
        monkeypatch.setattr(ProxyIssueDecisionTree, "is_valid_segment", lambda self: True)
    elif override == "base class":
        monkeypatch.setattr(ruko.decisiontree.RukoBaseDecisionTree, "is_valid_segment", lambda self: True)
    segments = tree.get_segments()
    if tree_cls is EveryNodeValid or override:
        assert list(segments) == ["all"]
    else:
        expected = {}
        def walk(node):
            if node.score > node.threshold and int(node.number_of_samples) >= 30:
                expected[node.segment_name or "all"] = node
                return
            for child in node.children:
                walk(child)
        walk(tree)
        assert expected and list(segments) == list(expected)
    for name, mask in segments.items():
        node = next(n for n in iter_nodes(tree) if (n.segment_name or "all") == name)
        mask = np.asarray(mask)
        assert mask.dtype == bool and mask.shape == (len(x),)
        assert mask.sum() == int(node.number_of_samples)
        if node.segment_name:
            np.testing.assert_array_equal(np.asarray(evaluate_condition(x, node.segment_name)), mask)
