"""The database handlers and the charting module, read back from the SQLite file with sqlite3:
scan rows and their findings, snapshots with their data and model rows, projects, datasets,
summaries and profiles, permissions, and the rollback after a failed commit."""
import dataclasses
import datetime
import json
import logging
import math
import os
import sqlite3
import threading
import types

import numpy as np
import pandas as pd
import pytest

import ruko
from ruko import charting
from ruko.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from ruko.db import handlers as h
from ruko.db.events import Events, handle_event, register_handler
from ruko.db.models import (ChartSubmission, Contributor, Data, DataConfig, Project, Scan, ScanStatus, ScanType,
                            User, get_session)
from ruko.db.models.scan import ScanType_
from ruko.model import Model
from ruko.pipeline import Pipeline, Step
from ruko.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from ruko.snapshot_stage import SnapshotStage
from ruko.snapshots import Snapshot


def db_rows(sql, *args):
    path = os.environ["RUKO_DSN"].removeprefix("sqlite:///")
    with sqlite3.connect(path) as connection:
        return connection.execute(sql, args).fetchall()


@pytest.fixture
def announced():
    rows = []

    def record(row):
        rows.append(row)

    register_handler(Events.DB_RECORD_CREATED, record)
    yield rows
    del record


def dataset(name="", values=(1, 2, 3, 4), target=(0, 1, 0, 1)):
    x = pd.DataFrame({"city": ["a", "b", "a", "c"][: len(values)], "n": list(values)})
    return SimplePandasDataset(x_train=x, y_train=pd.Series(list(target), name="y"), feature_names=["city", "n"],
                               categorical_features=["city"], continuous_features=["n"], target_name="y", name=name)


def project(name="P", id=None):
    return types.SimpleNamespace(id=id, name=name, _selection_criteria=None, run_validated=False)


class Reporter(Step):
    """Reports two nested segments, an issue in the inner one and an aggregate."""

    def execute(self, log, pipeline, **kwargs):
        outer = SegmentBuilder().add_name("all").add_business_rule("").add_raw_business_rule("").build()
        inner = (SegmentBuilder().add_name("n <= 2").add_business_rule("`n` <= 2").add_raw_business_rule("`n` <= 2")
                 .add_parent_business_rule("").add_tag({"psi"}).build())
        pipeline.add_segment(outer)
        pipeline.add_segment(inner)
        pipeline.add_issue(IssueBuilder().add_issue_name("drift").add_feature_name("n").add_segment("n <= 2")
                           .add_threshold((0.0, 0.2)).add_value(0).build())
        pipeline.add_aggregate_issue(IssueAggregate(name="drift", features={"n"}, segments={"n <= 2"},
                                                    total_issues_tested=3, issues_found=1, threshold=(0.0, 0.2)))
        pipeline.store.metrics = {"accuracy": 0.81}
        pipeline.store.protected_metrics = {pipeline.name: [{"tpr": ("privileged", 0.7, "unprivileged", 0.5)}]}


class TestLookups:
    def test_get_or_create_and_get_record(self):
        session = get_session()
        new = h.get_or_create(session, ScanType, name="lookup kind")
        assert new.id is None and new not in session
        assert h.get_or_create(session, ScanType, name="lookup kind") is not new
        assert h.get_record(session, ScanType, name="lookup kind") is None
        # Duplicates left by an older version: every look-up settles on the row with the lowest key.
        session.add_all([ScanType(id=902, name="twice"), ScanType(id=901, name="twice")])
        session.commit()
        for lookup in (h.get_or_create, h.get_record):
            assert lookup(session, ScanType, name="twice").id == 901
        session.add_all([User(id=802, username="twin"), User(id=801, username="twin")])
        session.commit()
        assert User.lookup("twin").id == 801

    def test_registration_table(self):
        ruko.register_db_handlers()
        from ruko.db.events import EVENT_HANDLERS
        assert set(EVENT_HANDLERS[Events.SNAPSHOT_CREATED]) >= {h.store_created_snapshot, h.record_distributions,
                                                                 h.record_dataprofile}
        assert sum(f is h.push_content_to_dashboard for e in Events for f in EVENT_HANDLERS.get(e, ())) == 3
        assert h.__all__ == ["register_db_handlers"]


class TestFindingRows:
    def test_issue_rows(self):
        segments = [types.SimpleNamespace(name="all"), types.SimpleNamespace(name="age"),
                    types.SimpleNamespace(name="all")]
        issue = IssueBuilder().add_issue_name("test").add_feature_name("feature1").add_segment("age") \
            .add_threshold((0.0, 1.0)).add_value(12).build()
        row = h.create_issue_record(segments, issue)
        assert (row.issue, row.feature, row.value, row.record, row.metric, row.measure) == ("test", "feature1", "12", "",
                                                                                            "", "")
        assert row.segment is segments[1] and (row.lower_threshold, row.upper_threshold) == (0.0, 1.0)
        zero = IssueBuilder().add_issue_name("t").add_feature_name("").add_segment("all").add_threshold((0, 1)) \
            .add_value(0).build()
        row = h.create_issue_record(segments, zero)
        assert (row.value, row.feature) == ("0", "") and row.segment is segments[0]
        assert h.create_issue_record([], zero).segment is None

    def test_segment_and_aggregate_rows(self):
        segment = SegmentBuilder().add_name("s").add_business_rule("r").add_tag({"psi"}).build()
        row = h.create_segment_record(segment)
        assert row.metric_tag == ":psi:" and (row.name, row.business_rule) == ("s", "r")
        assert h.create_segment_record(SegmentBuilder().add_name("s").add_business_rule("").build()).metric_tag == "::"
        aggregate = IssueAggregate(name="a", features={"age", "education"}, segments={"all"}, threshold=(0.0, 1.0))
        row = h.create_issueaggregate_record(aggregate)
        assert (row.feature_count, row.segment_count, sorted(row.params)) == (2, 1, ["age", "education"])

    @pytest.mark.parametrize("entry, value, privileged, unprivileged", [
        ({"accuracy": 0.8, "other": 1.0}, 0.8, None, None),
        ({"eo": ("privileged", 0.7, "unprivileged", 0.6)}, None, 0.7, 0.6),
    ])
    def test_metric_rows(self, entry, value, privileged, unprivileged):
        row = h.create_metric_record(entry)
        assert (row.name, row.value, row.privileged, row.unprivileged) == (next(iter(entry)), value, privileged,
                                                                          unprivileged)
        assert math.isnan(h.create_metric_record({"x": float("nan")}).value)

    @pytest.mark.parametrize("entry, message", [
        ({}, "Empty Metric: {}"),
        ({"acc": 1}, "Metric acc has unknown value: 1 (expected float or tuple)"),
        ({"x": (0.7, 0.6)}, "Metric x has unknown value: (0.7, 0.6) (expected float or tuple)"),
        ({"t": "a"}, "Metric t has unknown value: 'a' (expected float or tuple)"),
    ])
    def test_metric_row_errors(self, entry, message):
        with pytest.raises(ValueError) as error:
            h.create_metric_record(entry)
        assert str(error.value) == message


class TestScanLifecycle:
    def test_numbering_kinds_findings_and_configuration(self, announced):
        snapshot = types.SimpleNamespace(id="scan-snapshot")
        holder = {}
        h.scan_started(snapshot, holder, ScanType_.DRIFT_METRICS)
        started = holder["scan"]
        assert started.name == "Scan 1" and started.status is ScanStatus.STARTED and announced == [started]
        h.scan_started(snapshot, {}, ScanType_.DRIFT_METRICS)  # never finished, still counted
        holder = {}
        h.scan_started(snapshot, holder, ScanType_.DRIFT_METRICS)
        assert holder["scan"].name == "Scan 3"
        assert db_rows("select count(*) from scantype where name = 'DRIFT METRICS'") == [(1,)]

        first, second = Pipeline(steps=[Reporter()]), Pipeline(steps=[Reporter()])
        first.run()
        second.run()
        idle = Pipeline(steps=[Reporter()])
        h.scan_finished(snapshot, holder["scan"], [first, second, idle])
        row = holder["scan"]
        assert row.status is ScanStatus.FAILED and row.end_time is not None and announced[-1] is row
        stored = db_rows("select name, business_rule, parent_id, metric_tag, id from segment where scan_id = ?", row.id)
        assert len(stored) == 4  # two per complete pipeline: segments are not merged across pipelines
        ids = {r[4]: r for r in stored}
        for name, rule, parent, tag, _ in stored:
            if name == "n <= 2":
                assert tag == ":psi:" and ids[parent][0] == "all"
        issue_segments = db_rows("select segment_id from issue where scan_id = ?", row.id)
        assert len(issue_segments) == 2 and issue_segments[0] == issue_segments[1]  # the first row named "n <= 2"
        metrics = db_rows("select name, value, privileged, unprivileged from metric where scan_id = ? order by name",
                          row.id)
        assert metrics == [("accuracy", 0.81, None, None), ("accuracy", 0.81, None, None), ("tpr", None, 0.7, 0.5),
                           ("tpr", None, 0.7, 0.5)]
        assert db_rows("select issues_found_count, feature_count from issueaggregate where scan_id = ?", row.id) == \
            [(1.0, 1.0), (1.0, 1.0)]
        assert db_rows("select config from scanconfig where scan_id = ?", row.id) == [("null",)]

    def test_metric_maps_of_other_pipelines_give_no_rows(self):
        pipeline = Pipeline(steps=[Reporter()])
        pipeline.store.computed_metrics = {"someone else": [{"a": 1.0}]}
        assert h.get_metric_from_pipeline(pipeline, "computed") == [] and h.get_metric_from_pipeline(None, "diff") == []


# ---------------------------------------------------------------- finding values in Float columns
def ns_since_epoch(utc):
    """Nanoseconds from 1970-01-01 to the zone-less UTC date-time `utc`, by the standard library."""
    return (utc - datetime.datetime(1970, 1, 1)) // datetime.timedelta(microseconds=1) * 1000


def as_sqlite_stores(number):
    """`number` as sqlite3 reads it back from a REAL column (a NaN is stored as NULL)."""
    with sqlite3.connect(":memory:") as connection:
        connection.execute("create table t (x real)")
        connection.execute("insert into t values (?)", (number,))
        return connection.execute("select x from t").fetchone()[0]


NAN = float("nan")
FLOAT_CELLS = [
    (pd.Timestamp("2021-03-04 05:06:07.000000123"), ns_since_epoch(datetime.datetime(2021, 3, 4, 5, 6, 7)) + 123),
    (pd.Timestamp("2021-03-04 01:00", tz="Europe/Berlin"), ns_since_epoch(datetime.datetime(2021, 3, 4))),
    (datetime.datetime(1969, 12, 31, 23, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-2))), 3600 * 10**9),
    (np.datetime64("2300-01-01T00:00:00", "s"), ns_since_epoch(datetime.datetime(2300, 1, 1))),
    (datetime.date(2020, 2, 29), ns_since_epoch(datetime.datetime(2020, 2, 29))),
    (pd.Timedelta("1 day 2 hours"), 26 * 3600 * 10**9),
    (datetime.timedelta(milliseconds=-5), -5 * 10**6),
    (np.timedelta64(90, "s"), 90 * 10**9),
    (np.float32(0.5), 0.5), (np.int64(7), 7.0), (np.bool_(True), 1.0), (2.5, 2.5),
    (pd.NaT, NAN), (pd.NA, NAN), (np.datetime64("NaT"), NAN), (np.timedelta64("NaT"), NAN), ("a text bound", NAN),
]


class Carrier(Step):
    """Reports one segment (numpy counts), one issue, one aggregate and metrics whose every Float
    column the finding fills holds `value`."""

    value = None

    def execute(self, log, pipeline, **kwargs):
        value = self.value
        pipeline.add_segment(SegmentBuilder().add_name("odd").add_business_rule("`n` > 1")
                             .add_mask(np.array([1, 0, 1])).build())
        # pd.NA has no order, so it bounds no issue's interval.
        bounds = (0.0, 1.0) if value is pd.NA else (value, value)
        pipeline.add_issue(IssueBuilder().add_issue_name("odd").add_feature_name("n").add_segment("odd")
                           .add_metric(len, value).add_measure(len, value).add_threshold(bounds).build())
        pipeline.add_aggregate_issue(IssueAggregate(name="odd", total_issues_tested=value, issues_found=value,
                                                    threshold=(value, value)))
        pipeline.store.metrics = {"plain": value}
        pipeline.store.protected_metrics = {pipeline.name: [{"grouped": ("privileged", value, "unprivileged", value)}]}


@pytest.mark.parametrize("value, number", FLOAT_CELLS, ids=lambda v: repr(v)[:48])
def test_finding_values_are_recorded_as_numbers(value, number):
    holder = {}
    h.scan_started(types.SimpleNamespace(id="float-cells"), holder, ScanType_.DATA_ISSUES)
    step = Carrier()
    step.value = value
    pipeline = Pipeline(steps=[step])
    pipeline.run()
    h.scan_finished(None, holder["scan"], [pipeline])
    scan = holder["scan"].id
    assert db_rows("select status from scan where id = ?", scan) == [("COMPLETED",)]
    stored = as_sqlite_stores(float(number))
    assert db_rows("select volume, volume_percent_total from segment where scan_id = ?", scan) == [(2.0, 2 / 3)]
    bound = (0.0, 1.0) if value is pd.NA else (stored, stored)
    assert db_rows("select metric_value, measure_value, lower_threshold, upper_threshold from issue "
                   "where scan_id = ?", scan) == [(stored, stored, *bound)]
    assert db_rows("select issues_tested_count, issues_found_count, lower_threshold, upper_threshold "
                   "from issueaggregate where scan_id = ?", scan) == [(stored,) * 4]
    assert db_rows("select name, value, privileged, unprivileged from metric where scan_id = ? order by name",
                   scan) == [("grouped", None, stored, stored), ("plain", stored, None, None)]
    # The scan's own tables keep the values as found.
    [issue] = pipeline.get_issues_output()
    assert issue.metric_value is value and pipeline.get_aggregate_issues()[0].threshold[0] is value


def test_a_data_issue_scan_of_a_date_column_is_recorded():
    days = pd.date_range("2020-01-01", periods=60, freq="D")
    frame = pd.DataFrame({"when": days, "x": np.arange(60.0), "y": [0, 1] * 30})
    later = frame.assign(when=days + pd.Timedelta(days=100))
    build = ruko.SimpleDatasetBuilder.dataset
    base, comparison = (build(f, label="y", cont_col=["when", "x"], name=name)
                        for f, name in ((frame, "dated base"), (later, "dated later")))
    snapshot = ruko.projects.Project("dated").snapshots.create(name="dated", dataset=base,
                                                                comparison_dataset=comparison, model=None)
    _, issues, _ = snapshot.scan_data_issues()
    [(low, high)] = issues[(issues.name == "feature_value_above_maximum") & (issues.feature == "when")].threshold
    assert days.min() <= low < high <= days.max()  # the returned table keeps the dates
    assert db_rows("select status from scan where snapshot_id = ?", snapshot.id) == [("COMPLETED",)]
    assert db_rows("select lower_threshold, upper_threshold from issue where feature = 'when' and "
                   "issue = 'feature_value_above_maximum' and scan_id in (select id from scan where snapshot_id = ?)",
                   snapshot.id) == [(float(ns_since_epoch(low.to_pydatetime())),
                                     float(ns_since_epoch(high.to_pydatetime())))]



def utc_wall_clock(stamp):
    """A date-time as the zone-less UTC wall clock that `ns_since_epoch` reads."""
    stamp = stamp.to_pydatetime()
    return stamp if stamp.tzinfo is None else stamp.astimezone(datetime.timezone.utc).replace(tzinfo=None)


STAMPS = pd.Series(pd.Timestamp("2021-06-01 12:00:00") + pd.to_timedelta(np.arange(40) * 7919, unit="s"))
PROFILED_TIMES = [
    ("naive", STAMPS, lambda v: ns_since_epoch(utc_wall_clock(v))),
    ("UTC", STAMPS.dt.tz_localize("UTC"), lambda v: ns_since_epoch(utc_wall_clock(v))),
    ("Warsaw", STAMPS.dt.tz_localize("Europe/Warsaw"), lambda v: ns_since_epoch(utc_wall_clock(v))),
    ("duration", STAMPS - STAMPS[20], lambda v: v.to_pytimedelta() // datetime.timedelta(microseconds=1) * 1000),
]


@pytest.mark.parametrize("name, column, nanoseconds", PROFILED_TIMES, ids=[case[0] for case in PROFILED_TIMES])
def test_profile_rows_store_date_times_and_durations_as_nanoseconds(name, column, nanoseconds):
    """A continuous date-time or duration column (NaT in three rows) is profiled into the Float
    columns as nanoseconds since 1970-01-01 (UTC) or as nanoseconds, with NaT counted as missing."""
    column = column.copy()
    column[[3, 17, 31]] = pd.NaT
    rows = len(column)
    x = pd.DataFrame({"t": column, "n": np.arange(rows) * 1.5})
    data = SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1] * (rows // 2), name="y"), feature_names=["t", "n"],
                               categorical_features=[], continuous_features=["t", "n"], target_name="y",
                               name="profiled " + name)
    snapshot = ruko.projects.Project("profiled").snapshots.create(
        name="profiled " + name, dataset=data, comparison_dataset=data, model=None, generate_data_profiles=True)
    stored = db_rows("select feature, type, minimum_value, maximum_value, num_missing_values, percentage_missing_values "
                     "from datafeatureprofile where hash = ? and feature in ('t', 'n') order by feature",
                     data.overall_checksum)
    present = column.dropna()
    assert stored == [("n", 2, 0.0, (rows - 1) * 1.5, 0, 0.0),
                      ("t", 2, float(nanoseconds(present.min())), float(nanoseconds(present.max())), 3, 3 / rows)]
    if name != "duration":  # the expectation suite cannot carry a duration bound
        # The data-change scan derives its expectations from the same profile.
        segments, issues, aggregates = snapshot.scan_data_changes(snapshot)
        assert len(aggregates) > 0


class TestSnapshots:
    def test_rows_are_shared_and_features_joined(self, announced):
        data, model = dataset("base"), Model(object(), model_label="shared-model")
        proj = project(id="proj-snap")
        a = Snapshot(None, "a", data, model, proj, None, significant_features=["a", "b", "c"])
        b = Snapshot(None, "b", data, model, proj, dataset("", values=(1, 2, 3, 9)))
        assert a.id and b.id and announced[0].id == a.id
        rows = db_rows("select name, data_id, comparison_data_id, model_id, significant_features, stage, project_id "
                       "from snapshot where project_id = 'proj-snap' order by name")
        assert rows[0][1] == rows[1][1] and rows[0][3] == rows[1][3] and rows[0][2] is None
        assert (rows[0][4], rows[1][4], rows[0][5], rows[0][6]) == ("a,b,c", "", "PRE_PRODUCTION", "proj-snap")
        assert db_rows("select name from data where id = ?", rows[1][2]) == [(b.comparison_dataset.id,)]
        assert db_rows("select architecture, label from model where id = ?", rows[0][3]) == [("UserModel",
                                                                                             "shared-model")]
        assert db_rows("select count(*) from chartsubmission where hash = ?", data.overall_checksum) == [(1,)]

    def test_same_dataset_as_base_and_comparison_makes_one_data_row(self):
        data = dataset("twin", values=(5, 6, 7, 8))
        Snapshot(None, "twin", data, None, project(id="p"), data)
        assert db_rows("select count(*) from data where name = 'twin'") == [(1,)]
        Snapshot(None, "twin again", data, None, project(id="p"), data)  # a later lookup still finds one row

    def test_snapshot_without_dataset_fails_unstored(self):
        with pytest.raises(AttributeError):
            Snapshot(None, "empty", None, None, project(id="p"), None)
        assert db_rows("select count(*) from snapshot where name = 'empty'") == [(0,)]

    def test_profiles_only_on_request(self):
        data = dataset("profiled", values=(11, 12, 13, 14))
        Snapshot(None, "np", data, None, project(id="p"), None)
        assert db_rows("select count(*) from datafeatureprofile where hash = ?", data.overall_checksum) == [(0,)]
        Snapshot(None, "p", data, None, project(id="p"), None, generate_data_profiles=True)
        stored = db_rows("select feature, type from datafeatureprofile where hash = ? order by feature",
                         data.overall_checksum)
        assert ("city", 1) in stored and ("n", 2) in stored


class TestCharting:
    def test_summary_stored_once_and_announced_again(self):
        announced = []

        def summary(row):
            announced.append(row)

        register_handler(Events.SUMMARY_CREATED, summary)
        data = dataset("chart", values=(21, 22, 23, 24))
        first = charting.generate_summary_histograms(data)
        again = charting.generate_summary_histograms(data)
        assert list(first) == ["city", "n", "y"] and again == first
        assert first["city"] == [list(k) for k in [data.histogram("city")]][0]
        assert len(announced) == 2 and announced[0].id == announced[1].id

    @staticmethod
    def mixed_parts(rows=300, seed=5):
        rng = np.random.default_rng(seed)
        x = pd.DataFrame({
            "f": np.where(rng.random(rows) < 0.1, np.nan, rng.normal(0, 10, rows)),
            "i": rng.integers(0, 30, rows),
            "b": rng.random(rows) < 0.5,
            "t": rng.choice(np.array(["u", "v", None], dtype=object), rows),
            "c": pd.Categorical(rng.choice(["p", "q"], rows)),
        })
        return x, pd.Series(rng.integers(0, 2, rows), name="y"), pd.Series(rng.choice(["m", "w"], rows), name="g")

    @pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")  # pandas' convert_dtypes
    @pytest.mark.parametrize("kind", ["simple", "bias", "own to_dataframe", "own histogram"])
    def test_summary_is_every_column_histogram(self, kind):
        x, y, g = self.mixed_parts(seed=len(kind))
        col = dict(features_col=list(x.columns), cat_col=["b", "t", "c"], cont_col=["f", "i"])
        if kind == "simple":
            data = SimplePandasDataset(x_train=x, y_train=y, feature_names=col["features_col"],
                                       categorical_features=col["cat_col"], continuous_features=col["cont_col"],
                                       target_name="y", name=kind)
        else:
            class Own(BiasPandasDataset):
                if kind == "own to_dataframe":
                    def to_dataframe(self):
                        return super().to_dataframe().assign(f=lambda t: t["f"] * 2)
                if kind == "own histogram":
                    def histogram(self, feature_name, bins=15):
                        return [[feature_name], [1]]
            data = Own(x_train=x, y_train=y, protected_train=g, col=col, target_name="y", protected_name="g",
                       name=kind)
        summary = charting.generate_summary_histograms(data)
        names = list(x.columns) + ["y"]
        assert list(summary) == names
        assert summary == {name: data.histogram(name) for name in names}
        assert len(db_rows("select summary from chartsubmission where hash = ?", data.overall_checksum)) == 1
        if kind == "own to_dataframe":  # the doubled values are the ones binned
            assert summary["f"][0] != BiasPandasDataset(x_train=x, y_train=y, protected_train=g, col=col).histogram("f")[0]

    @staticmethod
    def cut_reference(values, bins=15):
        """The summary histogram of a numeric column by pandas' cut, column by column: whole numbers
        (at most 100 distinct) one bin per value labelled by the rounded midpoint, else `bins`
        bins labelled by the left edge; infinities and missing values take no part."""
        finite = pd.Series(values, dtype="float64")
        finite = finite[np.isfinite(finite)]
        distinct = finite.unique()
        encoded = len(distinct) <= 100 and bool(((finite.abs() <= 9e18) & (finite == np.trunc(finite))).all())
        cut, edges = pd.cut(pd.Series([finite.min(), finite.max()]), len(distinct) if encoded else bins,
                            include_lowest=True, retbins=True)
        counts = [int(c) for c in pd.cut(finite, edges, include_lowest=True).value_counts(sort=False)]
        labels = [ruko.datasets.utils.str_index(i, encoded) for i in cut.cat.categories]
        return [labels, counts] if sum(counts) else [[], []]

    @staticmethod
    def numbers_dataset(x, name):
        names = list(x.columns)
        return SimplePandasDataset(x_train=x, y_train=pd.Series(np.zeros(len(x), dtype=int), name="y"),
                                   feature_names=names, categorical_features=[], continuous_features=names,
                                   target_name="y", name=name)

    @pytest.mark.filterwarnings("ignore::RuntimeWarning")
    def test_numeric_summary_is_pandas_cut_to_the_bit(self):
        rng = np.random.default_rng(40)
        columns = {}
        for k in range(600):
            n = int(rng.integers(1, 40))
            scale = 10.0 ** rng.uniform(-12, 12)
            columns[f"c{k}"] = [
                lambda: rng.normal(rng.uniform(-1e3, 1e3), scale, n),
                lambda: rng.integers(-50, 50, n) * 10.0 ** int(rng.integers(0, 10)),
                lambda: rng.uniform(-1, 1, n) * 10.0 ** rng.uniform(-300, 300),
                lambda: np.full(n, rng.normal() * scale),
                lambda: rng.normal(0, 1, n).round(int(rng.integers(0, 5))),
                lambda: rng.choice([0.1, 0.25, 1e-7, 3.0, -2.5, 1e15, np.nan, np.inf], n),
            ][k % 6]()
        x = pd.DataFrame({name: pd.Series(v) for name, v in columns.items()})
        summary = charting.generate_summary_histograms(self.numbers_dataset(x, "bits"))
        assert {name: summary[name] for name in columns} == {name: self.cut_reference(x[name]) for name in columns}

    @pytest.mark.parametrize("values", [
        [1e308, -1e308, 0.0, 5.0],
        [-1.79e308, 1.79e308, 1.0, 2.5],
        [1.7e308, 1.79e308, 1e308, 0.5],
        [1.79e308, 1.79e308, 1.79e308, 1.79e308],
        [-1.7976931348623157e308, -1.7976931348623157e308, np.nan, -np.inf],
    ])
    def test_values_near_the_largest_double_are_binned(self, values):
        summary = charting.generate_summary_histograms(self.numbers_dataset(pd.DataFrame({"v": values}), "huge"))
        labels, counts = summary["v"]
        finite = [v for v in values if np.isfinite(v)]
        assert len(labels) == len(counts) == 15 and sum(counts) == len(finite)
        edges = [float(t) for t in labels]
        assert all(np.isfinite(edges)) and edges == sorted(edges) and len(set(edges)) == 15

    @pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
    def test_wide_summary_and_profile_are_the_per_column_ones(self):
        # 5,000 rows x 900 columns: the numbers are read in more than one block.
        rng = np.random.default_rng(8)
        rows, kinds = 5_000, 9
        makers = [
            lambda: np.where(rng.random(rows) < 0.1, np.nan, rng.normal(0, 10, rows)),
            lambda: rng.integers(0, 30, rows),
            lambda: rng.random(rows) < 0.5,
            lambda: rng.choice(np.array(["u", "v", None], dtype=object), rows),
            lambda: pd.Categorical(rng.choice(["p", "q"], rows)),
            lambda: np.full(rows, 7.25),
            lambda: np.where(rng.random(rows) < 0.05, np.inf, rng.normal(0, 1, rows)),
            lambda: rng.integers(0, 10**12, rows),
            lambda: rng.integers(-3, 3, rows).astype(np.int8),
        ]
        x = pd.DataFrame({f"k{k}": makers[k % kinds]() for k in range(900)})
        categorical = [n for n in x.columns if x[n].dtype == object or isinstance(x[n].dtype, pd.CategoricalDtype)]
        data = SimplePandasDataset(x_train=x, y_train=pd.Series(rng.integers(0, 2, rows), name="y"),
                                   feature_names=list(x.columns), categorical_features=categorical,
                                   continuous_features=[n for n in x.columns if n not in categorical],
                                   target_name="y", name="wide")
        summary = charting.generate_summary_histograms(data)
        names = list(x.columns) + ["y"]
        assert list(summary) == names

        class Converted(SimplePandasDataset):
            """The same dataset converting its table once: each histogram is then one column's."""
            def to_dataframe(self, converted=[]):
                converted or converted.append(super().to_dataframe())
                return converted[0]

        one_by_one = Converted(x_train=x, y_train=data.target, feature_names=list(x.columns),
                               categorical_features=categorical, continuous_features=data.continuous_features,
                               target_name="y")
        assert summary == {name: one_by_one.histogram(name) for name in names}
        profile = data.generate_data_profile()
        table = data._all_data
        FeatureType = ruko.dataprofile.FeatureType
        reference = ruko.dataprofile.DataProfile(name="wide", hash=data.overall_checksum)
        for name in table.columns:
            kind = FeatureType.Categorical if name in categorical or name == "y" else FeatureType.Continuous
            reference.add_feature_profile(data.get_feature_profile(name, table[name].tolist(), kind))
        made = [dataclasses.asdict(p) for p in profile.feature_profiles]
        expected = [dataclasses.asdict(p) for p in reference.feature_profiles]
        assert [list(p) for p in made] == [list(p) for p in expected]
        assert str(made) == str(expected)

    def test_profile_stored_once(self, caplog):
        caplog.set_level(logging.INFO, logger="ruko.charting")
        data = dataset("prof", values=(31, 32, 33, 34))
        fired = []

        def profile(row):
            fired.append(row.feature)

        register_handler(Events.DATA_PROFILE_CREATED, profile)
        charting.generate_data_profile(data)
        charting.generate_data_profile(data)
        assert fired == [p.feature for p in data.generate_data_profile().feature_profiles]
        assert "Data Profile already created for dataset" in caplog.text


class TestProjectsAndDatasets:
    def test_project_rows(self, announced):
        proj = project("Credit Risk Model")
        h.store_created_project(proj)
        assert db_rows("select name, deleted from project where id = ?", proj.id) == [("Credit Risk Model", 0)]
        proj.name = "Updated name"
        h.store_updated_project(proj)
        assert db_rows("select name, modified is not null from project where id = ?", proj.id) == [("Updated name", 1)]
        assert announced[-1].id == proj.id

    def test_dashboard_only_project_gets_a_local_row_and_no_id_is_refused(self):
        proj = project("remote", id="from-dashboard")
        h.store_updated_kpis(proj, {"k": 1})
        assert db_rows("select name from project where id = 'from-dashboard'") == [("remote",)]
        with pytest.raises(ValueError):
            h.store_updated_project(project("no id"))

    def test_dataset_rows_and_label_in_a_copy(self, tmp_path):
        data = dataset("ds", values=(41, 42, 43, 44))
        path = tmp_path / "c.json"
        path.write_text('{"dataset": {"label": null}}')
        with ruko.ruko_config(str(path)):
            handle_event(Events.DATASET_CREATED, data)
            handle_event(Events.DATASET_CREATED, data)
            assert ruko.get_config()["dataset"]["label"] is None
        rows = db_rows("select id from data where name = 'ds'")
        assert len(rows) == 1
        configs = db_rows("select data_id, config_details from dataconfig where config_details like '%\"y\"%' "
                          "order by rowid desc limit 2")
        assert configs[0][0] == str(rows[0][0]) and configs[1][0] is None  # the link column is a text

    def test_failed_commit_is_rolled_back(self):
        data = dataset("bad config", values=(51, 52, 53, 54))

        class Unwritable:
            pass

        session = get_session()
        row = Data(name="broken", hash="x")
        row.config = DataConfig(config_details={"dataset": Unwritable()})
        session.add(row)
        with pytest.raises(Exception):
            h.store_created_dataset(data)
        handle_event(Events.DATASET_CREATED, data)  # the thread's session works again
        assert db_rows("select count(*) from data where name = 'bad config'") == [(1,)]


class TestPermissions:
    def test_owner_and_contributors(self):
        session = get_session()
        user = User.get_current_user(session)
        proj = project("owned")
        h.store_created_project(proj)
        h.validate_permissions_to_run_pipeline(proj)
        assert proj.run_validated is True
        other = Project(name="foreign", owner_id=None)
        session.add(other)
        session.commit()
        foreign = project("foreign", id=other.id)
        h.validate_permissions_to_run_pipeline(foreign)
        assert foreign.run_validated is False
        session.add(Contributor(user_id=user.id, project_id=other.id, read_only=False))
        session.commit()
        h.validate_permissions_to_run_pipeline(foreign)
        assert foreign.run_validated is True
        nothing = project("none")
        h.validate_permissions_to_run_pipeline(nothing)
        assert nothing.run_validated is False

    def test_event_on_another_thread_uses_its_own_session(self):
        proj = project("threaded")
        thread = threading.Thread(target=handle_event, args=(Events.PROJECT_CREATED, proj))
        thread.start()
        thread.join()
        assert db_rows("select name from project where id = ?", proj.id) == [("threaded",)]


# ---------------------------------------------------------------- a write lock held by another process
# The scan runs in a process of its own whose SQLite connections wait 0.5 s for a lock (or their
# 30 s by default). As the scan starts, another connection takes the database's write lock and
# keeps it for `held` seconds.
LOCKED_PRELUDE = r"""
import datetime, json, sqlite3, sys, threading, time
import numpy as np, pandas as pd
from sklearn.tree import DecisionTreeClassifier
import ruko
from ruko.db import handlers
from ruko.db.events import Events, add_global_handler

path = sys.argv[-1]
rng = np.random.default_rng(0)
frame = pd.DataFrame({"x": rng.normal(size=200), "y": rng.integers(0, 2, 200)})
build = ruko.SimpleDatasetBuilder.dataset

def describe(error):
    return {"type": f"{type(error).__module__}.{type(error).__name__}", "message": str(error),
            "cause": f"{type(error.__cause__).__module__}.{type(error.__cause__).__name__}",
            "cause_message": str(error.__cause__), "orig": type(error.orig).__name__}

def take_lock():
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    return holder
"""

LOCKED_SCAN = LOCKED_PRELUDE + r"""
handlers.SCAN_RECORD_WAIT = float(sys.argv[1])
held = float(sys.argv[2])
announced, released = [], []

def release(holder):
    released.append(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None).isoformat(" "))
    holder.execute("ROLLBACK")

def on_event(event, *args):
    if event is Events.DB_RECORD_CREATED and args[0].__tablename__ == "scan":
        announced.append(args[0].status.value)
    if event is Events.SCAN_STARTED:
        threading.Timer(held, release, (take_lock(),)).start()

add_global_handler(on_event)
base, later = build(frame, label="y", name="base"), build(frame.assign(x=frame.x + 1), label="y", name="later")
project = ruko.projects.Project("locked")
model = ruko.Model(DecisionTreeClassifier(max_depth=2), model_label="locked")
snapshot = project.snapshots.create(name="locked", dataset=base, comparison_dataset=later, model=model)
outcome = {}
try:
    result = snapshot.scan_drift_metrics()
except Exception as error:
    result = error.result
    outcome = describe(error)
while not released:
    time.sleep(0.1)
rows = sqlite3.connect(path).execute("SELECT status, end_time FROM scan").fetchall()
print(json.dumps([outcome, [type(t).__name__ for t in result], len(result[2]), announced, rows, released[0]]))
"""


def run_locked(script, tmp_path, options, *args):
    """Runs `script` in a process of its own on a new SQLite file (its address with `options`);
    its last line of output, read as JSON, and its output."""
    import subprocess
    import sys

    path = tmp_path / "locked.db"
    dsn = f"sqlite:///{path}{options}"
    environ = {**os.environ, "RUKO_DSN": dsn, "HOME": str(tmp_path)}
    run = subprocess.run([sys.executable, "-c", script, *map(str, args), str(path)], capture_output=True,
                         text=True, env=environ, timeout=300, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1]), run.stdout, dsn


def assert_named_refusal(outcome, what, dsn):
    """`outcome` describes SQLAlchemy's OperationalError naming what was not recorded, where and why."""
    assert outcome["type"] == "sqlalchemy.exc.OperationalError" and outcome["orig"] == "OperationalError"
    assert outcome["cause"] == "sqlalchemy.exc.OperationalError" and "database is locked" in outcome["cause_message"]
    assert outcome["message"].startswith(f"(sqlite3.OperationalError) The {what} could not be recorded in the "
                                         f"database {dsn}: another connection held its write lock for more than ")
    assert " s (database is locked)" in outcome["message"]


@pytest.mark.parametrize("options, wait, held, recorded, tries", [
    ("?timeout=0.5", 10.0, 4.0, True, "several"), ("?timeout=0.5", 1.2, 6.0, False, "several"),
    ("", 1.0, 4.0, False, "one"),
], ids=["lock released within the wait", "lock held past the wait", "the first try within the wait"])
def test_a_computed_scan_survives_a_write_lock_held_by_another_connection(tmp_path, options, wait, held, recorded,
                                                                          tries):
    result, stdout, dsn = run_locked(LOCKED_SCAN, tmp_path, options, wait, held)
    outcome, tables, aggregates, announced, rows, released = result
    assert tables == ["DataFrame"] * 3 and aggregates > 0  # the scan's findings, recorded or not
    # Whether the lock outlasted a try (the log goes to stdout).
    assert ("trying again to record the scan" in stdout) == (tries == "several")
    if recorded:
        assert outcome == {}
        assert announced == ["started", "completed"]  # one announcement of the finished scan: one push
        [(status, end_time)] = rows
        assert status == "COMPLETED" and end_time < released  # the end time of the scan, not of the retry
    else:
        assert_named_refusal(outcome, "scan", dsn)
        assert announced == ["started"] and [status for status, _ in rows] == ["STARTED"]


# Every other write, while another connection holds the lock past the 0.2 s the connections wait.
LOCKED_WRITES = LOCKED_PRELUDE + r"""
base, later = build(frame, label="y", name="base"), build(frame.assign(x=frame.x + 1), label="y", name="later")
project = ruko.projects.Project("before the lock")
model = ruko.Model(DecisionTreeClassifier(max_depth=2), model_label="locked")
snapshot = project.snapshots.create(name="before the lock", dataset=base, comparison_dataset=later, model=model)
writes = {
    "project": lambda: ruko.projects.Project("under the lock"),
    "opened project": lambda: ruko.projects.open("under the lock"),
    "project update": lambda: setattr(project, "name", "renamed under the lock"),
    "dataset": lambda: build(frame.assign(x=frame.x * 2), label="y", name="under the lock"),
    "snapshot": lambda: project.snapshots.create(name="under the lock", dataset=base, model=model),
    "scan": snapshot.scan_drift_metrics,
}
holder, outcomes = take_lock(), {}
for name, write in writes.items():
    try:
        write()
        outcomes[name] = {}
    except Exception as error:
        outcomes[name] = describe(error)
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def locked_writes(tmp_path_factory):
    outcomes, _, dsn = run_locked(LOCKED_WRITES, tmp_path_factory.mktemp("locked"), "?timeout=0.2")
    return outcomes, dsn


@pytest.mark.parametrize("write, what", [
    ("project", "project"), ("opened project", "project"), ("project update", "project"), ("dataset", "dataset"),
    ("snapshot", "snapshot"), ("scan", "scan"),
])
def test_writes_refused_by_a_held_write_lock_name_what_was_not_recorded(locked_writes, write, what):
    outcomes, dsn = locked_writes
    assert_named_refusal(outcomes[write], what, dsn)
