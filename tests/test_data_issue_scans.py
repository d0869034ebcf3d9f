"""A snapshot's data-issue scan on the bundled sample data, with a comparison dataset and without:
the scan's result tables, and the scan recorded in the database, read back with sqlite3."""
import os
import sqlite3
import types

import pandas as pd

import ruko
from ruko.snapshots import SnapshotManager

COLUMNS = ["age", "workclass", "education", "sex", "hours-per-week", "income"]
CATEGORICAL = ["workclass", "education", "sex"]


def db_rows(sql, *args):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute(sql, args).fetchall()


def sample(name, rows=1500):
    data = ruko.load_sample(name)[COLUMNS].head(rows)
    return data, ruko.SimpleDatasetBuilder.dataset(data, label="income", cat_col=CATEGORICAL, name=name)


def recorded(snapshot):
    scans = db_rows("select s.id, s.status, t.name from scan s join scantype t on s.scantype_id = t.id "
                    "where s.snapshot_id = ?", snapshot.id)
    assert [row[1:] for row in scans] == [("COMPLETED", "DATA ISSUES")]
    scan_id = scans[0][0]
    return {table: db_rows(f"select count(*) from {table} where scan_id = ?", scan_id)[0][0]
            for table in ("segment", "issue", "issueaggregate")}, scan_id


def test_pair_scan_recorded():
    base_frame, base = sample("adultdata")
    comparison_frame, comparison = sample("adultdataset")
    snapshot = SnapshotManager(types.SimpleNamespace(id="issues-project")).create(
        name="pair issues", dataset=base, comparison_dataset=comparison, model=None)
    segments, issues, aggregates = snapshot.scan_data_issues(issue_storage_limit=1)
    assert list(segments["name"]) == ["all"] and len(aggregates) == 7
    found = dict(zip(aggregates["name"], aggregates["issues_found"]))
    categorical = CATEGORICAL + ["income"]
    assert found["unrecognized_category"] == sum(bool(set(comparison_frame[c]) - set(base_frame[c])) for c in categorical)
    assert found["missing_category"] == sum(bool(set(base_frame[c]) - set(comparison_frame[c])) for c in categorical)
    assert found["unrecognized_category"] + found["feature_value_below_minimum"] > 0
    assert len(issues) == 1  # capped; the aggregates still count every finding
    counts, scan_id = recorded(snapshot)
    assert counts == {"segment": 1, "issue": 1, "issueaggregate": 7}
    stored = db_rows("select issue, feature, value from issue where scan_id = ?", scan_id)
    assert stored == [(issues.name[0], issues.feature[0], str(issues.value[0]))]


def test_solo_scan_recorded():
    frame, base = sample("adultdata")
    snapshot = SnapshotManager(types.SimpleNamespace(id="issues-project")).create(
        name="solo issues", dataset=base, model=None)
    segments, issues, aggregates = snapshot.scan_data_issues(orderings=[("age", "hours-per-week")])
    assert list(aggregates["name"]) == ["order_violation", "missing_id", "duplicate_record"]
    found = dict(zip(aggregates["name"], aggregates["issues_found"]))
    features = [c for c in COLUMNS if c != "income"]
    assert found == {"order_violation": (frame["age"] > frame["hours-per-week"]).sum(), "missing_id": 0,
                     "duplicate_record": frame.duplicated(features, keep=False).sum()}
    assert list(segments["name"]) == ["all"] and len(issues) == sum(found.values())
    counts, scan_id = recorded(snapshot)
    assert counts == {"segment": 1, "issue": len(issues), "issueaggregate": 3}
    duplicate_values = db_rows("select value from issue where scan_id = ? and issue = 'duplicate_record'", scan_id)
    assert sorted(v for (v,) in duplicate_values) == sorted(str(v) for v in issues.value[issues.name == "duplicate_record"])
    assert isinstance(segments, pd.DataFrame)
