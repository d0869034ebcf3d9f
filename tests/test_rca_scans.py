"""The root-cause scans: drift breakpoints against NumPy, the drift and metric segment steps and
their pipelines (what each tree is asked for, labels, issues and aggregates, recorded through a
tree that reports scripted segments), and, on the real trees, planted segments found with values
equal to NumPy, SciPy and scikit-learn on the segment's rows, and the snapshot's seven scans
recorded in a SQLite file read back with sqlite3."""
import hashlib
import json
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


def bias_dataset(rows=600, seed=0, predictions=None, labels=None):
    """`predictions` and `labels`, when given, are functions of the protected series."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "income": rng.normal(50, 10, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, rows) > 52).astype(int), name="y")
    if labels is not None:
        y = pd.Series(labels(gender), name="y")
    if callable(predictions):
        predictions = predictions(gender)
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


@pytest.mark.parametrize("a, b", [
    # Squared deviations near 2.5e599 overflow; the deviation, about 5e299, does not.
    (np.random.default_rng(5).normal(0, 1, 300), np.random.default_rng(6).normal(0, 1, 200) + 1e300),
    # A deviation of about 6e307 whose Scott width 3.49 * deviation overflows.
    (np.random.default_rng(7).normal(-6e307, 1e306, 300), np.random.default_rng(8).normal(6e307, 1e306, 200)),
])
def test_breakpoints_of_values_whose_spread_overflows(a, b):
    """Such a column is binned by its true deviation (exact rational arithmetic as oracle), not left
    to the measures' own binning as a column without spread."""
    import statistics
    base = simple(pd.DataFrame({"v": a}), pd.Series(np.zeros(len(a), dtype=int), name="y"))
    comparison = simple(pd.DataFrame({"v": b}), pd.Series(np.zeros(len(b), dtype=int), name="y"))
    pooled = np.r_[a, b]
    spread = statistics.pstdev(pooled.tolist())
    lo, hi = pooled.min(), pooled.max()
    n = min((hi - lo) / spread * len(pooled) ** (1 / 3) / 3.49, 1000)
    expected = lo + np.arange(math.ceil(n) + 1) * ((hi - lo) / n)
    np.testing.assert_allclose(calculate_breakpoints(base, comparison, "v"), expected, rtol=1e-12)


def test_breakpoints_refuse_a_range_wider_than_a_double():
    ds = simple(pd.DataFrame({"v": [-1e308, 0.0, 1e308]}), pd.Series([0, 1, 0], name="y"))
    with pytest.raises(ValueError, match=r"^Cannot bin v: the column spans a range wider than a double holds"):
        calculate_breakpoints(ds, ds, "v")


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


@pytest.mark.parametrize("cls, scored, measure, prefix", [
    (RCAFeatureDriftSegmentsStep, "age", PSI, "feature_drift_RCA"),
    (RCATargetDriftSegmentsStep, "y", PSI, "target_drift_RCA"),
    (RCAConceptDriftSegmentsStep, "age", CONCEPT_DRIFT_MEASURES[0], "concept_drift_RCA"),
])
def test_drift_steps_report_a_nan_root_of_the_upper_side(trees, cls, scored, measure, prefix):
    # a value that could not be computed over all rows is an issue above, never below
    base, comparison = drift_pair()
    nan_root = [("all", math.nan, 400, False), ("`city` == 'Oslo'", 0.1, 200, False)]
    trees.script = {(scored, measure.__name__, side): nan_root for side in (False, True)}
    p = Pipeline()
    features = {} if cls is RCATargetDriftSegmentsStep else {"features": [scored]}
    cls(base, comparison, drift_measures_list=[measure], **features).execute(p.log, p)
    [issue] = p.issues
    assert (issue.name, issue.segment) == (f"{prefix}_above_threshold", 0) and math.isnan(issue.measure_value)
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues] == [
        (f"{prefix}_below_threshold", 2, 0), (f"{prefix}_above_threshold", 2, 1)]


def test_feature_drift_scan_reports_a_p_value_missing_values_make_nan():
    def with_gaps(dataset):
        frame = dataset.all_features.copy()
        frame.loc[::7, "weight"] = np.nan
        return simple(frame, dataset.target, categorical=["city"])

    base, comparison = (with_gaps(d) for d in drift_pair())
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[KS],
                                      features=["weight"], ignore_upper_threshold=False)
    p.run()
    [issue] = p.issues
    assert (issue.name, p.segments[issue.segment].business_rule) == ("feature_drift_RCA_above_threshold", "all")
    assert math.isnan(issue.measure_value)


def favours_the_privileged(gender):
    return gender.to_numpy().copy()  # every privileged row approved, every unprivileged one refused


def no_positive_label(gender):
    return np.zeros(len(gender), dtype=int)


@pytest.mark.parametrize("operation, labels, kwargs, found", [
    # demographic parity's difference has an unprivileged value of 0: NaN on all rows
    ("scan_bias_metrics_rca", None, dict(thresholds={"demographic_parity": (-0.1, 0.1)}),
     "demographic_parity_RCA_above_threshold"),
    ("scan_bias_metrics_rca", None, dict(minimum_segment_size=201), None),  # the root is below the minimum
    # no positive label: the true-positive rate is NaN on all rows; only the upper side reports it
    ("scan_accuracy_metrics_rca", no_positive_label, dict(ignore_upper_threshold=False),
     "true_pos_rate_RCA_above_threshold"),
    ("scan_accuracy_metrics_rca", no_positive_label, {}, None),
])
def test_metric_scan_reports_a_metric_nan_on_all_rows_above(operation, labels, kwargs, found):
    from ruko.snapshots import SnapshotManager
    dataset = bias_dataset(predictions=favours_the_privileged, labels=labels)
    pred, gender, y = dataset.prediction_validation, dataset.protected_validation, dataset.target_validation
    # the oracle: no unprivileged row predicted positive, or no positive label, in the 200 validation rows
    assert pred[gender == 0].sum() == 0 if labels is None else y.sum() == 0
    snapshot = SnapshotManager(types.SimpleNamespace(id="nan-root")).create(
        name="nan-root", dataset=dataset, comparison_dataset=dataset, model=None, bias_params=PARAMS)
    metric = "demographic_parity" if labels is None else "true_pos_rate"
    segments, issues, aggregates = getattr(snapshot, operation)(metric_filter=[metric], **kwargs)
    if found is None:
        assert len(issues) == 0 and aggregates.issues_found.sum() == 0
        return
    # the segments below the root are NaN as well, and stay non-critical
    assert list(issues.name) == [found] and math.isnan(issues.metric_value[0])
    assert segments.set_index("name").business_rule[issues.segment[0]] == "all"
    assert aggregates.set_index("name").issues_found[found] == 1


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


# ---------------------------------------------------------------- planted segments on the real trees

needs_trees = pytest.mark.skipif(not hasattr(ruko.algorithms, "RukoDriftDecisionTreePandas"),
                                 reason="the root-cause trees are not part of this build yet")
CITIES = ["Oslo", "Lima", "Rome", "Kyiv", "Bern", "Pune"]


def people(rows, seed, oslo_shift=0.0, old_positive=False, flip_lima=False):
    """Ages, cities and weights; the comparison's weights move in Oslo, its target among the old,
    or the target's dependence on the weight class turns round in Lima."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"age": rng.integers(18, 80, rows), "city": rng.choice(CITIES, rows),
                          "size": rng.choice(["S", "M", "L"], rows)})
    frame["weight"] = rng.normal(70, 8, rows) + np.where(frame.city == "Oslo", oslo_shift, 0.0)
    y = (frame["size"] == "L").astype(int)
    if flip_lima:
        y = np.where(frame.city == "Lima", 1 - y, y)
    y = np.where(rng.random(rows) < 0.1, 1 - y, y)
    if old_positive:
        y = np.where(frame.age > 65, 1, y)
    return simple(frame, pd.Series(y, name="y"), categorical=["city", "size"])


def rows_of(dataset, rule, with_target=True):
    frame = pd.DataFrame(dataset.features, columns=list(dataset.feature_names))
    if with_target:
        frame[dataset.target_name] = dataset.target.to_numpy()
    return where(frame, rule)


def rule_of(pipeline, issue):
    """The issue's business rule, its blanks collapsed."""
    return " ".join(next(s.business_rule for s in pipeline.segments if s.name == issue.segment).split())


def where(frame, rule):
    return frame if rule == "all" else frame.query(rule)


def psi_numpy(a, b, edges=None):
    if edges is None:
        cats = sorted(set(a) | set(b))
        fa, fb = (np.array([np.mean(v == c) for c in cats]) for v in (a, b))
    else:
        fa, fb = (np.histogram(v, edges)[0] / len(v) for v in (a, b))
    fa, fb = np.where(fa == 0, 0.0001, fa), np.where(fb == 0, 0.0001, fb)
    return float(np.sum((fa - fb) * np.log(fa / fb)))


@needs_trees
class TestPlantedSegments:
    def test_feature_drift(self):
        base, comparison = people(3000, 0), people(3000, 1, oslo_shift=25.0)
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI],
                                          features=["weight"], ignore_lower_threshold=True, ignore_upper_threshold=False,
                                          threshold_lower=0.0, threshold_upper=0.2, find_most_granular=True)
        p.run()
        found = {rule_of(p, i): i for i in p.issues}
        oslo = '`city` == "Oslo"'
        issue = found[oslo]
        assert (issue.name, issue.feature, issue.measure, issue.threshold) == (
            "feature_drift_RCA_above_threshold", "weight", PSI, (0.0, 0.2))
        edges = calculate_breakpoints(base, comparison, "weight")
        expected = psi_numpy(rows_of(base, oslo)["weight"].to_numpy(), rows_of(comparison, oslo)["weight"].to_numpy(), edges)
        assert issue.measure_value == pytest.approx(expected, rel=1e-9)
        [aggregate] = p.aggregate_issues
        assert (aggregate.name, aggregate.issues_found, aggregate.total_issues_tested) == (
            "feature_drift_RCA_above_threshold", len(p.issues), len(p.segments))
        assert all(s.tags == {"psi"} for s in p.segments)

    def test_target_drift(self):
        base, comparison = people(3000, 2), people(3000, 3, old_positive=True)
        p = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI],
                                         ignore_lower_threshold=True, ignore_upper_threshold=False,
                                         threshold_lower=0.0, threshold_upper=0.2)
        p.run()
        assert p.issues and all(i.name == "target_drift_RCA_above_threshold" and i.feature == "y" for i in p.issues)
        for issue in p.issues:
            rule = rule_of(p, issue)
            assert (rows_of(comparison, rule)["age"] > 65).mean() > 0.9
            expected = psi_numpy(rows_of(base, rule)["y"].to_numpy(), rows_of(comparison, rule)["y"].to_numpy())
            assert issue.measure_value == pytest.approx(expected, rel=1e-9)
        assert p.aggregate_issues[0].features == {"y"}

    def test_concept_drift(self):
        from scipy.spatial.distance import jensenshannon
        js = next(m for m in CONCEPT_DRIFT_MEASURES if m.__name__ == "jensen_shannon_distance")
        base, comparison = people(3000, 4), people(3000, 5, flip_lima=True)
        p = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[js],
                                          features=["size"], ignore_lower_threshold=True, ignore_upper_threshold=False,
                                          threshold_lower=0.0, threshold_upper=0.3, find_most_granular=True)
        p.run()
        found = {rule_of(p, i): i for i in p.issues}
        lima = '`city` == "Lima"'
        issue = found[lima]
        assert issue.name == "concept_drift_RCA_above_threshold" and issue.feature == "size"
        b, c = rows_of(base, lima), rows_of(comparison, lima)
        expected = max(float(jensenshannon(b[b["size"] == s]["y"].value_counts(normalize=True).reindex([0, 1], fill_value=0),
                                           c[c["size"] == s]["y"].value_counts(normalize=True).reindex([0, 1], fill_value=0)))
                       for s in ["L", "M", "S"])
        assert issue.measure_value == pytest.approx(expected, rel=1e-9)

    def test_low_accuracy(self):
        from sklearn.ensemble import RandomForestClassifier
        from sklearn.metrics import accuracy_score
        dataset = bias_dataset(rows=3000)
        model = Model(RandomForestClassifier(n_estimators=20, random_state=0))
        model.fit(dataset.features_training, dataset.target_training)
        # Labels of the old validation rows are turned round: the model is wrong there.
        valid = dataset.features_validation
        flipped = dataset.target_validation.where(valid.age <= 60, 1 - dataset.target_validation)
        dataset = BiasPandasDataset(x_train=dataset.features_training, y_train=dataset.target_training,
                                    protected_train=dataset.protected_training, x_valid=valid, y_valid=flipped,
                                    protected_valid=dataset.protected_validation, x_test=dataset.features_testing,
                                    y_test=dataset.target_testing, protected_test=dataset.protected_testing,
                                    col=dict(features_col=["age", "income"], cont_col=["age", "income"], cat_col=[]),
                                    target_name="y", protected_name="gender")
        p = IdentifyAccuracyMetricIssuesRCA(model=model, dataset=dataset, bias_params=PARAMS, metric_filter=["accuracy"],
                                            min_segment_size=20)
        p.run()
        old_share = []
        for issue in p.issues:
            assert issue.name == "accuracy_RCA_below_threshold" and issue.metric is accuracy
            rows = where(valid, rule_of(p, issue))
            old_share.append((rows.age > 60).mean())
            expected = round(accuracy_score(flipped[rows.index], model.predict(rows)), 2)
            assert issue.metric_value == pytest.approx(expected)
        assert max(old_share) > 0.9

    def test_high_bias_gap(self):
        from fairlearn.metrics import demographic_parity_difference
        rng = np.random.default_rng(7)
        rows = 3000
        gender = rng.integers(0, 2, rows)
        age = rng.integers(18, 80, rows)
        pred = np.where(age > 60, gender, rng.integers(0, 2, rows))  # the old privileged all predicted positive
        dataset = bias_dataset(rows=rows, predictions=pred)
        dataset = BiasPandasDataset(
            x_train=dataset.features_training.assign(age=age[:300]), y_train=dataset.target_training,
            protected_train=pd.Series(gender[:300], name="gender"),
            x_valid=dataset.features_validation.assign(age=age[300:500]), y_valid=dataset.target_validation,
            protected_valid=pd.Series(gender[300:500], index=range(300, 500), name="gender"),
            x_test=dataset.features_testing.assign(age=age[500:]), y_test=dataset.target_testing,
            protected_test=pd.Series(gender[500:], index=range(500, rows), name="gender"),
            prediction_train=pd.Series(pred[:300], name="p"),
            prediction_valid=pd.Series(pred[300:500], index=range(300, 500), name="p"),
            prediction_test=pd.Series(pred[500:], index=range(500, rows), name="p"), prediction_name="p",
            col=dict(features_col=["age", "income"], cont_col=["age", "income"], cat_col=[]),
            target_name="y", protected_name="gender")
        p = IdentifyBiasMetricIssuesRCA(dataset=dataset, bias_params=PARAMS, metric_filter=["demographic_parity"],
                                        ignore_lower_threshold=True, ignore_upper_threshold=False,
                                        threshold_lookup={"demographic_parity": (-0.5, 0.5)}, min_segment_size=10)
        p.run()
        valid = dataset.features_validation
        old_share = []
        for issue in p.issues:
            assert issue.name == "demographic_parity_RCA_above_threshold"
            rows = where(valid, rule_of(p, issue))
            old_share.append((rows.age > 60).mean())
            expected = demographic_parity_difference(dataset.target_validation[rows.index],
                                                     dataset.prediction_validation[rows.index],
                                                     sensitive_features=dataset.protected_validation[rows.index])
            assert issue.metric_value == pytest.approx(expected, rel=1e-9)
        assert max(old_share) > 0.8


def db_rows(sql, *args):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute(sql, args).fetchall()


@needs_trees
def test_snapshot_root_cause_scans_recorded():
    from ruko.snapshots import SnapshotManager
    from sklearn.linear_model import LogisticRegression
    base, comparison = bias_dataset(rows=1200, seed=8), bias_dataset(rows=1200, seed=9)
    model = Model(LogisticRegression(max_iter=1000))
    model.fit(base.features_training, base.target_training)
    snapshot = SnapshotManager(types.SimpleNamespace(id="rca-project")).create(
        name="rca", dataset=base, comparison_dataset=comparison, model=model, bias_params=PARAMS)
    operations = [("scan_drift_metrics_rca", {}), ("scan_target_drift_metrics_rca", {}),
                  ("scan_concept_drift_metrics_rca", {}), ("scan_accuracy_metrics_rca", {}),
                  ("scan_bias_metrics_rca", {}), ("scan_accuracy_metrics", {"thresholds": {}}),
                  ("scan_bias_metrics", {"thresholds": {}})]
    results = {name: getattr(snapshot, name)(**kwargs) for name, kwargs in operations}
    for name, (segments, issues, aggregates) in results.items():
        assert len(segments) > 0 and len(aggregates) > 0, name
    scans = db_rows("select s.id, s.status, t.name from scan s join scantype t on s.scantype_id = t.id "
                    "where s.snapshot_id = ? order by s.name", snapshot.id)
    assert [row[1] for row in scans] == ["COMPLETED"] * 7
    counts = [db_rows("select count(*) from issueaggregate where scan_id = ?", row[0])[0][0] for row in scans]
    assert sorted(counts) == sorted(len(r[2]) for r in results.values())


@needs_trees
@pytest.mark.parametrize("operation", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
                                       "scan_concept_drift_metrics_rca"])
def test_snapshot_root_cause_drift_scans_name_the_features_the_comparison_lacks(operation):
    """The trees split both datasets on every base feature: the lacking ones are named (the concept
    scan before any scan row exists), where a failed lookup of one of them was reported before."""
    from ruko.snapshots import SnapshotManager
    rng = np.random.default_rng(4)
    y = pd.Series(rng.integers(0, 2, 200), name="y")
    frame = pd.DataFrame({name: rng.normal(0, 1, 200) for name in ("a", "c", "b", "d")})
    base, comparison = simple(frame, y), simple(frame[["b", "a"]], y)
    snapshot = SnapshotManager(types.SimpleNamespace(id="rca-project")).create(
        name="lacking " + operation, dataset=base, comparison_dataset=comparison, model=None)
    with pytest.raises(ValueError, match=r"^The comparison dataset lacks the features \['c', 'd'\] of the base dataset"):
        getattr(snapshot, operation)()
    started = db_rows("select count(*) from scan where snapshot_id = ?", snapshot.id)[0][0]
    assert started == (0 if operation == "scan_concept_drift_metrics_rca" else 1)


@needs_trees
@pytest.mark.parametrize("values, why", [
    (np.full(200, np.nan), "has no spread or no values over both datasets"),
    (np.r_[-np.inf, np.linspace(0, 1, 198), np.inf], "holds infinite values"),
    (np.r_[np.full(100, -1e308), np.full(100, 1e308)], "spans a range wider than a double holds"),
])
def test_concept_drift_scan_names_a_column_it_cannot_bin(values, why):
    rng = np.random.default_rng(9)
    y = pd.Series(rng.integers(0, 2, 200), name="y")
    base = simple(pd.DataFrame({"a": rng.normal(0, 1, 200), "z": values}), y)
    comparison = simple(pd.DataFrame({"a": rng.normal(0, 1, 200), "z": values[::-1]}), y)
    p = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                      drift_measures=CONCEPT_DRIFT_MEASURES[:1])
    with pytest.raises(ValueError, match=f"^Cannot bin z: the column {why}"):
        p.run()


@needs_trees
@pytest.mark.parametrize("values", [
    pd.Series([None] * 200, dtype=object),
    pd.Series(np.full(200, np.nan)),
    pd.Series(pd.Categorical([np.nan] * 200, categories=["u", "v"])),
])
@pytest.mark.parametrize("features", [["m"], None])
def test_concept_drift_scan_names_a_categorical_column_without_values(values, features):
    """A categorical feature missing in every row of both datasets has no class to count."""
    from ruko.snapshots import SnapshotManager
    rng = np.random.default_rng(4)
    pair = [simple(pd.DataFrame({"a": rng.normal(0, 1, 200), "m": values}), pd.Series(rng.integers(0, 2, 200), name="y"),
                   categorical=["m"]) for _ in range(2)]
    snapshot = SnapshotManager(types.SimpleNamespace(id="empty-classes")).create(
        name="no classes", dataset=pair[0], comparison_dataset=pair[1], model=None)
    with pytest.raises(ValueError, match=r"^Cannot count the classes of m: the column has no values in either dataset$"):
        snapshot.scan_concept_drift_metrics_rca(features=features)


@needs_trees
@pytest.mark.parametrize("oslo_shift", [None, 25.0])
def test_snapshot_root_cause_ks_scan_tests_the_p_value_below(oslo_shift):
    """Kolmogorov-Smirnov's value is a p-value, near 1 without drift, so the root-cause scan
    searches below 0.05 for it as the plain drift scan tests it: an undrifted comparison (the same
    rows) gives no issue, and the segment whose weights moved is found with SciPy's p-value."""
    from scipy.stats import ks_2samp
    from ruko.snapshots import SnapshotManager
    base = people(3000, 10)
    comparison = people(3000, 10) if oslo_shift is None else people(3000, 11, oslo_shift=oslo_shift)
    snapshot = SnapshotManager(types.SimpleNamespace(id="ks-project")).create(
        name="ks", dataset=base, comparison_dataset=comparison, model=None)
    segments, issues, aggregates = snapshot.scan_drift_metrics_rca(
        drift_measures=["kolmogorov_smirnov"], features=["weight"], find_most_granular=True)
    assert sorted(zip(aggregates.name, aggregates.threshold)) == [
        ("feature_drift_RCA_above_threshold", (0.05, 1.0)), ("feature_drift_RCA_below_threshold", (0.05, 1.0))]
    if oslo_shift is None:
        assert len(issues) == 0
        return
    assert set(issues.name) == {"feature_drift_RCA_below_threshold"}
    rules = dict(zip(segments.name, segments.raw_business_rule))
    assert any("Oslo" in rules[s] for s in issues.segment)
    for segment, value in zip(issues.segment, issues.measure_value):
        expected = ks_2samp(rows_of(base, rules[segment] or "all")["weight"],
                            rows_of(comparison, rules[segment] or "all")["weight"]).pvalue
        assert value == pytest.approx(expected, rel=1e-6) and value < 0.05


# ---------------------------------------------------------------- work shared by the trees of one scan


def mixed_pair(seed, rows=700):
    """Two datasets whose columns hold missing values, repeated values and text, drifting in one city."""
    rng = np.random.default_rng(seed)

    def one(shift):
        frame = pd.DataFrame({"age": rng.integers(18, 80, rows).astype(float), "city": rng.choice(CITIES, rows),
                              "level": rng.integers(0, 4, rows), "weight": rng.normal(70, 8, rows).round(0)})
        frame.loc[frame.city == "Oslo", "weight"] += shift
        frame.loc[rng.random(rows) < 0.05, "age"] = np.nan
        return simple(frame, pd.Series(rng.integers(0, 2, rows), name="y"), categorical=["city", "level"])

    return one(0.0), one(6.0)


class PerCall(ruko.algorithms.RukoDriftDecisionTreePandas):
    """The drift tree with its split scoring overridden by the same code: every candidate goes
    through the measure's call."""

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        return super().score_split(anode, split_feature, split_function, split_value, split_symbol)


@needs_trees
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_scan_with_shared_work_finds_the_segments_of_per_call_trees(seed):
    """The scan's trees share their converted columns and score codes; what they find equals the
    same trees grown one by one with every candidate scored by the measure's call."""
    base, comparison = mixed_pair(seed)
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI, JS, KS],
                                      lower_tested_measures=["kolmogorov_smirnov"], threshold_lower=0.0,
                                      threshold_upper=0.2, ignore_lower_threshold=True, ignore_upper_threshold=False,
                                      find_most_granular=True)
    p.run()
    x = pd.DataFrame(base.features, columns=list(base.feature_names))
    y = pd.DataFrame(comparison.features, columns=list(comparison.feature_names))
    expected = set()
    for feature in base.feature_names:
        categorical = feature in base.categorical_features
        edges = None if categorical else calculate_breakpoints(base, comparison, feature)
        for measure in (PSI, JS, KS):
            for maximize in ([False, True] if measure is KS else [True]):
                tree = PerCall(x=x, y=y, score_feature=feature, measure=measure, threshold=0.2 if maximize else 0.0,
                               min_samples=p.min_segment_size, maximize=maximize, find_most_granular=True,
                               breakpoints=edges, is_categorical=categorical, max_depth=5,
                               continuous=list(base.continuous_features), categorical=["city", "level"])
                tree.build_decision_tree()
                expected.update(tree.get_all_segments(include_segments_below_min=True))
    assert {s.business_rule for s in p.segments} == set(expected)


@needs_trees
def test_scan_converts_each_split_column_once(monkeypatch):
    """Every tree of a scan splits on the same pooled columns: each is made once per scan, not
    once per tree (a pooled column is the base and comparison series joined)."""
    base, comparison = mixed_pair(3)
    joined = []
    concat = pd.concat

    def counting(objs, *args, **kwargs):
        objs = list(objs)
        if len(objs) == 2 and all(isinstance(o, pd.Series) for o in objs):
            joined.append(objs[0].name)
        return concat(objs, *args, **kwargs)

    monkeypatch.setattr(pd, "concat", counting)
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[PSI, JS, KS],
                                      threshold_lower=0.0, threshold_upper=0.2)
    p.run()
    assert joined and sorted(joined) == sorted(set(joined))


# ---------------------------------------------------------------- text categories


# Prefixes of the values of `h` whose texts are held in one, two and four bytes per character,
# so that their order is that of code points across storage kinds (and a NUL is a character).
MIXED_SCRIPTS = ("v", "é", "中", "😀", "v\x00", "")


def text_pair(seed, one_per_row, rows=300, other_values=False, prefixes=("v",)):
    """Two datasets with a text column `h` (12 values, or one per row) beside number columns, the
    target leaning on `h` the other way round in the comparison, and predictions mostly wrong
    for a quarter of the values of `h`; with `other_values` the comparison's values of `h` are
    none of the base's. A value is its number after one of `prefixes`."""
    rng = np.random.default_rng(seed)

    def one(drift):
        h = rng.permutation(rows) if one_per_row else rng.integers(0, 12, rows)
        if drift and other_values:
            h = h + rows
        frame = pd.DataFrame({"a": rng.normal(0.3 * drift, 1, rows), "b": rng.integers(0, 4, rows),
                              "c": rng.integers(0, 50, rows),
                              "h": [prefixes[v % len(prefixes)] + str(v) for v in h]})
        y = pd.Series((rng.random(rows) < np.where((h % 3 == 0) == drift, 0.8, 0.3)).astype(int), name="y")
        names = list(frame.columns)
        wrong = rng.random(rows) < np.where(h % 4 == 0, 0.7, 0.1)
        return SimplePandasDataset(x_train=frame, y_train=y, x_valid=frame, y_valid=y,
                                   prediction_valid=pd.Series(np.where(wrong, 1 - y, y), name="p"),
                                   prediction_name="p", feature_names=names, categorical_features=["b", "h"],
                                   continuous_features=["a", "c"], target_name="y", target_categorical=True)

    return one(False), one(True)


class ConceptPerCall(ruko.algorithms.RukoConceptDriftDecisionTree):
    """The concept-drift tree with its segment scoring overridden by the same code: every node and
    candidate is scored from its rows' class counters, not from the native class codes."""

    def _score_masked_segment(self, anode, masked_segments=None):
        return super()._score_masked_segment(anode, masked_segments)


class MetricPerCall(ruko.algorithms.RukoMetricDecisionTreePandas):
    """The metric tree scoring every candidate through the metric's call, on columns of its own."""

    def _score_masked_segment(self, *args, **kwargs):
        return super()._score_masked_segment(*args, **kwargs)


def found(tree, feature=None):
    """The tree's segments and its critical segments as (feature, rule, score)."""
    tree.build_decision_tree()
    critical = tree.get_segments()
    segments = tree.get_all_segments(include_segments_below_min=True)
    return set(segments), {(feature, rule, round(float(s.score), 12)) for rule, s in critical.items()}


def test_text_categories_are_tried_in_the_order_python_gives_str():
    """Categories that score alike: the tree takes the first candidate, so each round's winner is
    the least text left, as Python orders str (code point by code point, across storage kinds)."""
    left = ["v1", "é", "中", "😀", "v\x00", "v", "", "Z", "a\x00b", "a", "ÿ", "Ā"]
    rng = np.random.default_rng(0)
    while len(left) > 1:
        rng.shuffle(left)
        x = pd.DataFrame({"h": [t for t in left for _ in range(4)]})
        y = pd.DataFrame({"y": [1, 1, 0, 0] * len(left)})
        tree = ruko.algorithms.RukoMetricDecisionTreePandas(
            x=x, y=y, predictions=np.array([1, 0, 0, 1] * len(left)), categorical=["h"], threshold=0.5,
            maximize=True, min_samples=1, max_depth=1)
        tree.build_decision_tree()
        equal = [n for n in tree.nodes[1:] if "!=" not in n.segment_name]
        assert len(equal) == 1 and equal[0].number_of_samples == 4
        winner = x["h"].iloc[equal[0].x_int_mask[0]]
        assert winner == min(left)
        left.remove(winner)


@needs_trees
@pytest.mark.parametrize("one_per_row, other_values, prefixes", [(False, False, ("v",)), (True, False, ("v",)),
                                                                 (True, True, ("v",)), (True, False, MIXED_SCRIPTS)])
def test_concept_scan_of_a_text_column_finds_the_segments_of_per_call_trees(one_per_row, other_values, prefixes):
    base, comparison = text_pair(0, one_per_row, other_values=other_values, prefixes=prefixes)
    p = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                      drift_measures=CONCEPT_DRIFT_MEASURES, threshold_lower=0.0, threshold_upper=0.2,
                                      ignore_lower_threshold=True, ignore_upper_threshold=False)
    p.run()
    tables = [pd.DataFrame(d.features, columns=list(d.feature_names)).assign(y=d.target) for d in (base, comparison)]
    rules, issues = set(), set()
    for feature in base.feature_names:
        for measure in CONCEPT_DRIFT_MEASURES:
            tree = ConceptPerCall(x=tables[0], y=tables[1], score_feature=feature, target_feature="y", measure=measure,
                                  threshold=0.2, maximize=True, min_samples=p.min_segment_size, max_depth=5,
                                  find_most_granular=False, categorical=["b", "h"], continuous=["a", "c"])
            segments, critical = found(tree, feature)
            rules |= segments
            issues |= critical
    rule = {s.name: s.business_rule for s in p.segments}
    assert {s.business_rule for s in p.segments} == rules
    assert {(i.feature, rule[i.segment], round(float(i.measure_value), 12)) for i in p.issues} == issues
    # Values of `h` in one table only leave every class of `h` unscored (no concept to compare).
    assert issues and (other_values or any(feature == "h" for feature, _, _ in issues))


@needs_trees
@pytest.mark.parametrize("one_per_row, prefixes", [(False, ("v",)), (True, ("v",)), (True, MIXED_SCRIPTS),
                                                    (False, MIXED_SCRIPTS)])
def test_metric_scan_of_a_text_column_finds_the_segments_of_per_call_trees(one_per_row, prefixes):
    """The metric trees of one scan share their converted columns; each finds what the same tree
    grown on its own with every candidate scored by the metric's call finds."""
    dataset, _ = text_pair(1, one_per_row, prefixes=prefixes)
    p = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, threshold_lower=0.5, threshold_upper=1.0)
    p.run()
    x = dataset.features_validation[list(dataset.feature_names)]
    rules, issues = set(), set()
    for metric in ACCURACY_METRICS:
        tree = MetricPerCall(x=x, y=pd.DataFrame({"y": dataset.target_validation}), categorical=["b", "h"],
                             continuous=["a", "c"], threshold=0.5, maximize=False, min_samples=p.min_segment_size,
                             metric=metric, max_depth=5, predictions=np.asarray(dataset.prediction_validation))
        segments, critical = found(tree, metric.__name__)
        rules |= segments
        issues |= critical
    rule = {s.name: s.business_rule for s in p.segments}
    assert {s.business_rule for s in p.segments} == rules
    assert {(i.metric.__name__, rule[i.segment], round(float(i.metric_value), 12)) for i in p.issues} == issues
    assert issues and (one_per_row or any("`h`" in r for _, r, _ in issues))


@pytest.mark.parametrize("operation", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
                                       "scan_concept_drift_metrics_rca"])
def test_root_cause_issues_name_integer_named_columns_as_the_table_does(operation):
    from ruko.snapshots import SnapshotManager
    rng = np.random.default_rng(5)

    def one(shift):
        frame = pd.DataFrame({0: rng.normal(shift, 1, 600), 1: rng.integers(0, 4, 600), 2: rng.choice(["A1", "A2"], 600)})
        return simple(frame, pd.Series((frame[0] + rng.normal(0, 1, 600) > 0.5).astype(int), name=3), categorical=[1, 2])

    snapshot = SnapshotManager(types.SimpleNamespace(id="int-names")).create(
        name="int-names", dataset=one(0.0), comparison_dataset=one(1.5), model=None)
    segments, issues, aggregates = getattr(snapshot, operation)()
    assert len(issues) > 0
    names = {0, 1, 2, 3}
    assert all(type(f) in (int, np.int64) and f in names for f in issues.feature)
    assert all(features <= names for features in aggregates.features)
    assert all("`0.0`" not in rule and "`1.0`" not in rule for rule in segments.business_rule)


# ---------------------------------------------------------------- text categories


def coded_pair(rows, one_per_row, text):
    """Two tables with a shifted `a`, 4-valued `b`, integer `c` and a categorical `h` of 50 values
    or one value per row, as text ("v17") or as integers."""

    def one(seed, shift):
        rng = np.random.default_rng(seed)
        h = np.arange(rows) if one_per_row else rng.integers(0, 50, rows)
        frame = pd.DataFrame({"a": rng.normal(shift, 1, rows), "b": rng.integers(0, 4, rows),
                              "c": rng.integers(0, 50, rows), "h": [f"v{v}" for v in h] if text else h})
        target = pd.Series((frame.a + rng.normal(0, 1, rows) > 0.5).astype(int), name="y")
        return SimplePandasDataset(x_train=frame, y_train=target, feature_names=list(frame.columns),
                                   categorical_features=["b", "h"], continuous_features=["a", "c"], target_name="y",
                                   target_categorical=True)

    return one(0, 0.0), one(1, 0.3)


def scan_record(snapshot, scan, kwargs):
    """Everything a root-cause scan returns and stores, as text: every field of its segments (masks
    included), issues and aggregates, and its rows of the database with their ids replaced by the
    segment names (sets, stored tags and feature lists sorted: their order is a set's)."""
    segments, issues, aggregates = getattr(snapshot, scan)(**kwargs)
    lines = []
    for s in segments.itertuples(index=False):
        lines.append(repr((s.name, s.business_rule, np.asarray(s.mask).tobytes().hex(), sorted(s.tags), s.is_global,
                           s.number_of_samples, s.total_number_of_samples, s.raw_business_rule,
                           s.parent_segment_business_rule)))
    for i in issues.itertuples(index=False):
        lines.append(repr((i.name, i.feature, i.segment, i.measure.__name__, float(i.measure_value).hex(), i.metric,
                           i.metric_value, i.threshold, i.value, i.record)))
    for a in aggregates.itertuples(index=False):
        lines.append(repr((a.name, a.metric, a.measure.__name__, sorted(a.features), sorted(a.segments),
                           a.total_issues_tested, a.issues_found, a.threshold)))
    scan_id = db_rows("select id from scan order by rowid desc limit 1")[0][0]
    names = dict(db_rows("select id, name from segment where scan_id = ?", scan_id))
    for row in db_rows("select name, business_rule, volume, volume_percent_total, parent_id, metric_tag from segment "
                       "where scan_id = ? order by rowid", scan_id):
        lines.append(repr(row[:4] + (names.get(row[4]), sorted(row[5].strip(":").split(":")))))
    for row in db_rows("select segment_id, issue, feature, metric, metric_value, measure, measure_value, "
                       "lower_threshold, upper_threshold, value, record from issue where scan_id = ? order by rowid",
                       scan_id):
        lines.append(repr((names[row[0]],) + row[1:6] + (float(row[6]).hex(),) + row[7:]))
    for row in db_rows("select issue_name, feature_count, segment_count, issues_tested_count, issues_found_count, "
                       "metric, measure, lower_threshold, upper_threshold, params from issueaggregate "
                       "where scan_id = ? order by rowid", scan_id):
        lines.append(repr(row[:9] + (sorted(json.loads(row[9])),)))
    return "\n".join(lines)


TEXT_SCANS = [("scan_drift_metrics_rca", {"drift_measures": ["psi"]}), ("scan_target_drift_metrics_rca", {})]


@needs_trees
@pytest.mark.parametrize("one_per_row, scan, digest", [
    (False, 0, "bf237cfe3fbbf811d9542738d367a418f4acece9ac0a649dab212be5e2bf4cf8"),
    (False, 1, "fb5595cd643e8eef80c2480e1c0f22cd69b2b6480f1c0cddc84c6cd36255f426"),
    (True, 0, "cf86b356d63f32c63cab06ad1867dba7e871a589cfd39b7a62b550b9a44969b2"),
    (True, 1, "e567fde20c2ab1f77232dfdaeb062eba4cea69f3643e7677667f95a16bd92aaa"),
])
def test_text_category_scans_keep_their_findings(monkeypatch, one_per_row, scan, digest):
    """A drift and a target drift root-cause scan of tables with a text category return and store
    exactly the record they gave while text columns were compared value by value (its digest), and
    the record of trees that score every candidate through the measure's call."""
    from ruko.snapshots import SnapshotManager
    name, kwargs = TEXT_SCANS[scan]
    base, comparison = coded_pair(300, one_per_row, text=True)
    snapshot = SnapshotManager(types.SimpleNamespace(id="text-project")).create(
        name="text", dataset=base, comparison_dataset=comparison, model=None)
    found = scan_record(snapshot, name, kwargs)
    assert hashlib.sha256(found.encode()).hexdigest() == digest
    monkeypatch.setattr(ruko.algorithms, "RukoDriftDecisionTreePandas", PerCall)
    assert scan_record(snapshot, name, kwargs) == found


# ---------------------------------------------------------------- missing texts


def missing_pair(form, rows=800, missing_in=("base", "comparison")):
    """Two bias datasets whose categorical `h` holds texts ("v00" to "v11"), or the same values as
    float codes (form "codes"), with a missing value in about 8% of the rows (in the tables named
    by `missing_in`): float NaN, None or pd.NA in an object column, or pd.NA in a "string" column.
    The missing rows drift, lean to the positive label in the comparison and are mostly mispredicted,
    so a missing value taken for a category would be split off."""

    def one(seed, comparison):
        rng = np.random.default_rng(seed)
        codes = rng.integers(0, 12, rows)
        missing = rng.random(rows) < (0.08 if ("comparison" if comparison else "base") in missing_in else 0.0)
        a = rng.normal(0.4 * comparison, 1, rows) + np.where(missing, 1.5 * comparison, 0.0)
        g = rng.integers(0, 2, rows)
        lean = np.where(missing & comparison, 0.9, np.where(codes % 3 == 0, 0.6, 0.35))
        y = (rng.random(rows) < lean).astype(np.int64)
        p = np.where(rng.random(rows) < np.where(missing, 0.8, 0.15), 1 - y, y)
        if form == "codes":
            h = np.where(missing, np.nan, codes.astype(float))
        else:
            h = np.array([f"v{c:02d}" for c in codes], dtype=object)
            h[missing] = {"nan": np.nan, "none": None, "na": pd.NA, "string": pd.NA}[form]
            if form == "string":
                h = pd.array(h, dtype="string")
        frame = pd.DataFrame({"a": a, "b": rng.integers(0, 4, rows), "h": h, "g": g, "y": y, "p": p})
        return ruko.BiasDatasetBuilder.dataset(frame, label="y", prediction="p", cat_col=["b", "h"], cont_col=["a"],
                                               bias_params=MISSING_PARAMS, name="comparison" if comparison else "base")

    return one(3, False), one(4, True)


MISSING_PARAMS = BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                            negative_outcome_label=0)
MISSING_SCANS = {"drift": ("scan_drift_metrics_rca", {"drift_measures": ["psi", "jensen_shannon"]}),
                 "target": ("scan_target_drift_metrics_rca", {}),
                 "concept": ("scan_concept_drift_metrics_rca", {}),
                 "accuracy": ("scan_accuracy_metrics_rca", {}),
                 "bias": ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity", "equal_odds_tpr"]}),
                 "data issues": ("scan_data_issues", {})}


def missing_scan(form, scan, missing_in=("base", "comparison")):
    from ruko.snapshots import SnapshotManager
    base, comparison = missing_pair(form, missing_in=missing_in)
    snapshot = SnapshotManager(types.SimpleNamespace(id="missing-texts")).create(
        name="missing", dataset=base, comparison_dataset=comparison, model=None, bias_params=MISSING_PARAMS)
    name, kwargs = MISSING_SCANS[scan]
    return getattr(snapshot, name)(**kwargs)


def exact(value):
    """A value as text that tells every float apart (NaN included) and names a measure or metric."""
    if isinstance(value, float):
        return float(value).hex()
    if callable(value):
        return value.__name__
    if isinstance(value, (list, tuple)):
        return repr([exact(v) for v in value])
    return repr(value)


def missing_record(found):
    """What a scan returns (every field of its segments, masks included, issues and aggregates) and
    stores (its segment and issue rows, ids replaced by segment names), as lines of text."""
    segments, issues, aggregates = found
    lines = [repr((s.name, s.business_rule, None if s.mask is None else np.asarray(s.mask).tobytes().hex(),
                   sorted(s.tags), s.number_of_samples, s.raw_business_rule, s.parent_segment_business_rule))
             for s in segments.itertuples(index=False)]
    lines += [repr({k: exact(v) for k, v in i._asdict().items()}) for i in issues.itertuples(index=False)]
    lines += [repr({k: exact(sorted(v) if isinstance(v, (set, frozenset)) else v) for k, v in a._asdict().items()})
              for a in aggregates.itertuples(index=False)]
    scan_id = db_rows("select id from scan order by rowid desc limit 1")[0][0]
    names = dict(db_rows("select id, name from segment where scan_id = ?", scan_id))
    lines += [repr(row[:4] + (names.get(row[4]),)) for row in db_rows(
        "select name, business_rule, volume, volume_percent_total, parent_id from segment where scan_id = ? order by rowid",
        scan_id)]
    lines += [repr((names.get(row[0]),) + tuple(exact(v) for v in row[1:])) for row in db_rows(
        "select segment_id, issue, feature, metric, metric_value, measure, measure_value, lower_threshold, "
        "upper_threshold, value, record from issue where scan_id = ? order by rowid", scan_id)]
    return lines


@needs_trees
@pytest.mark.parametrize("form", ["none", "na", "string"])
@pytest.mark.parametrize("scan", list(MISSING_SCANS))
def test_missing_texts_are_found_as_a_nan_text(scan, form):
    """None, pd.NA and a "string" column's NA give every root-cause scan and the data-issue scan
    exactly what float NaN in an object column gives: a missing text is never a category, its rows
    fall on the `!=` side, and the data issues report it as NaN."""
    missing_in = ("base",) if scan == "data issues" else ("base", "comparison")
    expected = missing_record(missing_scan("nan", scan, missing_in))
    found = missing_record(missing_scan(form, scan, missing_in))
    assert found == expected
    assert not any('"None"' in line or "<NA>" in line for line in found)


@needs_trees
@pytest.mark.parametrize("scan", ["target", "concept", "accuracy", "bias", "drift"])
def test_missing_text_trees_find_the_segments_of_codes_with_nan(scan):
    """The trees split a text column with missing values (None) where they split the same values
    held as float codes with NaN: the same segment masks and sizes, and the same issue scores. In
    the drift scan only the trees of the number feature `a` are compared: psi and Jensen-Shannon of
    a categorical score feature count a missing text as a category (NaNs count in none), and the
    codes turn the table's other columns into floats, whose categories the measures meet in
    another order."""
    skip = {"h", "b"} if scan == "drift" else set()
    found = {}
    for form in ("codes", "none"):
        segments, issues, _ = missing_scan(form, scan)
        masks = {s.name: np.asarray(s.mask).tobytes() for s in segments.itertuples(index=False)}
        rows = []
        for i in issues.itertuples(index=False):
            drift = "measure_value" in i._fields
            named = i.feature if drift else i.metric.__name__
            if named not in skip:
                rows.append((str(named), masks[i.segment], float(i.measure_value if drift else i.metric_value).hex()))
        split = any("`h`" in rule for rule in segments.business_rule)
        found[form] = (sorted(zip(masks.values(), segments.number_of_samples)) if not skip else None, sorted(rows), split)
    assert found["none"] == found["codes"]
    assert found["codes"][2] and (found["codes"][1] or scan in ("accuracy", "bias"))


@needs_trees
@pytest.mark.parametrize("form", ["nan", "none", "na"])
@pytest.mark.parametrize("measure", [PSI, JS])
def test_drift_tree_scores_a_text_column_with_missing_values_as_the_measure(form, measure):
    """A drift tree measuring a text column with missing values scores every node as the measure's
    own call on the node's rows gives (a missing text one category), and grows the tree that
    scoring every candidate through the measure's call grows."""
    base, comparison = missing_pair(form, rows=500)
    x = pd.DataFrame(base.features, columns=list(base.feature_names))
    y = pd.DataFrame(comparison.features, columns=list(comparison.feature_names))
    trees = []
    for cls in (ruko.algorithms.RukoDriftDecisionTreePandas, PerCall):
        tree = cls(x=x, y=y, score_feature="h", measure=measure, threshold=0.05, min_samples=20, maximize=True,
                   find_most_granular=True,
                   is_categorical=True, max_depth=4, continuous=["a"], categorical=["b", "h"])
        tree.build_decision_tree()
        trees.append(tree)
    h_base, h_comparison = x["h"].to_numpy(), y["h"].to_numpy()
    for node in trees[0].nodes:
        expected = measure(h_base[node.x_int_mask], h_comparison[node.y_int_mask], is_categorical=True).value
        assert node.score == expected
    assert len(trees[0].nodes) > 3
    native, per_call = (tree.get_all_segments(include_segments_below_min=True) for tree in trees)
    assert list(native) == list(per_call)
    for rule, segment in native.items():
        assert float(segment.score) == float(per_call[rule].score)
        assert np.array_equal(segment.business_rule_or_mask, per_call[rule].business_rule_or_mask)


@needs_trees
@pytest.mark.parametrize("measure", ["psi", "jensen_shannon", "kolmogorov_smirnov"])
def test_drift_scan_keeps_texts_apart_after_a_nul(measure):
    """Texts that differ only after a NUL are two categories of the measured feature: the drift
    root-cause scan finds on them what it finds on the same values held as 0 and 1."""
    from ruko.snapshots import SnapshotManager

    def one(seed, share, texts):
        rng = np.random.default_rng(seed)
        k = (rng.random(2000) < share).astype(int)
        frame = pd.DataFrame({"a": rng.normal(0, 1, 2000), "b": rng.integers(0, 4, 2000),
                              "h": np.array(["k\x00a", "k\x00b"], dtype=object)[k] if texts else k})
        return simple(frame, pd.Series(rng.integers(0, 2, 2000), name="y"), categorical=["b", "h"])

    found = {}
    for texts in (True, False):
        snapshot = SnapshotManager(types.SimpleNamespace(id="nul-texts")).create(
            name="nul", dataset=one(0, 0.5, texts), comparison_dataset=one(1, 0.1, texts), model=None)
        segments, issues, _ = snapshot.scan_drift_metrics_rca(drift_measures=[measure])
        masks = {s.name: np.asarray(s.mask).tobytes() for s in segments.itertuples(index=False)}
        found[texts] = {(masks[i.segment], float(i.measure_value).hex()) for i in issues.itertuples(index=False)
                        if i.feature == "h"}
    assert found[True] == found[False] and found[True]


def test_category_sets_of_texts_with_missing_values_are_pandas_unique():
    """A tree's category set of a text column with missing values holds what pandas.unique gives:
    each text once, None, pd.NA and a float NaN once, a numpy NaN once per object."""
    rng = np.random.default_rng(2)
    pool = ["a", "b", "é", None, np.nan, pd.NA, float("nan"), np.float64("nan"), np.float64("nan")]
    for _ in range(50):
        values = [pool[i] for i in rng.integers(0, len(pool), 30)]
        x = pd.DataFrame({"h": pd.Series(values, dtype=object), "a": rng.normal(size=30)})
        tree = ruko.algorithms.RukoMetricDecisionTreePandas(
            x=x, y=pd.DataFrame({"y": rng.integers(0, 2, 30)}), predictions=rng.integers(0, 2, 30), categorical=["h"],
            continuous=["a"])
        expected = list(pd.unique(x.h))
        found = list(tree.cat_sets["h"])
        assert len(found) == len(expected)
        assert all(any(f is e or (isinstance(f, str) and isinstance(e, str) and f == e) for e in expected) for f in found)
