"""A scan that raises once its row is stored leaves the row failed: status FAILED with its end
time, none of its findings, metrics or configuration, and the caller gets the scan's own error.
Every kind of scan goes through the same frame, so each one is made to fail after its start; the
rows are read back from the database file with sqlite3."""
import os
import sqlite3
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import ruko.pipelines
from ruko import drift_measures as dm
from ruko.biasparams import BiasParams
from ruko.datasets.pandas import BiasPandasDataset
from ruko.db.events import Events, register_handler
from ruko.db.models import Scan, ScanStatus
from ruko.model import Model
from ruko.snapshots import SnapshotManager

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
FINDING_TABLES = ("segment", "issue", "issueaggregate", "metric", "scanconfig")


def bias_dataset(seed, age=None):
    """400 rows (200 training, 100 validation, 100 test) of a numeric age and income, a protected
    gender and a target that leans on both; `age` replaces the age column."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 70, 400).astype(float), "income": rng.normal(50, 10, 400)})
    if age is not None:
        x["age"] = age
    gender = pd.Series(rng.integers(0, 2, 400), name="gender")
    y = pd.Series((x.income + 3 * gender + rng.normal(0, 6, 400) > 52).astype(int), name="y")
    parts = {}
    for prefix, obj in [("x", x), ("y", y), ("protected", gender)]:
        for split, piece in zip(("train", "valid", "test"), (obj.iloc[:200], obj.iloc[200:300], obj.iloc[300:])):
            parts[f"{prefix}_{split}"] = piece
    return BiasPandasDataset(**parts, target_name="y", protected_name="gender",
                             col=dict(features_col=["age", "income"], cont_col=["age", "income"], cat_col=[]))


def snapshot(name, model=None, age=None):
    """A snapshot of two bias datasets, both with `age` as their age column when it is given."""
    base = bias_dataset(0, age=age)
    if model is None:
        clean = bias_dataset(0)
        model = Model(model_fitted=LogisticRegression(max_iter=1000).fit(clean.features_training, clean.target_training))
    return SnapshotManager(types.SimpleNamespace(id="failed-scans")).create(
        name=name, dataset=base, comparison_dataset=bias_dataset(1, age=age), model=model, bias_params=PARAMS)


def stored_scans(snapshot_id):
    """(status, start time, end time, number of finding rows of each table) of the snapshot's scans."""
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        scans = connection.execute("select id, status, start_time, end_time from scan where snapshot_id = ? "
                                   "order by created", (snapshot_id,)).fetchall()
        return [(status, start, end, [connection.execute(f"select count(*) from {table} where scan_id = ?",
                                                         (scan_id,)).fetchone()[0] for table in FINDING_TABLES])
                for scan_id, status, start, end in scans]


def assert_failed_once(snapshot_id, kind=None):
    [(status, start, end, findings)] = stored_scans(snapshot_id)
    assert status == "FAILED" and end is not None and end >= start
    assert findings == [0] * len(FINDING_TABLES)
    if kind is not None:
        with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
            assert connection.execute("select t.name from scan s join scantype t on s.scantype_id = t.id "
                                      "where s.snapshot_id = ?", (snapshot_id,)).fetchall() == [(kind,)]


class Planted(Exception):
    """The error a pipeline is made to raise."""


# Each scan operation, the pipeline whose run is made to raise, and the stored kind of the scan.
SCANS = [
    ("scan_drift_metrics", {}, "IdentifyFeatureDriftPipeline", "DRIFT METRICS"),
    ("scan_drift_metrics_rca", {}, "IdentifyFeatureDriftIssuesRCA", "DRIFT METRICS RCA"),
    ("scan_target_drift_metrics", {"thresholds": {}}, "IdentifyTargetDriftPipeline", "DRIFT METRICS"),
    ("scan_target_drift_metrics_rca", {}, "IdentifyTargetDriftIssuesRCA", "DRIFT METRICS RCA"),
    ("scan_concept_drift_metrics", {"thresholds": {}}, "IdentifyConceptDriftPipeline", "CONCEPT DRIFT METRICS"),
    ("scan_concept_drift_metrics_rca", {}, "IdentifyConceptDriftIssuesRCA", "CONCEPT DRIFT METRICS RCA"),
    ("scan_accuracy_metrics", {"thresholds": {}}, "AccuracyMetricsScanPipeline", "ACCURACY METRICS"),
    ("scan_accuracy_metrics_rca", {}, "IdentifyAccuracyMetricIssuesRCA", "ACCURACY METRICS RCA"),
    ("scan_bias_metrics", {"thresholds": {}}, "BiasMetricsScanPipeline", "BIAS METRICS"),
    ("scan_bias_metrics_rca", {}, "IdentifyBiasMetricIssuesRCA", "BIAS METRICS RCA"),
    ("scan_bias_sources", {"nr_groups": 3}, "DataPipeline", "BIAS SOURCES"),
    ("scan_bias_sources", {"auto": True}, "DebiasPipeline", "BIAS SOURCES"),
    ("scan_leakage", {}, "DebiasPipeline", "LEAKAGE SOURCES"),
    ("scan_target_leakage", {}, "IdentifyTargetLeakagePipeline", "LEAKAGE SOURCES"),
    ("scan_demographic_leakage", {}, "IdentifyDemographicLeakagePipeline", "LEAKAGE SOURCES"),
    ("scan_data_issues", {}, "IdentifyDataIssuesPipeline", "DATA ISSUES"),
    ("scan_expectations", {"json_suite": [{"expect_column_values_to_not_be_null": {"column": "age"}}]}, "GEPipeline",
     "DATA ISSUES"),
]


@pytest.mark.parametrize("operation, kwargs, pipeline, kind", SCANS,
                         ids=[f"{o}-{p}" for o, _, p, _ in SCANS])
def test_every_kind_of_scan_whose_pipeline_raises_is_stored_failed(monkeypatch, operation, kwargs, pipeline, kind):
    planted = Planted("the pipeline broke")

    def broken(self):
        raise planted

    monkeypatch.setattr(getattr(ruko.pipelines, pipeline), "run", broken)
    snap = snapshot(f"{operation} {kwargs}")
    with pytest.raises(Planted) as raised:
        getattr(snap, operation)(**kwargs)
    assert raised.value is planted  # the scan's own error, unchanged
    assert_failed_once(snap.id, kind)


def test_data_changes_whose_expectations_raise_is_stored_failed(monkeypatch):
    def broken(self):
        raise Planted("the checks broke")

    monkeypatch.setattr(ruko.pipelines.GEPipeline, "run", broken)
    reference, snap = snapshot("reference"), snapshot("changed")
    with pytest.raises(Planted, match="the checks broke"):
        snap.scan_data_changes(reference)
    assert_failed_once(snap.id, "DATA ISSUES")
    assert stored_scans(reference.id) == []


def raising_measure():
    @dm.drift_measure
    def breaks_on_use(expected_dist, new_dist):
        raise ZeroDivisionError("the measure divided by zero")

    return breaks_on_use


# Failures met on the way, each after the scan's start: the snapshot's model or age column, the
# call, and the error's class and message.
MIDWAY = {
    "infinite value": ({"age": np.r_[np.inf, np.arange(399.0)]}, lambda s: s.scan_drift_metrics(),
                       ValueError, "^Cannot bin age: the column holds infinite values"),
    "column without values": ({"age": np.full(400, np.nan)}, lambda s: s.scan_drift_metrics(), ValueError,
                              "^Cannot bin age: the column has no spread or no values over both datasets"),
    "unknown measure name": ({}, lambda s: s.scan_drift_metrics(drift_measures=["unknown"]),
                             ValueError, "^No appplicable drift measures available."),
    "registered measure raises": ({}, lambda s: s.scan_drift_metrics(drift_measures=[raising_measure().__name__]),
                                  ZeroDivisionError, "^the measure divided by zero$"),
    "registered measure raises in a root-cause scan": (
        {}, lambda s: s.scan_drift_metrics_rca(drift_measures=[raising_measure().__name__]),
        ZeroDivisionError, "^the measure divided by zero$"),
    "scikit-learn refuses the model": (
        {"model": Model(LogisticRegression(C=-1.0))}, lambda s: s.scan_accuracy_metrics({}),
        ValueError, "'C' parameter of LogisticRegression must be a float in the range"),
    "unknown correlation measure": ({}, lambda s: s.scan_bias_sources(continuous_continuous_measure="nothing"),
                                    ValueError, '^Unable to find continuous/continuous correlation  measure "nothing"$'),
}


@pytest.mark.parametrize("case", MIDWAY)
def test_a_scan_failing_midway_is_stored_failed_with_its_end_time(restore_registries, case):
    made, call, error, message = MIDWAY[case]
    snap = snapshot(case, **made)
    with pytest.raises(error, match=message):
        call(snap)
    assert_failed_once(snap.id)
    assert [scan.status for scan in snap.get_all_scans()] == [ScanStatus.FAILED]


def test_a_handler_raising_at_the_start_leaves_the_scan_failed():
    def refuse(row):
        if isinstance(row, Scan) and row.status is ScanStatus.STARTED:
            raise RuntimeError("the dashboard refused the started scan")

    register_handler(Events.DB_RECORD_CREATED, refuse)  # held weakly: this frame keeps it alive
    snap = snapshot("refused start")
    with pytest.raises(RuntimeError, match="^the dashboard refused the started scan$"):
        snap.scan_drift_metrics()
    assert_failed_once(snap.id, "DRIFT METRICS")


def test_a_finish_handler_raising_before_its_commit_stores_no_finding(monkeypatch):
    """The finish handler meets a metric value it cannot store: none of the scan's rows are kept."""
    from ruko.pipelines import BiasMetricsScanPipeline

    run = BiasMetricsScanPipeline.run

    def run_then_spoil(self):
        run(self)
        self.store.computed_metrics = {self.name: [{"accuracy": "not a number"}]}

    monkeypatch.setattr(BiasMetricsScanPipeline, "run", run_then_spoil)
    snap = snapshot("spoiled")
    with pytest.raises(ValueError, match="^Metric accuracy has unknown value: 'not a number'"):
        snap.scan_bias_metrics({})
    assert_failed_once(snap.id, "BIAS METRICS")
