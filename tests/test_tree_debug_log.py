"""Debug logging never changes which search a tree runs: with it on, the native search writes the
same messages, in the same order, as the per-candidate scoring calls, and grows the same tree."""
import logging

import numpy as np
import pandas as pd
import pytest

import ruko.algorithms
import ruko.metrics
from ruko import drift_measures
from ruko.algorithms.bias_decision_trees import (RukoCorrelationDecisionTree, RukoProxyDecisionTree,
                                                  RukoSkewDecisionTree)
from ruko.algorithms.concept_drift_decision_tree import RukoConceptDriftDecisionTree
from ruko.biasparams import BiasParams
from ruko.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree

DriftPandas = ruko.algorithms.RukoDriftDecisionTreePandas
MetricPandas = ruko.algorithms.RukoMetricDecisionTreePandas


def table(rng, n, drift=0.0):
    t = pd.DataFrame({"age": rng.normal(40, 10, n).round(0), "city": rng.choice(list("abcd"), n).astype(object),
                      "level": rng.integers(0, 4, n).astype(float), "score": rng.normal(0, 1, n)})
    hit = ((t.city == "c") & (t.age > 40)).to_numpy()
    t.loc[hit, "score"] += drift
    t["hours"] = np.where(rng.random(n) < 0.7, 40.0, rng.uniform(0, 40, n).round())  # mostly its largest value
    t["y"] = (rng.random(n) < np.where(t.score > 0, 0.7, 0.2)).astype(float)
    t.loc[rng.random(n) < 0.08, "age"] = np.nan
    t.loc[rng.random(n) < 0.05, "city"] = np.nan
    return t


def two_tables(seed, missing_scores=True):
    rng = np.random.default_rng(seed)
    x, y = table(rng, 500), table(rng, 400, 1.5)
    if not missing_scores:
        y["score"] = y.score.round(1)
    return x, y


def drift(measure, **extra):
    def make(cls, seed):
        x, y = two_tables(seed)
        kw = dict(categorical=["city", "level"], continuous=["age", "hours", "score"], min_samples=40, max_depth=3,
                  find_most_granular=True, threshold=10.0, measure=getattr(drift_measures, measure),
                  breakpoints=np.linspace(-3, 4, 15), is_categorical=False)
        kw.update(extra)
        return cls(x.drop(columns="y"), y.drop(columns="y"), "score", **kw)
    return make, DriftPandas


def concept(measure):
    def make(cls, seed):
        x, y = two_tables(seed)
        return cls(x, y, "score", "y", measure=getattr(drift_measures, measure), categorical=["city", "level"],
                   continuous=["age", "hours", "score"], min_samples=40, max_depth=3, find_most_granular=True, threshold=10.0)
    return make, RukoConceptDriftDecisionTree


def metric(name, gap):
    def make(cls, seed):
        x, _ = two_tables(seed)
        rng = np.random.default_rng(seed + 7)
        label = x.pop("y").astype(int).to_numpy()
        pred = np.where((x.city == "c") & (rng.random(len(x)) < 0.5), 1 - label, label)
        protected = rng.choice(["f", "m", "x"], len(x))
        return cls(x.drop(columns="score"), pd.DataFrame({"y": label}), metric=getattr(ruko.metrics, name),
                   predictions=pred, protected=protected, use_metric_diff=gap, categorical=["city", "level"],
                   continuous=["age", "hours"], threshold=0.0, min_samples=40, max_depth=3, find_most_granular=True,
                   privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0)
    return make, MetricPandas


def bias(tree, score_feature, y_column):
    def make(cls, seed):
        x, _ = two_tables(seed)
        rng = np.random.default_rng(seed + 3)
        x["sex"] = rng.integers(0, 2, len(x))
        target = x.pop("y").astype(int)
        y = pd.DataFrame({"target": target}) if y_column == "target" else x[[y_column]]
        return cls(x, y, score_feature, BiasParams("sex", 1, 0, 1, 0), categorical=["sex", "city", "level"],
                   min_samples=60, max_depth=3, threshold=0.8)
    return make, tree


CASES = {
    "drift psi": drift("psi"),
    "drift jensen-shannon, minimising": drift("jensen_shannon", maximize=False, threshold=0.0),
    "drift kolmogorov-smirnov": drift("kolmogorov_smirnov"),
    "concept kl": concept("kl_divergence"),
    "concept earth mover": concept("earth_mover_distance"),
    "metric accuracy": metric("accuracy", False),
    "metric demographic parity gap": metric("demographic_parity", True),
    "skew": bias(RukoSkewDecisionTree, "score", "target"),
    "correlation": bias(RukoCorrelationDecisionTree, "score", "target"),
    "proxy": bias(RukoProxyDecisionTree, "city", "level"),
    "proxy pearson": bias(RukoProxyDecisionTree, "score", "sex"),
}


def per_call(cls):
    class Calls(cls):
        def score_split(self, anode, **kwargs):  # the same scoring, one call per candidate
            return super().score_split(anode, **kwargs)

    if hasattr(cls, "_score_masked_segment"):  # the tables each side's score prints, made by the calls
        Calls._score_masked_segment = lambda self, anode, masked_segments=None: cls._score_masked_segment(
            self, anode, masked_segments)
    Calls.__name__ = cls.__name__  # the same logger
    return Calls


def grown_with_log(tree, caplog):
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        tree.build_decision_tree()
    return [r.getMessage() for r in caplog.records], [(n.segment_name, n.score) for n in tree.nodes]


def searched_natively(tree):
    return "_native_state" in vars(tree) and tree._native_state.prepared_columns > 0


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("case", list(CASES))
def test_debug_log_of_the_native_search_equals_the_calls(case, seed, caplog):
    make, cls = CASES[case]
    native, calls = make(cls, seed), make(per_call(cls), seed)
    native_log, native_nodes = grown_with_log(native, caplog)
    calls_log, calls_nodes = grown_with_log(calls, caplog)
    assert len(native_nodes) > 1 and any(m.startswith("Split Score") for m in calls_log)
    if case.startswith("drift"):  # a small node whose median is its largest value
        assert any(m.startswith("Split Issues on hours") for m in calls_log)
    assert native_log == calls_log
    assert [n for n, _ in native_nodes] == [n for n, _ in calls_nodes]
    assert [s for _, s in native_nodes] == pytest.approx([s for _, s in calls_nodes], abs=1e-12, nan_ok=True)
    assert not searched_natively(calls)
    assert searched_natively(native)  # the log came from the native search


# ---------------------------------------------------------------- the bias-issue trees (grown in the constructor)

def issue(tree, score_feature, y_column, threshold):
    def make(cls, seed):
        x, _ = two_tables(seed)
        rng = np.random.default_rng(seed + 5)
        x["sex"] = rng.integers(0, 2, len(x))
        x["grp"] = rng.integers(0, 3, len(x))
        target = x.pop("y").astype(int).to_numpy()
        kw = dict(categorical=["sex", "city", "level", "grp"], continuous=["age", "hours", "score"], protected="sex",
                  min_samples=40, max_depth=3, threshold=threshold)
        if score_feature:
            kw["score_feature"] = score_feature
        if tree is not ProxyIssueDecisionTree:
            kw.update(privileged=1, unprivileged=0, positive_class=1, negative_class=0)
        return cls(x=x, y=target if y_column == "y" else x[y_column].to_numpy(), **kw)
    return make, tree


ISSUE_CASES = {
    "proxy point-biserial": issue(ProxyIssueDecisionTree, "score", "sex", 0.3),
    "proxy cramer's v": issue(ProxyIssueDecisionTree, "city", "sex", 0.15),
    "proxy rank-biserial": issue(ProxyIssueDecisionTree, "score", "grp", 0.2),
    "correlation point-biserial": issue(CorrelationIssueDecisionTree, "score", "y", 0.5),
    "correlation cramer's v": issue(CorrelationIssueDecisionTree, "level", "y", 0.3),
    "skew": issue(SkewIssueDecisionTree, None, "y", 0.2),
}


def issue_by_calls(cls):
    class Calls(cls):
        def score_split_continuous(self, split_value, split_col_idx):  # the same scoring, one call per candidate
            return super().score_split_continuous(split_value, split_col_idx)
    return Calls


def built_with_log(make, cls, seed, caplog):
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        tree = make(cls, seed)
    return tree, [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("case", list(ISSUE_CASES))
def test_debug_log_of_the_native_issue_tree_equals_the_calls(case, seed, caplog):
    make, cls = ISSUE_CASES[case]
    native, native_log = built_with_log(make, cls, seed, caplog)
    calls, calls_log = built_with_log(make, issue_by_calls(cls), seed, caplog)
    assert native.children and any(m.startswith("Split Score") for m in calls_log)
    assert native_log == calls_log
    ours, theirs = native.get_segments(), calls.get_segments()
    assert list(ours) == list(theirs) and all(np.array_equal(ours[k], theirs[k]) for k in ours)
    # Grown natively: its nodes hold their rows, not masks made node by node.
    assert "_rows" in vars(native.children[0]) and "_rows" not in vars(calls.children[0])


# ---------------------------------------------------------------- the concept-drift tree's tables

_rng = np.random.default_rng(3)
TABLES = {
    "probabilities": _rng.random((2, 10)),
    "wrapped rows": _rng.random((4, 23)),
    "one value": np.array([[0.25]]),
    "whole numbers": np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 0.0]]),
    "a class without rows": np.array([[0.5, np.nan, 0.125], [0.5, np.nan, 0.875]]),
    "no rows at all": np.full((2, 3), np.nan),
    "negative zero": np.array([[-0.0, 0.5]]),
    "a tie at the ninth decimal": np.array([[2.0 ** -9, 0.5]]),
    "rounds up to one": np.array([[0.999999999, 0.1]]),
    "large values": np.array([[123456.789, 1000.0], [5000.5, 4321.0]]),
    "exponent notation": np.array([[1e-5, 1.0]]),
    "wide range": np.array([[0.001, 2.0]]),
    "infinity": np.array([[np.inf, 1.0]]),
    "summarised": _rng.random((2, 600)),
}


@pytest.mark.parametrize("name", list(TABLES))
def test_tables_are_written_as_numpy_prints_them(name):
    table = TABLES[name]
    assert ruko.algorithms._table_text(table) == str(table)
    with np.printoptions(precision=3):  # other print options: numpy's text still
        assert ruko.algorithms._table_text(table) == str(table)


def test_random_tables_are_written_as_numpy_prints_them():
    rng = np.random.default_rng(4)
    for _ in range(3000):
        rows, columns = rng.integers(1, 5), rng.integers(1, 30)
        table = rng.random((rows, columns)) * 10.0 ** rng.integers(-2, 4)
        table[rng.random((rows, columns)) < 0.1] = np.nan
        if rng.random() < 0.3:
            table = table.round(rng.integers(0, 9))
        assert ruko.algorithms._table_text(table) == str(table)
