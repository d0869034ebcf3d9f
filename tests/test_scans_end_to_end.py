"""A user's main road on the bundled sample data: datasets from the builder, a snapshot from the
manager, drift scans with their result tables, and everything recorded, read back from the
database file with sqlite3 (and once on PostgreSQL)."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import pandas as pd
import pytest

import ruko
import ruko.pipelines
from ruko.snapshots import SnapshotManager

pytestmark = pytest.mark.skipif(not hasattr(ruko.pipelines, "IdentifyFeatureDriftPipeline"),
                                reason="the drift pipelines are not part of this build yet")

COLUMNS = ["age", "workclass", "education", "sex", "hours-per-week", "income"]
CATEGORICAL = ["workclass", "education", "sex"]

SCRIPT = textwrap.dedent("""
    import types
    import ruko
    from ruko.snapshots import SnapshotManager
    columns = {columns!r}
    base = ruko.SimpleDatasetBuilder.dataset(ruko.load_sample("adultdata")[columns].head(1500), label="income",
                                             cat_col={categorical!r}, name="base")
    comparison = ruko.SimpleDatasetBuilder.dataset(ruko.load_sample("adultdataset")[columns].head(1500),
                                                   label="income", cat_col={categorical!r}, name="comparison")
    from ruko.db.handlers import store_created_project
    project = types.SimpleNamespace(id=None, name="{project}", _selection_criteria=None)
    store_created_project(project)  # PostgreSQL checks the snapshot's project key
    manager = SnapshotManager(project)
    snapshot = manager.create(name="{name}", dataset=base, comparison_dataset=comparison, model=None)
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    print(len(segments), len(issues), len(aggregates), snapshot.id)
""")


def db_rows(sql, *args):
    with sqlite3.connect(os.environ["RUKO_DSN"].removeprefix("sqlite:///")) as connection:
        return connection.execute(sql, args).fetchall()


def sample_datasets():
    build = ruko.SimpleDatasetBuilder.dataset
    base = build(ruko.load_sample("adultdata")[COLUMNS].head(1500), label="income", cat_col=CATEGORICAL, name="base")
    comparison = build(ruko.load_sample("adultdataset")[COLUMNS].head(1500), label="income", cat_col=CATEGORICAL,
                       name="comparison")
    return base, comparison


def test_drift_scan_recorded_and_listed():
    base, comparison = sample_datasets()
    manager = SnapshotManager(types.SimpleNamespace(id="road-project"))
    snapshot = manager.create(name="road", dataset=base, comparison_dataset=comparison, model=None)
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    assert list(segments["name"]) == ["all"] and len(aggregates) > 0

    stored = db_rows("select s.id, d.name, c.name, s.project_id from snapshot s join data d on s.data_id = d.id "
                     "join data c on s.comparison_data_id = c.id where s.name = 'road'")
    assert stored == [(snapshot.id, "base", "comparison", "road-project")]
    assert db_rows("select count(*) from chartsubmission where hash in (?, ?)", base.overall_checksum,
                   comparison.overall_checksum) == [(2,)]
    scans = db_rows("select s.id, s.name, s.status, t.name from scan s join scantype t on s.scantype_id = t.id "
                    "where s.snapshot_id = ?", snapshot.id)
    assert [row[1:] for row in scans] == [("Scan 1", "COMPLETED", "DRIFT METRICS")]
    scan_id = scans[0][0]
    for table, frame in [("segment", segments), ("issue", issues), ("issueaggregate", aggregates)]:
        assert db_rows(f"select count(*) from {table} where scan_id = ?", scan_id) == [(len(frame),)]
    config = db_rows("select config from scanconfig where scan_id = ?", scan_id)[0][0]
    assert '"scan_drift_metrics"' in config and '"issue_storage_limit"' in config

    listed = snapshot.get_all_scans()
    assert [(s.name, s.type, len(s.aggregates)) for s in listed] == [("Scan 1", "DRIFT METRICS", len(aggregates))]
    assert manager.get_by_name("road") == snapshot and manager.get_all() == [snapshot]
    assert SnapshotManager(types.SimpleNamespace(id="other")).get_by_id(snapshot.id) is None


def test_scan_failing_after_its_start_is_stored_failed_and_counted():
    base, comparison = sample_datasets()
    snapshot = SnapshotManager(types.SimpleNamespace(id="p")).create(name="failing", dataset=base,
                                                                     comparison_dataset=comparison, model=None)
    with pytest.raises(ValueError, match="No appplicable drift measures available."):
        snapshot.scan_drift_metrics(drift_measures=["unknown"])
    snapshot.scan_target_drift_metrics({})
    assert [(s.name, s.status.name, s.end_time is None) for s in sorted(snapshot.get_all_scans(), key=lambda s: s.name)] \
        == [("Scan 1", "FAILED", False), ("Scan 2", "COMPLETED", False)]


def test_kolmogorov_smirnov_flags_a_planted_shift_and_nothing_else():
    # The p-value is small under drift: below 0.05 is the issue, not above 0.2. A NaN p-value (a
    # comparison column with missing values) is an above issue rather than a silent pass.
    rng = np.random.default_rng(7)

    def dataset(name, shift=0.0, positive=0.3, holes=False):
        frame = pd.DataFrame({"age": rng.normal(40 + shift, 10, 2000).round(1),
                              "hours": rng.normal(40, 8, 2000).round(1),
                              "income": (rng.random(2000) < positive).astype(int)})
        if holes:
            frame.loc[::10, "hours"] = np.nan
        return ruko.SimpleDatasetBuilder.dataset(frame, label="income", name=name)

    def ks_issues(table):
        if table.empty:
            return []
        table = table[table["measure"].map(lambda m: m.__name__) == "kolmogorov_smirnov"]
        return list(zip(table["name"], table["feature"], table["threshold"]))

    base = dataset("base")
    manager = SnapshotManager(types.SimpleNamespace(id="ks-project"))
    found = {}
    for comparison in (dataset("same"), dataset("moved", shift=5.0, positive=0.6), dataset("holes", holes=True)):
        snapshot = manager.create(name=comparison.name, dataset=base, comparison_dataset=comparison, model=None)
        found[comparison.name] = (ks_issues(snapshot.scan_drift_metrics()[1]),
                                  ks_issues(snapshot.scan_target_drift_metrics({})[1]))
    assert found["same"] == ([], [])
    assert found["moved"] == ([("feature_drift_below_threshold", "age", (0.05, 1.0))],
                              [("target_drift_below_threshold", None, (0.05, 1.0))])
    assert found["holes"] == ([("feature_drift_above_threshold", "hours", (0.05, 1.0))], [])
    stored = db_rows("select i.issue, i.measure, i.measure_value from issue i join scan s on i.scan_id = s.id "
                     "join snapshot n on s.snapshot_id = n.id where n.name = 'holes'")
    assert stored == [("feature_drift_above_threshold", "kolmogorov_smirnov", None)]  # SQLite stores NaN as NULL


def test_drift_scan_recorded_on_postgresql(postgres_server):
    from conftest import new_postgres_database
    url = new_postgres_database(postgres_server)
    script = SCRIPT.format(columns=COLUMNS, categorical=CATEGORICAL, project="pg-project", name="pg")
    env = dict(os.environ, RUKO_DSN=url)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    segments, issues, aggregates, snapshot_id = result.stdout.split()[-4:]
    import sqlalchemy
    engine = sqlalchemy.create_engine(url)
    with engine.connect() as connection:
        rows = connection.execute(sqlalchemy.text(
            "select s.name, s.status, (select count(*) from issueaggregate a where a.scan_id = s.id) from scan s "
            "where s.snapshot_id = :id"), {"id": snapshot_id}).fetchall()
    engine.dispose()
    assert [tuple(r) for r in rows] == [("Scan 1", "COMPLETED", int(aggregates))]


def test_tuple_column_names_are_recorded_as_text():
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(3)
    frame = pd.DataFrame({("num", "x"): rng.normal(size=400), ("cat", "kind"): rng.choice(["p", "q"], 400),
                          ("t", "y"): rng.integers(0, 2, 400)})
    frame.columns = pd.MultiIndex.from_tuples(frame.columns)
    later = frame.copy()
    later[("num", "x")] += 2.0
    build = ruko.SimpleDatasetBuilder.dataset
    base = build(frame, label=("t", "y"), cat_col=[("cat", "kind")], name="tuples")
    comparison = build(later, label=("t", "y"), cat_col=[("cat", "kind")], name="tuples later")
    snapshot = SnapshotManager(types.SimpleNamespace(id="tuple-project")).create(
        name="tuples", dataset=base, comparison_dataset=comparison, model=None)
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    assert ("num", "x") in set(issues["feature"])

    summary = db_rows("select summary from chartsubmission where hash = ?", base.overall_checksum)[0][0]
    assert set(json.loads(summary)) == {"('num', 'x')", "('cat', 'kind')", "('t', 'y')"}
    (scan_id,) = db_rows("select id from scan where snapshot_id = ?", snapshot.id)[0]
    stored = db_rows("select feature from issue where scan_id = ?", scan_id)
    assert len(stored) == len(issues) and ("('num', 'x')",) in stored


def test_a_computed_scan_is_recorded_after_another_connection_held_the_database_for_ten_seconds():
    """The lock is taken right after the scan row is stored and freed ten seconds later, while the
    scan waits to record its findings."""
    from ruko.db.events import Events, register_handler
    from ruko.db.models import Scan, ScanStatus

    path = os.environ["RUKO_DSN"].removeprefix("sqlite:///")
    released = threading.Event()
    holder = []

    def lock_after_scan_row(row):
        if isinstance(row, Scan) and row.status == ScanStatus.STARTED and not holder:
            connection = sqlite3.connect(path, check_same_thread=False)
            connection.execute("BEGIN EXCLUSIVE")
            holder.append(connection)

            def release():
                connection.rollback()
                released.set()

            holder.append(threading.Timer(10.0, release))
            holder[-1].start()

    register_handler(Events.DB_RECORD_CREATED, lock_after_scan_row)
    base, comparison = sample_datasets()
    snapshot = SnapshotManager(types.SimpleNamespace(id="locked-project")).create(
        name="locked", dataset=base, comparison_dataset=comparison, model=None)
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    del lock_after_scan_row
    assert holder and released.is_set()  # the findings were recorded only after the lock was gone
    ((scan_id, status),) = db_rows("select id, status from scan where snapshot_id = ?", snapshot.id)
    assert status == "COMPLETED"
    assert db_rows("select count(*) from issueaggregate where scan_id = ?", scan_id) == [(len(aggregates),)]
