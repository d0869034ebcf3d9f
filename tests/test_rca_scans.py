"""The root-cause scans: drift breakpoints against NumPy, the drift and metric segment steps and
their pipelines (what each tree is asked for, labels, issues and aggregates, recorded through a
tree that reports scripted segments), and, on the real trees, planted segments found with values
equal to NumPy, SciPy and scikit-learn on the segment's rows, and the snapshot's seven scans
recorded in a SQLite file read back with sqlite3."""
import logging
import math
import os
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest

import ruko.algorithms
from ruko.algorithms.segment_types import SegmentSummary
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from ruko.metrics import ACCURACY_METRICS, BIAS_METRICS, accuracy
from ruko.model import Model
from ruko.pipeline import Pipeline, PipelineState
from ruko.pipelines import (IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA, IdentifyConceptDriftIssuesRCA,
                            IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA)
from ruko.pipelines.identify_metric_issues_rca_pipeline import (AbstractMetricsSegmentsStep,
                                                                AccuracyMetricsSegmentsStep, BiasMetricsSegmentsStep)
from ruko.pipelines.identify_rca_concept_drift_pipeline import RCAConceptDriftSegmentsStep
from ruko.pipelines.identify_rca_drift_pipeline import (RCAFeatureDriftSegmentsStep, RCATargetDriftSegmentsStep,
                                                        calculate_breakpoints)
from ruko.store import Store

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
PSI, JS, KS = DRIFT_MEASURES[:3]


def simple(frame, target, categorical=(), target_categorical=True):
    names = list(frame.columns)
    return SimplePandasDataset(x_train=frame, y_train=target, feature_names=names, categorical_features=list(categorical),
                               continuous_features=[n for n in names if n not in categorical], target_name=target.name,
                               target_categorical=target_categorical)


def drift_pair(rows=400, seed=0):
    rng = np.random.default_rng(seed)

    def one(shift):
        frame = pd.DataFrame({"age": rng.normal(40, 10, rows).round(1), "city": rng.choice(["Oslo", "Lima"], rows),
                              "weight": rng.normal(70 + shift, 8, rows)})
        return simple(frame, pd.Series(rng.integers(0, 2, rows), name="y"), categorical=["city"])

    return one(0.0), one(3.0)


def bias_dataset(rows=600, seed=0, predictions=None):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "income": rng.normal(50, 10, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, rows) > 52).astype(int), name="y")
    parts = {}
    for prefix, obj in (("x", x), ("y", y), ("protected", gender)):
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:300], obj.iloc[300:500], obj.iloc[500:])):
            parts[f"{prefix}_{split}"] = piece
    kwargs = {}
    if predictions is not None:
        kwargs = dict(prediction_train=pd.Series(predictions[:300], name="p"),
                      prediction_valid=pd.Series(predictions[300:500], name="p"),
                      prediction_test=pd.Series(predictions[500:], name="p"), prediction_name="p")
    return BiasPandasDataset(**parts, col=dict(features_col=["age", "income"], cont_col=["age", "income"], cat_col=[]),
                             target_name="y", protected_name="gender", **kwargs)


# ---------------------------------------------------------------- breakpoints

def reference_breakpoints(a, b, cap=1000):
    pooled = np.concatenate([a, b])
    width = 3.49 * np.std(pooled) / len(pooled) ** (1 / 3)
    lo, hi = pooled.min(), pooled.max()
    n = min((hi - lo) / width, cap)
    return lo + np.arange(math.ceil(n) + 1) * (hi - lo) / n


@pytest.mark.parametrize("a, b", [
    (np.random.default_rng(1).normal(0, 1, 300), np.random.default_rng(2).normal(0.5, 2, 200)),
    (np.random.default_rng(3).uniform(-10, -2, 100), np.random.default_rng(4).uniform(-9, -3, 50)),  # all negative
    (np.r_[np.zeros(5000), 1e9], np.zeros(10)),  # one outlier: the bin count is capped
])
def test_breakpoints_against_numpy(a, b):
    base = simple(pd.DataFrame({"v": a}), pd.Series(np.zeros(len(a), dtype=int), name="y"))
    comparison = simple(pd.DataFrame({"v": b}), pd.Series(np.zeros(len(b), dtype=int), name="y"))
    edges = calculate_breakpoints(base, comparison, "v")
    expected = reference_breakpoints(a, b)
    assert edges.dtype == np.float64 and len(edges) == len(expected) <= 1001
    np.testing.assert_allclose(edges, expected, rtol=1e-12, atol=1e-9 * (expected.max() - expected.min()))
    assert edges[0] == min(a.min(), b.min()) and edges[-1] >= max(a.max(), b.max())
    assert np.all(np.diff(edges) > 0)


@pytest.mark.parametrize("a", [np.full(20, 3.0), np.full(20, np.nan)])
def test_breakpoints_none_without_spread_or_values(a):
    ds = simple(pd.DataFrame({"v": a}), pd.Series(np.zeros(20, dtype=int), name="y"))
    assert calculate_breakpoints(ds, ds, "v") is None


# ---------------------------------------------------------------- steps and pipelines with scripted trees

def seg(score, rows, rule):
    return SegmentSummary(np.ones(rows, dtype=bool), score, rows, 400, rule, None if rule == "all" else "all")


class ScriptedTree:
    """Records its keywords and reports the segments SCRIPT gives for (scored column, measure or metric
    name, side): a list of (rule, score, rows, critical)."""
    made = []
    script = {}

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        ScriptedTree.made.append(self)
        scored = kwargs.get("metric") or kwargs.get("measure")
        key = (kwargs.get("score_feature"), scored.__name__, kwargs["maximize"])
        self.segments = ScriptedTree.script.get(key, [("all", 0.1, 400, False)])

    def build_decision_tree(self):
        self.built = True

    def get_segments(self):
        return {rule: seg(s, n, rule) for rule, s, n, critical in self.segments if critical}

    def get_all_segments(self, include_segments_below_min=False):
        assert include_segments_below_min is True
        return {rule: seg(s, n, rule) for rule, s, n, critical in self.segments}


@pytest.fixture
def trees(monkeypatch):
    ScriptedTree.made, ScriptedTree.script = [], {}
    for name in ("RukoDriftDecisionTreePandas", "RukoDriftDecisionTreeDataset", "RukoConceptDriftDecisionTree",
                 "RukoMetricDecisionTreePandas", "RukoMetricDecisionTreeDataset"):
        monkeypatch.setattr(ruko.algorithms, name, ScriptedTree, raising=False)
    return ScriptedTree


STEP_CASES = [
    (RCAFeatureDriftSegmentsStep, "drift_measures_list", "base and comparison dataset"),
    (RCATargetDriftSegmentsStep, "drift_measures_list", "base and comparison dataset"),
    (RCAConceptDriftSegmentsStep, "drift_measures_list", "base and comparison dataset"),
]


class TestDriftStepConstruction:
    @pytest.mark.parametrize("cls, measures, text", STEP_CASES)
    def test_refusals_dataset_first(self, cls, measures, text):
        base, comparison = drift_pair()
        with pytest.raises(ValueError) as error:
            cls(base, None, ignore_upper=True, ignore_lower=True, **{measures: [PSI]})
        assert str(error.value) == f"A {cls.__name__} object needs {text} object to read data from."
        with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
            cls(base, comparison, ignore_upper=True, ignore_lower=True, **{measures: [PSI]})
        with pytest.raises(ValueError, match="needs a list of drift measures"):
            cls(base, comparison)
        step = cls(base, comparison, **{measures: []})
        assert step.group_threshold == 8.0 and step.max_tree_depth == 5 and step.measures_list == []

    @pytest.mark.parametrize("rows, expected", [(49, 1.0), (50, 1.0), (51, 2.0), (1000, 20.0), (1001, 21.0)])
    def test_pipeline_default_minimum_segment_size(self, rows, expected):
        base, comparison = drift_pair(rows=rows)
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI])
        assert p.min_segment_size == expected and isinstance(p.min_segment_size, float)
        assert p.steps[0].group_threshold == expected
        assert IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[],
                                            min_segment_size=0).min_segment_size == 0

    @pytest.mark.parametrize("cls", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA, IdentifyConceptDriftIssuesRCA])
    def test_pipeline_keywords_split_between_base_and_step(self, cls):
        base, comparison = drift_pair()
        parent = Pipeline()
        parent.store.shared = 1
        p = cls(pipeline=parent, base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI],
                issue_storage_limit=5, name="mine", number_of_bins=20)
        step = p.steps[0]
        assert (p.issue_storage_limit, p.name, p.parent_id, p.store.shared) == (5, "mine", parent.id, 1)
        assert step.kwargs == {"number_of_bins": 20} and (step.ignore_lower, step.ignore_upper) == (False, True)
        assert p.TYPE == {IdentifyFeatureDriftIssuesRCA: "identify-feature-drift", IdentifyTargetDriftIssuesRCA:
                          "identify-target-drift", IdentifyConceptDriftIssuesRCA: "identify-concept-drift"}[cls]
        with pytest.raises(TypeError, match="multiple values for keyword argument 'ignore_upper'"):
            cls(base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI], ignore_upper=True)
        with pytest.raises(ValueError, match="needs a list of drift measures"):
            cls(base_dataset=base, comparison_dataset=comparison)
        with pytest.raises(ValueError, match="needs base and comparison dataset"):
            cls(comparison_dataset=comparison, drift_measures=[PSI])
        given = Store()
        assert cls(pipeline=parent, store=given, base_dataset=base, comparison_dataset=comparison,
                   drift_measures=[PSI]).store is given


class TestFeatureDriftStep:
    def test_trees_labels_issues_and_aggregates(self, trees, caplog):
        base, comparison = drift_pair()
        trees.script = {
            ("age", "psi", False): [("all", 0.1, 400, False), ("`city` == 'Oslo'", 0.0, 200, True),
                                    ("`city` != 'Oslo'", 0.3, 200, False)],
            ("age", "psi", True): [("all", 0.1, 400, False), ("`weight` > 70", 1.5, 150, True)],
            ("city", "psi", False): [("all", 0.2, 400, False), ("`city` != 'Oslo'", 0.01, 200, True)],
        }
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI, KS],
                                          features=["age", "city"], ignore_upper_threshold=False,
                                          threshold_lookup={"kolmogorov_smirnov": (0.05, 0.9)}, encoders={"city": None})
        with caplog.at_level(logging.INFO):
            p.run()
        assert p.state == PipelineState.COMPLETE and p.store.tags == [
            "RCADriftSegmentsStep - find measures below or below a threshold"]
        made = [(t.kwargs["score_feature"], t.kwargs["measure"].__name__, t.kwargs["maximize"], t.kwargs["threshold"])
                for t in trees.made]
        assert made == [("age", "psi", False, 0.5), ("age", "psi", True, 1.0), ("age", "kolmogorov_smirnov", False, 0.05),
                        ("age", "kolmogorov_smirnov", True, 0.9), ("city", "psi", False, 0.5), ("city", "psi", True, 1.0),
                        ("city", "kolmogorov_smirnov", False, 0.05), ("city", "kolmogorov_smirnov", True, 0.9)]
        age, city = trees.made[0].kwargs, trees.made[4].kwargs
        assert age["breakpoints"] is trees.made[3].kwargs["breakpoints"] and age["is_categorical"] is False
        assert city["breakpoints"] is None and city["is_categorical"] is True
        assert age["x"].equals(pd.DataFrame(base.features, columns=list(base.feature_names)))
        assert age["continuous"] == base.continuous_features and age["categorical"] == ["city"]
        assert age["max_depth"] == 5 and age["min_samples"] == 8.0 and age["encoders"] == {"city": None}
        assert caplog.messages.count("Calculated breakpoints for age") == 4
        assert "Calculated breakpoints for city" not in caplog.messages
        # One label per business rule over the run; the root keeps label 0.
        assert [(s.name, s.business_rule, s.tags) for s in p.segments] == [
            (0, "all", {"psi", "kolmogorov_smirnov"}), (1, "`city` == 'Oslo'", {"psi"}),
            (2, "`city` != 'Oslo'", {"psi"}), (3, "`weight` > 70", {"psi"})]
        assert [(i.name, i.segment, i.feature, i.measure_value, i.threshold) for i in p.issues] == [
            ("feature_drift_RCA_below_threshold", 1, "age", 0.0, (0.5, 1.0)),
            ("feature_drift_RCA_above_threshold", 3, "age", 1.5, (0.5, 1.0)),
            ("feature_drift_RCA_below_threshold", 2, "city", 0.01, (0.5, 1.0))]
        assert [(a.name, a.measure.__name__, a.threshold, a.total_issues_tested, a.issues_found, a.features)
                for a in p.aggregate_issues] == [
            ("feature_drift_RCA_below_threshold", "psi", (0.5, 1.0), 5, 2, {"age", "city"}),
            ("feature_drift_RCA_above_threshold", "psi", (0.5, 1.0), 3, 1, {"age"}),
            ("feature_drift_RCA_below_threshold", "kolmogorov_smirnov", (0.05, 0.9), 2, 0, set()),
            ("feature_drift_RCA_above_threshold", "kolmogorov_smirnov", (0.05, 0.9), 2, 0, set())]
        p.run()  # a second run starts its labels and aggregates afresh
        assert [s.name for s in p.segments] == [0, 1, 2, 3] and len(p.aggregate_issues) == 4

    def test_explicit_max_depth_wins_and_repeated_keyword_fails(self, trees):
        base, comparison = drift_pair()
        RCAFeatureDriftSegmentsStep(base, comparison, drift_measures_list=[PSI], features=["age"], max_depth=2).execute(
            logging.getLogger("t"), Pipeline())
        assert trees.made[-1].kwargs["max_depth"] == 2
        step = RCAFeatureDriftSegmentsStep(base, comparison, drift_measures_list=[PSI], threshold=0.3)
        with pytest.raises(TypeError, match="multiple values for keyword argument 'threshold'"):
            step.execute(logging.getLogger("t"), Pipeline())

    def test_non_pandas_backend_grows_dataset_trees(self, trees, monkeypatch):
        from ruko.datasets.backend import DataBackend
        base, comparison = drift_pair()
        monkeypatch.setattr(SimplePandasDataset, "data_backend", property(lambda self: DataBackend.SPARK))
        RCATargetDriftSegmentsStep(base, comparison, drift_measures_list=[PSI]).execute(logging.getLogger("t"), Pipeline())
        kwargs = trees.made[0].kwargs
        assert kwargs["base_dataset"] is base and kwargs["comparison_dataset"] is comparison
        assert "continuous" not in kwargs and "x" not in kwargs and "encoders" not in kwargs


class TestTargetAndConceptSteps:
    def test_target_step(self, trees, caplog):
        base, comparison = drift_pair()
        trees.script = {("y", "psi", True): [("all", 0.9, 400, True)]}
        p = Pipeline()
        with caplog.at_level(logging.INFO):
            RCATargetDriftSegmentsStep(base, comparison, drift_measures_list=[PSI], ignore_lower=True).execute(p.log, p)
        [tree] = trees.made
        assert tree.kwargs["x"]["y"].equals(base.target) and tree.kwargs["y"]["y"].equals(comparison.target)
        assert tree.kwargs["is_categorical"] is True and tree.kwargs["breakpoints"] is None
        assert "RCA target drift scan." in caplog.messages and not any("breakpoints" in m for m in caplog.messages)
        [issue] = p.issues
        assert (issue.name, issue.feature, issue.segment) == ("target_drift_RCA_above_threshold", "y", 0)
        assert p.aggregate_issues[0].features == {"y"}

    def test_concept_step_reads_no_breakpoints(self, trees):
        base, comparison = drift_pair()
        p = Pipeline()
        step = RCAConceptDriftSegmentsStep(base, comparison, drift_measures_list=CONCEPT_DRIFT_MEASURES[:1],
                                           features=["age"], number_of_bins=20, ignore_upper=True)
        step.execute(p.log, p)
        [tree] = trees.made
        assert set(tree.kwargs) == {"x", "y", "categorical", "continuous", "score_feature", "target_feature", "threshold",
                                    "min_samples", "measure", "maximize", "find_most_granular", "max_depth",
                                    "number_of_bins"}
        assert tree.kwargs["target_feature"] == "y" and tree.kwargs["y"]["y"].equals(comparison.target)
        assert p.aggregate_issues[0].name == "concept_drift_RCA_below_threshold"
        assert p.store.tags == ["RCAConceptDriftSegmentsStep - find measures below or below a threshold"]


class TestMetricSteps:
    @pytest.mark.parametrize("cls", [AccuracyMetricsSegmentsStep, BiasMetricsSegmentsStep])
    def test_construction(self, cls):
        with pytest.raises(ValueError) as error:
            cls(None, None, ignore_upper=True, ignore_lower=True)
        assert str(error.value) == f"A {cls.__name__} object needs a Dataset object to read data from."
        with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
            cls(None, bias_dataset(), ignore_upper=True, ignore_lower=True)
        step = cls(None, bias_dataset(), metrics_list=[], use_metric_diff="x")
        assert step.group_threshold == 4.0 and step.threshold_interval == (0.5, 1.0)
        assert step.metrics_list is (BIAS_METRICS if cls is BiasMetricsSegmentsStep else ACCURACY_METRICS)
        assert step.use_metric_diff is (cls is BiasMetricsSegmentsStep)

    def test_table_trees_and_findings(self, trees, caplog):
        pred = (np.arange(600) % 2).astype(int)
        dataset = bias_dataset(predictions=pred)
        trees.script = {(None, "accuracy", False): [("all", 0.6, 200, False), ("`age` <= 30", 0.3, 50, True)],
                        (None, "true_pos_rate", False): [("all", 0.7, 200, False), ("`age` <= 30", 0.4, 50, True),
                                                         ("`age` > 30", 0.8, 150, False)]}
        p = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, bias_params=PARAMS, metric_filter=["true_pos_rate", "accuracy"],
                                            threshold_lookup={"accuracy": [0.8, 1.0]})
        with caplog.at_level(logging.INFO):
            p.run()
        assert [t.kwargs["metric"].__name__ for t in trees.made] == ["accuracy", "true_pos_rate"]
        kwargs = trees.made[0].kwargs
        assert kwargs["threshold"] == 0.8 and kwargs["maximize"] is False and kwargs["min_samples"] == 4.0
        assert kwargs["max_depth"] == 5 and kwargs["model"] is None and kwargs["protected"].equals(dataset.protected_validation)
        np.testing.assert_array_equal(kwargs["predictions"], pred[300:500])
        assert list(kwargs["y"].columns) == ["y"] and list(kwargs["x"].columns) == ["age", "income"]
        assert (kwargs["positive_outcome_label"], kwargs["privileged"], kwargs["use_metric_diff"]) == (1, 1, False)
        assert "Searching for segments below the threshold 0.8" in caplog.messages
        assert [(s.name, s.business_rule, s.tags) for s in p.segments] == [
            (0, "all", {"accuracy", "true_pos_rate"}), (1, "`age` <= 30", {"accuracy", "true_pos_rate"}),
            (2, "`age` > 30", {"true_pos_rate"})]
        assert [(i.name, i.segment, i.metric_value, i.threshold) for i in p.issues] == [
            ("accuracy_RCA_below_threshold", 1, 0.3, [0.8, 1.0]), ("true_pos_rate_RCA_below_threshold", 1, 0.4, (0.5, 1.0))]
        assert [(a.name, a.metric, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues] == [
            ("accuracy_RCA_below_threshold", accuracy, 2, 1), ("true_pos_rate_RCA_below_threshold", ACCURACY_METRICS[1], 3, 1)]

    def test_pipeline_construction(self, trees):
        dataset = bias_dataset()
        parent = Pipeline()
        p = IdentifyBiasMetricIssuesRCA(pipeline=parent, dataset=dataset, bias_params=PARAMS, issue_storage_limit=3)
        step = p.steps[0]
        assert isinstance(step, BiasMetricsSegmentsStep) and (step.ignore_lower, step.ignore_upper) == (False, True)
        assert p.min_segment_size == 4.0 and p.issue_storage_limit == 3 and p.store.dataset is dataset
        assert p.store.model is None and p.store.bias_params == PARAMS and p.store._parent_store is parent.store
        with pytest.raises(TypeError):
            IdentifyBiasMetricIssuesRCA(dataset=dataset, max_tree_depth=3)
        with pytest.raises(ValueError, match="needs a Dataset object"):
            IdentifyAccuracyMetricIssuesRCA()
