"""The plain accuracy- and bias-metric scans (threshold test, calculation steps, pipelines; values
against scikit-learn and Fairlearn), the routine that records a root-cause tree's segments, and the
snapshot's metric scans end to end on a SQLite file read back with sqlite3."""
import logging
import math
import os
import sqlite3
import types
import uuid

import numpy as np
import pandas as pd
import pytest
from fairlearn.metrics import (MetricFrame, demographic_parity_difference, equal_opportunity_difference,
                               true_negative_rate)
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, recall_score

from ruko.algorithms.segment_types import SegmentSummary
from ruko.biasparams import BiasParams
from ruko.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from ruko.datasets.pandas import BiasPandasDataset
from ruko.metrics import ACCURACY_METRICS, BIAS_METRICS, accuracy, demographic_parity, true_pos_rate
from ruko.model import Model
from ruko.pipeline import Pipeline, PipelineState
from ruko.pipeline_output import IssueAggregate
from ruko.pipelines import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from ruko.pipelines.identify_metric_issues_pipeline import CalculateAccuracyMetrics, CalculateBiasMetrics
from ruko.pipelines.identify_metric_issues_pipeline import TestMetricIssue as ThresholdStep
from ruko.pipelines.pipeline_steps.utils import update_segments
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def bias_dataset(rows=600, seed=0, predictions=None, gap=3.0):
    """Validation rows 300-499; the target leans on income and on gender."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows), "income": rng.normal(50, 10, rows)})
    gender = pd.Series(rng.integers(0, 2, rows), name="gender")
    y = pd.Series((x.income + gap * gender + rng.normal(0, 6, rows) > 52).astype(int), name="y")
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


def logistic():
    return Model(model_architecture=LogisticRegression(max_iter=1000))


class Counting:
    """A fitted model wrapper that hands back given predictions and counts the calls."""

    def __init__(self, predictions):
        self.predictions = np.asarray(predictions)
        self.model_fitted = self
        self.model_architecture = None
        self.predicts = 0

    def predict(self, x):
        self.predicts += 1
        return self.predictions[:len(x)]

    def fit(self, x, y):
        return self


# ---------------------------------------------------------------- update_segments

def summary(score, rows, rule="", parent=None, mask=None):
    return SegmentSummary(mask, score, rows, 100, rule, parent)


def tree_maps(rules_and_scores, critical):
    all_segments = {rule: summary(score, rows, rule, "all" if rule != "all" else None) for rule, score, rows in rules_and_scores}
    masks = {i: all_segments[rule] for i, (rule, _, _) in enumerate(rules_and_scores)}
    rules = {i: rule for i, (rule, _, _) in enumerate(rules_and_scores)}
    return dict(segment_masks=masks, segment_business_rules=rules, all_segments=all_segments,
                critical_segments={r: all_segments[r] for r in critical})


TREE = [("all", 0.7, 100), ("`age` <= 30", 0.3, 40), ("`age` > 30", 0.9, 60)]


class TestUpdateSegments:
    def test_segments_issues_and_counts(self):
        p = Pipeline()
        aggregate = IssueAggregate(name="accuracy_RCA_below_threshold", metric=accuracy)
        update_segments(**tree_maps(TREE, ["`age` <= 30"]), pipeline=p, issue_name="accuracy_RCA_below_threshold",
                        athreshold_interval=(0.5, 1.0), metric=accuracy, issue_aggregate=aggregate)
        assert [(s.name, s.business_rule, s.tags, s.is_global, s.number_of_samples, s.total_number_of_samples)
                for s in p.segments] == [(0, "all", {"accuracy"}, False, 100, 100),
                                         (1, "`age` <= 30", {"accuracy"}, False, 40, 100),
                                         (2, "`age` > 30", {"accuracy"}, False, 60, 100)]
        assert p.segments[1].raw_business_rule == "`age` <= 30" and p.segments[1].parent_segment_business_rule == "all"
        [issue] = p.issues
        assert (issue.name, issue.segment, issue.metric, issue.metric_value, issue.threshold, issue.feature,
                issue.measure) == ("accuracy_RCA_below_threshold", 1, accuracy, 0.3, (0.5, 1.0), None, None)
        assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.segments) == (3, 1, {1})

    @pytest.mark.parametrize("metric, measure, tag", [(accuracy, None, {"accuracy"}), (None, demographic_parity, {"demographic_parity"}),
                                                      (accuracy, demographic_parity, {"accuracy"}), (None, None, set())])
    def test_tag_metric_wins_over_measure(self, metric, measure, tag):
        p = Pipeline()
        update_segments(**tree_maps(TREE, ["all"]), pipeline=p, issue_name="x", athreshold_interval=(0.0, 1.0),
                        feature="age", metric=metric, measure=measure)
        assert all(s.tags == tag for s in p.segments)
        [issue] = p.issues
        assert (issue.metric, issue.measure, issue.feature) == (metric, measure, "age")
        assert math.isnan(issue.metric_value) == (metric is None) and math.isnan(issue.measure_value) == (measure is None)

    def test_rule_held_under_another_name_merges_and_names_the_issue(self):
        p = Pipeline()
        update_segments(**tree_maps(TREE[:1], []), pipeline=p, issue_name="a", athreshold_interval=(0.0, 1.0),
                        metric=accuracy)
        maps = tree_maps([("`age` > 30", 0.9, 60), ("all", 0.7, 100)], ["all"])
        aggregate = IssueAggregate(name="a")
        update_segments(**maps, pipeline=p, issue_name="a", athreshold_interval=(0.0, 1.0), metric=true_pos_rate,
                        issue_aggregate=aggregate)
        assert [s.name for s in p.segments] == [0, 0] and p.segments[0].tags == {"accuracy", "true_pos_rate"}
        assert p.issues[0].segment == 0 and aggregate.segments == {0}

    def test_failures_keep_what_was_recorded(self):
        p = Pipeline()
        with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
            update_segments(**tree_maps(TREE, ["`age` <= 30"]), pipeline=p, issue_name="a",
                            athreshold_interval=(0.9, 0.1), metric=accuracy)
        assert len(p.segments) == 2 and p.issues == []
        maps = tree_maps(TREE, [])
        maps["segment_business_rules"].pop(2)
        with pytest.raises(KeyError):
            update_segments(**maps, pipeline=Pipeline(), issue_name="a", athreshold_interval=(0.0, 1.0))

    def test_no_labels_records_nothing(self):
        p, aggregate = Pipeline(), IssueAggregate(name="a")
        maps = tree_maps(TREE, ["all"])
        maps.update(segment_masks={})
        update_segments(**maps, pipeline=p, issue_name="a", athreshold_interval=(0.0, 1.0), issue_aggregate=aggregate)
        assert p.segments == [] and p.issues == [] and aggregate.total_issues_tested == 0


# ---------------------------------------------------------------- threshold test

def run_test(values, metrics_list=ACCURACY_METRICS, **kwargs):
    p = Pipeline()
    p.store.metrics = values
    step = ThresholdStep(threshold_interval=kwargs.pop("interval", (0.5, 0.9)), metrics_list=metrics_list, **kwargs)
    step.execute(p.log, p)
    counts = {a.name: (a.total_issues_tested, a.issues_found) for a in p.aggregate_issues}
    return p, [i.name for i in p.issues], counts


class TestThresholdTest:
    @pytest.mark.parametrize("value, flags, issues, counts", [
        (0.5, {}, [], {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
        (0.9, {}, [], {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
        (0.4, {}, ["accuracy_below_threshold"], {"accuracy_below_threshold": (1, 1), "accuracy_above_threshold": (1, 0)}),
        (0.95, {}, ["accuracy_above_threshold"], {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 1)}),
        (0.4, {"ignore_lower_threshold": True}, [], {"accuracy_above_threshold": (1, 0)}),
        (0.95, {"ignore_upper_threshold": True}, [], {"accuracy_below_threshold": (1, 0)}),
        (float("nan"), {}, ["accuracy_above_threshold"], {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 1)}),
        (float("nan"), {"ignore_lower_threshold": True}, ["accuracy_above_threshold"], {"accuracy_above_threshold": (1, 1)}),
        # Upper side ignored: a value that is not a number is no issue and one test below.
        (float("nan"), {"ignore_upper_threshold": True}, [], {"accuracy_below_threshold": (1, 0)}),
    ])
    def test_sides(self, value, flags, issues, counts):
        p, names, got = run_test({"accuracy": value}, **flags)
        assert names == issues and got == counts
        summary = p.store.issues_summary
        assert list(summary.columns) == ["issue", "feature", "metric", "segment"] and list(summary["issue"]) == issues
        [segment] = p.segments
        assert (segment.name, segment.business_rule, segment.tags) == ("all", "all", {"accuracy", "true_pos_rate", "true_neg_rate"})

    def test_lookup_order_summary_and_log(self, caplog):
        with caplog.at_level(logging.INFO):
            p, names, _ = run_test({"accuracy": 0.8, "true_pos_rate": 0.7}, ignore_upper_threshold=True,
                                   threshold_lookup={"accuracy": (0.9, 1.0), "true_pos_rate": (0.75, 1.0)})
        assert names == ["accuracy_below_threshold", "true_pos_rate_below_threshold"]
        assert p.issues[0].threshold == (0.9, 1.0) and p.issues[0].metric is accuracy and p.issues[0].segment == "all"
        rows = p.store.issues_summary.to_dict("records")
        assert rows[1] == {"issue": "true_pos_rate_below_threshold", "feature": None, "metric": "true_pos_rate",
                           "segment": ["all"]}
        assert "Threshold issues ['accuracy_below_threshold']" in caplog.messages
        assert "Min threshold = 0.9, Max threshold = 1.0" in caplog.messages

    def test_failures(self):
        with pytest.raises(TypeError):
            run_test({"accuracy": 0.5}, metrics_list=None)
        with pytest.raises(KeyError, match="nope"):
            run_test({"nope": 0.5})


# ---------------------------------------------------------------- calculation steps

class TestCalculation:
    @pytest.mark.parametrize("cls, kwargs, message", [
        (CalculateAccuracyMetrics, {}, "Input feature(s) need to be specified in order to calculate accuracy metrics."),
        (CalculateAccuracyMetrics, {"x": 1}, "Output labels/values need to be specified in order to  calculate accuracy metrics."),
        (CalculateBiasMetrics, {}, "Input feature(s) need to be specified in order to calculate bias metrics."),
        (CalculateBiasMetrics, {"x": 1}, "Output labels/values need to be specified in order to calculate bias metrics."),
    ])
    def test_missing_inputs(self, cls, kwargs, message):
        with pytest.raises(ValueError) as error:
            cls(**kwargs)
        assert str(error.value) == message

    def test_given_predictions_are_kept_and_obtained_ones_renewed(self):
        x, label = pd.DataFrame({"a": range(6)}), np.array([1, 0, 1, 0, 1, 1])
        p = Pipeline()
        p.model = Counting([1, 1, 1, 1, 1, 1])
        given = CalculateAccuracyMetrics(x=x, pred=np.array([1, 0, 1, 0, 0, 0]), label=label, bias_params=PARAMS)
        given.execute(p.log, p)
        assert p.model.predicts == 0 and p.store.metrics["accuracy"] == pytest.approx(round(4 / 6, 2))
        obtained = CalculateAccuracyMetrics(x=x, label=label, bias_params=PARAMS, metric_filter=["true_pos_rate", "accuracy"])
        obtained.execute(p.log, p)
        assert list(p.store.metrics) == ["accuracy", "true_pos_rate"] and p.store.metrics["true_pos_rate"] == 1.0
        p.model.predictions = np.array([0, 0, 0, 0, 0, 0])  # the model was refitted
        obtained.execute(p.log, p)
        assert p.model.predicts == 2 and p.store.metrics["true_pos_rate"] == 0.0

    def test_prediction_handler(self):
        class Frame(pd.DataFrame):
            pass

        calls = []

        @proxy_calculation_for_type("predictions", Frame)
        def predict(model, data, prediction_label, target_label, exclude_labels):
            calls.append((model, prediction_label, exclude_labels))
            return data.assign(extra=1), np.ones(len(data), dtype=int)

        try:
            x = Frame({"a": range(4)})
            p = Pipeline()
            step = CalculateAccuracyMetrics(x=x, label=np.array([1, 1, 0, 1]), bias_params=PARAMS, metric_filter=["accuracy"])
            step.execute(p.log, p)
            [(model, label, excluded)] = calls
            assert model is None and excluded == [] and label.startswith("predictions_") and len(label) == 48
            uuid.UUID(label[len("predictions_"):])
            assert list(step.x.columns) == ["a", "extra"] and p.store.metrics == {"accuracy": 0.75}
        finally:
            GENERIC_CALCULATION_HANDLERS["predictions"].pop(Frame, None)

    def test_bias_differences_are_absolute_and_missing_params_fail(self):
        p = Pipeline()
        pred, label = np.array([1, 1, 0, 0, 1, 0]), np.array([1, 0, 1, 0, 1, 0])
        group = np.array([0, 0, 0, 1, 1, 1])
        step = CalculateBiasMetrics(x=pd.DataFrame({"a": range(6)}), pred=pred, label=label, protected=group,
                                    bias_params=PARAMS, metric_filter=["demographic_parity"])
        step.execute(p.log, p)
        assert p.store.metrics["demographic_parity"] == pytest.approx(abs(1 / 3 - 2 / 3))
        no_params = CalculateBiasMetrics(x=pd.DataFrame({"a": range(6)}), pred=pred, label=label, protected=group)
        with pytest.raises(AttributeError):
            no_params.execute(p.log, p)


# ---------------------------------------------------------------- pipelines against the oracles

class TestScanPipelines:
    def test_bias_values_equal_fairlearn(self):
        dataset, model = bias_dataset(), logistic()
        p = BiasMetricsScanPipeline(dataset=dataset, model=model, bias_params=PARAMS)
        p.run()
        assert [type(s).__name__ for s in p.steps] == ["FitModelStep", "CalculateBiasMetrics", "TestMetricIssue"]
        y, g = dataset.target_validation, dataset.protected_validation
        pred = model.predict(dataset.features_validation)
        frame = MetricFrame(metrics=true_negative_rate, y_true=y, y_pred=pred, sensitive_features=g)
        values = p.store.metrics
        assert values["demographic_parity"] == pytest.approx(demographic_parity_difference(y, pred, sensitive_features=g), abs=1e-12)
        assert values["equal_opportunity"] == pytest.approx(equal_opportunity_difference(y, pred, sensitive_features=g), abs=1e-12)
        assert values["equal_odds_tpr"] == values["equal_opportunity"]
        assert values["equal_odds_tnr"] == pytest.approx(frame.difference(), abs=1e-12)
        assert list(values) == [m.__name__ for m in BIAS_METRICS]

    def test_accuracy_values_equal_sklearn(self):
        dataset, model = bias_dataset(seed=1), logistic()
        p = AccuracyMetricsScanPipeline(dataset=dataset, model=model, bias_params=PARAMS, ignore_lower_threshold=False,
                                        threshold_lookup={"accuracy": (0.99, 1.0)})
        p.run()
        y, pred = dataset.target_validation, model.predict(dataset.features_validation)
        values = p.store.metrics
        assert values["accuracy"] == round(accuracy_score(y, pred), 2)
        assert values["true_pos_rate"] == pytest.approx(recall_score(y, pred, pos_label=1))
        assert values["true_neg_rate"] == pytest.approx(recall_score(y, pred, pos_label=0))
        assert list(p.get_issues_summary()["issue"]) == ["accuracy_below_threshold"]
        assert p.state == PipelineState.COMPLETE and p.get_model() is model

    def test_dataset_predictions_skip_the_model(self):
        pred = (np.arange(600) % 3 == 0).astype(int)
        dataset = bias_dataset(predictions=pred)
        model = Counting(np.zeros(200))
        p = AccuracyMetricsScanPipeline(dataset=dataset, model=model, bias_params=PARAMS, refit=True)
        p.run()
        assert [type(s).__name__ for s in p.steps] == ["CalculateAccuracyMetrics", "TestMetricIssue"]
        assert model.predicts == 0
        assert p.store.metrics["accuracy"] == round(accuracy_score(dataset.target_validation, pred[300:500]), 2)

    @pytest.mark.parametrize("cls, message", [
        (AccuracyMetricsScanPipeline, "Both the upper and lower threshold cannot be ignored."),
        (BiasMetricsScanPipeline, "A BiasMetricsScanPipeline object needs a Dataset object to read data from."),
    ])
    def test_construction_checks(self, cls, message):
        with pytest.raises(ValueError) as error:
            cls(ignore_lower_threshold=True, ignore_upper_threshold=True)
        assert str(error.value) == message
        with pytest.raises(ValueError, match="needs bias parameters"):
            cls(dataset=bias_dataset())
        with pytest.raises(TypeError):
            cls(dataset=bias_dataset(), bias_params=PARAMS, store=None)

    def test_store_tag_and_warnings(self, caplog):
        dataset, model = bias_dataset(), Counting(np.zeros(200))
        with caplog.at_level(logging.WARNING):
            p = BiasMetricsScanPipeline(dataset=dataset, model=model, bias_params=PARAMS, threshold_lower=0.7,
                                        threshold_upper=0.3, issue_storage_limit=2, name="mine")
        assert (p.store.dataset, p.store.bias_params, p.store.model, p.store.tags) == (dataset, PARAMS, model,
                                                                                        ["scan bias metrics pipeline"])
        assert p.threshold_interval == (0.7, 0.3) and p.issue_storage_limit == 2 and p.name == "mine"
        assert len(caplog.messages) == 2 and "potential data leak" in caplog.messages[0]
        assert "fitted  and metrics" in caplog.messages[1]


# ---------------------------------------------------------------- snapshot scans on a database file

def db_rows(sql, *args):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute(sql, args).fetchall()


def test_snapshot_metric_scans_recorded():
    dataset, model = bias_dataset(seed=2, gap=12.0), Model(RandomForestClassifier(n_estimators=20, random_state=0))
    manager = SnapshotManager(types.SimpleNamespace(id="metric-project"))
    snapshot = manager.create(name="metrics", dataset=dataset, model=model, bias_params=PARAMS)
    segments, issues, aggregates = snapshot.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}, ignore_lower_threshold=False)
    assert list(segments["name"]) == ["all"] and list(issues["name"]) == ["accuracy_below_threshold"]
    segments, issues, aggregates = snapshot.scan_bias_metrics({"demographic_parity": (0.0, 0.01)},
                                                              metric_filter=["demographic_parity"])
    assert list(issues["name"]) == ["demographic_parity_above_threshold"]
    assert list(aggregates["name"]) == ["demographic_parity_above_threshold"]
    scans = db_rows("select s.id, s.status, t.name from scan s join scantype t on s.scantype_id = t.id "
                    "where s.snapshot_id = ? order by s.name", snapshot.id)
    assert [row[1:] for row in scans] == [("COMPLETED", "ACCURACY METRICS"), ("COMPLETED", "BIAS METRICS")]
    accuracy_scan, bias_scan = (row[0] for row in scans)
    stored = dict(db_rows("select name, value from metric where scan_id = ?", accuracy_scan))
    assert set(stored) == {"accuracy", "true_pos_rate", "true_neg_rate"}
    pred = model.predict(dataset.features_validation)
    assert stored["accuracy"] == pytest.approx(round(accuracy_score(dataset.target_validation, pred), 2))
    assert db_rows("select issue, metric from issue where scan_id = ?", bias_scan) == [
        ("demographic_parity_above_threshold", "demographic_parity")]
