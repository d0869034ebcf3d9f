"""The snapshot's expectation scans end to end on the bundled sample data: a JSON suite, and the
expectations derived from another snapshot's data profile (with and without grouping), each
reporting exactly the failures that pandas finds in the rows (or group) concerned."""
import enum
import json
import os
import sys
import types
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import ruko
from ruko.datasets.pandas import SimplePandasDataset
from ruko.db.events import Events, register_handler
from ruko.snapshots import Snapshot

if os.environ.get("CI") != "true":
    pytest.importorskip("great_expectations")

from test_ge_pipeline import pandas_fails  # noqa: E402

SUITE = [
    {"expect_column_values_to_not_be_null": "age"},
    {"expect_column_values_to_be_between": {"column": "age", "min_value": 17, "max_value": 90}},
    {"expect_column_values_to_be_between": {"column": "hours-per-week", "min_value": 1, "max_value": 40}},
    {"expect_column_unique_value_count_to_be_between": {"column": "workclass", "min_value": 1, "max_value": 3}},
    {"expect_column_values_to_not_be_null": {"column": "occupation", "mostly": 0.99}},
]


@pytest.fixture(scope="module", autouse=True)
def scan_kinds():
    """The stored scan kinds; a stand-in enumeration while the record models are not built in."""
    try:
        from ruko.db.models.scan import ScanType_  # noqa: F401
    except ImportError:
        module = types.ModuleType("ruko.db.models.scan")
        module.ScanType_ = enum.Enum("ScanType_", {"DATA_ISSUES": "data issues"})
        sys.modules["ruko.db.models.scan"] = module


@pytest.fixture
def scan_rows():
    """Gives every started scan a row when no storing handler does."""
    def started(snapshot, holder, scan_type):
        holder.setdefault("scan", {"kind": scan_type})

    def created(snapshot):
        if getattr(snapshot, "id", None) is None:
            snapshot.id = "snapshot"

    handlers = [started, created]  # held here: the dispatcher holds handlers weakly
    register_handler(Events.SCAN_STARTED, started)
    register_handler(Events.SNAPSHOT_CREATED, created)
    yield handlers


def sample_dataset(frame):
    x, y = frame.drop(columns="income"), frame["income"]
    a, b = len(frame) * 6 // 10, len(frame) * 8 // 10
    categorical = [c for c in x.columns if x[c].dtype == object]
    return SimplePandasDataset(
        x_train=x.iloc[:a], x_valid=x.iloc[a:b], x_test=x.iloc[b:], y_train=y.iloc[:a], y_valid=y.iloc[a:b],
        y_test=y.iloc[b:], feature_names=list(x.columns), categorical_features=categorical,
        continuous_features=[c for c in x.columns if c not in categorical], target_name="income")


def snapshot_of(frame, name):
    return Snapshot(id=None, name=name, dataset=sample_dataset(frame.reset_index(drop=True)), model=None,
                    comparison_dataset=None,
                    project=types.SimpleNamespace(id="project"))


@pytest.fixture
def snapshots(scan_rows):
    adult = ruko.load_sample("adultdataset")
    base, later = adult.iloc[:1500].copy(), adult.iloc[1500:].copy()
    rng = np.random.default_rng(0)
    later.loc[later.index[:60], "age"] += 40
    later.loc[rng.choice(later.index, 45, replace=False), "occupation"] = np.nan
    later.loc[later.index[100:130], "workclass"] = "Space-agency"
    return snapshot_of(base, "base"), snapshot_of(later, "later")


def findings(result):
    segments, issues, aggregates = result
    found = Counter(zip(issues["name"], issues["feature"])) if len(issues) else Counter()
    return segments, found, aggregates


def expected(snapshot, held):
    table = snapshot.dataset.to_dataframe()
    return Counter((e.expectation_type, e.kwargs["column"]) for e in held
                   if pandas_fails(table, e.expectation_type, dict(e.kwargs)))


def test_json_suite_scan(snapshots):
    _, later = snapshots
    validator = later.get_validator()
    segments, issues, aggregates = findings(later.scan_expectations(json_suite=SUITE))
    held = validator.get_expectation_suite().expectations
    assert len(held) == len(SUITE) and len(aggregates) == len(SUITE)
    assert issues == expected(later, held) and 0 < sum(issues.values()) < len(SUITE)
    assert list(segments["name"]) == ["all"] and list(segments["number_of_samples"]) == [1500]
    assert validator.data_context.list_checkpoints() == []


@pytest.mark.parametrize("suite", [
    [{"expect_column_values_to_be_between": {"column": "age", "min_value": 20, "max_value": 50}},
     {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 200}}],
    [{"expect_table_row_count_to_be_between": {"min_value": 1, "max_value": 10}},
     {"expect_table_row_count_to_be_between": {"min_value": 0, "max_value": 10 ** 6}}],
])
def test_entries_that_one_check_would_replace_are_refused(snapshots, suite):
    _, later = snapshots
    with pytest.raises(ValueError, match="only one of them would be tested"):
        later.scan_expectations(json_suite=suite)


def test_identical_entries_are_one_check(snapshots):
    _, later = snapshots
    entry = {"expect_column_values_to_be_between": {"column": "age", "min_value": 20, "max_value": 50}}
    segments, issues, aggregates = findings(later.scan_expectations(json_suite=[entry, {**entry}]))
    assert len(aggregates) == 1 and issues == Counter({("expect_column_values_to_be_between", "age"): 1})


@pytest.mark.parametrize("group_by", [None, "sex"])
def test_data_changes_against_another_snapshot(snapshots, group_by):
    base, later = snapshots
    validator = later.get_validator()
    segments, issues, aggregates = findings(later.scan_data_changes(base, group_by=group_by, margin=0.99))
    held = validator.get_expectation_suite().expectations
    table = later.dataset.to_dataframe()
    for e in held:
        condition = e.kwargs.get("row_condition")
        assert (condition is None) == (group_by is None or e.expectation_type == "expect_column_values_to_not_be_null")
        if condition:
            assert e.kwargs["condition_parser"] == "pandas" and len(table.query(condition)) > 0
    assert len(aggregates) == len(held)
    assert issues == expected(later, held) and sum(issues.values()) > 0
    assert Counter(aggregates["name"]) == Counter(e.expectation_type for e in held)


def test_a_configuration_suite_cannot_run_code(snapshots, tmp_path):
    _, later = snapshots
    marker = tmp_path / "ran"
    suite = [{"expect_column_values_to_not_be_null": {
        "column": "age", "condition_parser": "pandas",
        "row_condition": f'@pd.io.common.os.system("touch {marker}") == 0'}}]
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_expectations": {"json_suite": suite}}))
    with ruko.ruko_config(str(path)):
        with pytest.raises(ValueError, match="row_condition .* is refused"):
            later.scan_expectations()
    assert not marker.exists()


def frame_named(group, number, rows=120, seed=0):
    """A table with a text column `group`, a numeric column `number` and the target."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({group: rng.choice(["a", "b"], rows), number: rng.normal(40, 10, rows),
                         "income": rng.choice(["<=50K", ">50K"], rows)})


@pytest.mark.parametrize("group", ['g"rp', "g\\rp", "g]rp", "g[rp", "g`rp", "g'rp", "g#rp", "g(rp", "g{rp", "g\nrp"])
def test_data_changes_refuses_a_group_name_pandas_cannot_read(group, started):
    later = snapshot_of(frame_named(group, "age"), "later")
    with pytest.raises(ValueError, match=r"Cannot group by .*rename the column"):
        later.scan_data_changes(snapshot_of(frame_named(group, "age"), "base"), group_by=group)
    assert started[0] == 0


@pytest.mark.parametrize("group", ["g rp", "g-rp", "g.rp", "größe", "g/rp"])
def test_data_changes_grouped_by_an_odd_but_readable_name_finds_nothing_in_the_same_data(group, scan_rows, started):
    later = snapshot_of(frame_named(group, "age"), "later")
    segments, issues, aggregates = findings(later.scan_data_changes(snapshot_of(frame_named(group, "age"), "base"),
                                                                    group_by=group))
    assert started[0] == 1 and len(aggregates) > 0 and issues == Counter()


@pytest.mark.parametrize("group_by, later_has_ages", [(None, False), (None, True), ("grp", True)])
def test_data_changes_leave_out_the_range_of_a_column_without_values(group_by, later_has_ages, scan_rows):
    """A column the base profiled without any value (in all rows, or in one group when grouped)
    has no range to test: the scan runs without that range expectation, keeps the column's
    not-null expectation, and reports what pandas finds in the later rows."""
    base_frame, later_frame = frame_named("grp", "age", seed=1), frame_named("grp", "age", seed=2)
    base_frame.loc[base_frame["grp"] == "a" if group_by else slice(None), "age"] = np.nan
    if not later_has_ages:
        later_frame["age"] = np.nan
    later = snapshot_of(later_frame, "later")
    validator = later.get_validator()
    segments, issues, aggregates = findings(later.scan_data_changes(snapshot_of(base_frame, "base"), group_by=group_by))
    held = validator.get_expectation_suite().expectations
    assert any(e.expectation_type == "expect_column_values_to_not_be_null" and e.kwargs["column"] == "age" for e in held)
    ranges = [e.kwargs.get("row_condition") for e in held if e.expectation_type == "expect_column_values_to_be_between"]
    assert ranges == ([] if group_by is None else ['`grp` == "b"'])
    assert issues == expected(later, held) and len(aggregates) == len(held)


@pytest.mark.parametrize("group, number, message", [
    ("sex", 3, r"text column names; the column 3 is named by int"),
    (("sex", 1), "age", r"text column names; the column \('sex', 1\) is named by tuple"),
    ("sex", "a\udc80", r"valid UTF-8; the column 'a\\udc80'"),
    ("s\udc80x", "age", r"valid UTF-8; the column 's\\udc80x'"),
])
def test_data_changes_refuses_column_names_that_are_not_text(group, number, message, started):
    frame = frame_named(group, number)
    with pytest.raises(ValueError, match=message):
        snapshot_of(frame, "later").scan_data_changes(snapshot_of(frame, "base"))
    assert started[0] == 0
