"""Several processes, or several threads of one process, on one new database of each backend:
the first use creates and migrates it once, and the rows keyed by their content (default user,
data, model, summary, data profile, scan kind, scan name within a snapshot) are stored once, a
data row links one configuration and a project opened by name at once is made once, so later
look-ups keep working. The workers are in tests/db_workers.py."""
import multiprocessing

import pytest
import sqlalchemy

import db_workers

# Each key of a content-keyed table, and the query that lists its duplicated values.
KEYS = {
    "scantype": "name",
    "data": "name, hash",
    "model": "architecture, label",
    "chartsubmission": "hash",
    "users": "username",
    "datafeatureprofile": "hash, feature, condition",
    "scan": "snapshot_id, name",
}


def read_back(url, sql):
    engine = sqlalchemy.create_engine(url)
    try:
        with engine.connect() as connection:
            return connection.exec_driver_sql(sql).all()
    finally:
        engine.dispose()


def assert_keyed_rows_stored_once(url):
    for table, key in KEYS.items():
        duplicated = read_back(url, f"SELECT {key}, count(*) FROM {table} GROUP BY {key} HAVING count(*) > 1")
        assert duplicated == [], table
    # Each data row links exactly one configuration, the newest; older ones stay unlinked.
    assert read_back(url, "SELECT d.id, count(c.id) FROM data d LEFT JOIN dataconfig c ON c.data_id = d.id "
                          "GROUP BY d.id HAVING count(c.id) <> 1") == []
    # Each snapshot's scans are numbered 1, 2, ... without a gap.
    assert read_back(url, "SELECT snapshot_id FROM scan GROUP BY snapshot_id "
                          "HAVING count(*) <> max(CAST(substr(name, 6) AS INTEGER))") == []


@pytest.mark.parametrize("processes, threads, scans", [(6, 1, 8), (1, 4, 3)], ids=["6 processes", "4 threads"])
def test_concurrent_first_use_and_scans_store_each_keyed_row_once(database_url, monkeypatch, processes, threads,
                                                                  scans):
    monkeypatch.setenv("RUKO_DSN", database_url)  # read by the spawned workers as they import the package
    context = multiprocessing.get_context("spawn")
    start = context.Barrier(processes)
    with context.Pool(processes, initializer=db_workers.wait_for_start, initargs=(start,)) as pool:
        done = pool.starmap_async(db_workers.scan_rounds, [(scans, threads)] * processes).get(timeout=900)
    assert sum(done) == processes * threads * scans

    assert_keyed_rows_stored_once(database_url)
    assert read_back(database_url, "SELECT count(*) FROM scan WHERE status = 'COMPLETED'") == [(processes * threads * scans,)]
    assert read_back(database_url, "SELECT count(*) FROM project") == [(processes * threads,)]
    assert read_back(database_url, "SELECT count(*) FROM snapshot") == [(processes * threads * scans,)]
    assert read_back(database_url, "SELECT count(*) FROM config WHERE key = 'uuid'") == [(1,)]
    assert [name for (name,) in read_back(database_url, "SELECT name FROM migration ORDER BY name")] == [
        "version1.sql", "version2.sql", "version3.sql"]


def test_processes_opening_one_project_and_scanning_one_snapshot(database_url, monkeypatch):
    processes, rounds, scans = 3, 2, 3
    monkeypatch.setenv("RUKO_DSN", database_url)
    context = multiprocessing.get_context("spawn")
    start = context.Barrier(processes)
    with context.Pool(processes, initializer=db_workers.wait_for_start, initargs=(start,)) as pool:
        done = pool.starmap_async(db_workers.open_and_scan,
                                  [(rank, rounds, scans) for rank in range(processes)]).get(timeout=900)
    assert sum(done) == processes * rounds * scans

    assert_keyed_rows_stored_once(database_url)
    assert read_back(database_url, "SELECT count(*) FROM project WHERE name = 'together'") == [(1,)]
    assert read_back(database_url, "SELECT count(DISTINCT project_id) FROM snapshot") == [(1,)]
    per_snapshot = read_back(database_url, "SELECT s.name, count(c.id) FROM snapshot s JOIN scan c ON c.snapshot_id = s.id "
                                           "GROUP BY s.name ORDER BY s.name")
    assert per_snapshot == [(f"shared {r}", processes * scans) for r in range(rounds)]
    assert read_back(database_url, "SELECT count(DISTINCT hash) FROM datafeatureprofile") == [(2 * rounds,)]


# ---------------------------------------------------------------- connections given back
# Each public operation on a thread of its own, then scans from four thread pools in a row; after
# each, how many more connections are checked out of the engine's pool than before. The pool waits 2 s instead of
# 30 s for a free connection, and the garbage collector is off: it would free the sessions of
# ended threads (and their connections) only at moments of its own.
THREADED = r"""
import functools, gc, json, threading
from concurrent.futures import ThreadPoolExecutor
import sqlalchemy
sqlalchemy.create_engine = functools.partial(sqlalchemy.create_engine, pool_timeout=2)
gc.disable()
import numpy as np, pandas as pd
import ruko
from ruko.db.models import get_engine

rng = np.random.default_rng(0)
frame = pd.DataFrame({"x": rng.normal(size=300), "k": rng.choice(list("abc"), 300), "y": rng.integers(0, 2, 300)})
build = ruko.SimpleDatasetBuilder.dataset
base = build(frame, label="y", cat_col=["k"], name="base")
later = build(frame.assign(x=frame.x + 1), label="y", cat_col=["k"], name="later")
project = ruko.projects.Project("threads")
snapshot = project.snapshots.create(name="threads", dataset=base, comparison_dataset=later, model=None)
pool = get_engine().pool

OPERATIONS = {
    "Project": lambda: ruko.projects.Project("another"),
    "projects.open": lambda: ruko.projects.open("threads"),
    "get_all_projects": ruko.projects.get_all_projects,
    "snapshots.create": lambda: project.snapshots.create(name="more", dataset=base, comparison_dataset=later,
                                                         model=None),
    "snapshots.get_by_name": lambda: project.snapshots.get_by_name("threads"),
    "snapshots.get_by_id": lambda: project.snapshots.get_by_id(snapshot.id),
    "snapshots.get_all": lambda: project.snapshots.get_all(),
    "get_all_scans": lambda: snapshot.get_all_scans(),
    "scan_drift_metrics": lambda: snapshot.scan_drift_metrics(),
    "scan_data_issues": lambda: snapshot.scan_data_issues(),
    "a scan that fails": lambda: snapshot.scan_drift_metrics(drift_measures=["unknown"]),
}
operations = {}
for name, operation in OPERATIONS.items():
    before, errors = pool.checkedout(), []
    def run():
        try:
            operation()
        except Exception as error:
            errors.append(type(error).__name__)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    operations[name] = [pool.checkedout() - before, errors]

baseline, batches = pool.checkedout(), []
for batch in range(4):
    with ThreadPoolExecutor(6) as executor:
        scan = snapshot.scan_drift_metrics_rca if batch % 2 else snapshot.scan_drift_metrics
        futures = [executor.submit(scan) for _ in range(6)]
        errors = [repr(f.exception()) for f in futures if f.exception() is not None]
    batches.append([pool.checkedout() - baseline, errors])
print(json.dumps({"batches": batches, "operations": operations}))
"""


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def threaded_run(request, tmp_path_factory):
    """What THREADED saw, on a new database of each backend."""
    import json
    import os
    import subprocess
    import sys

    if request.param == "sqlite":
        url = "sqlite:///" + str(tmp_path_factory.mktemp("threads") / "records.db")
    else:
        from conftest import new_postgres_database
        url = new_postgres_database(request.getfixturevalue("postgres_server"))
    home = tmp_path_factory.mktemp("home")
    environ = {**os.environ, "RUKO_DSN": url, "HOME": str(home), "XDG_DATA_HOME": str(home / "data")}
    run = subprocess.run([sys.executable, "-c", THREADED], capture_output=True, text=True, env=environ, timeout=600,
                         stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_four_pools_of_six_threads_scan_without_waiting_and_give_every_connection_back(threaded_run):
    assert threaded_run["batches"] == [[0, []]] * 4


@pytest.mark.parametrize("operation, errors", [
    ("Project", []), ("projects.open", []), ("get_all_projects", []), ("snapshots.create", []),
    ("snapshots.get_by_name", []), ("snapshots.get_by_id", []), ("snapshots.get_all", []), ("get_all_scans", []),
    ("scan_drift_metrics", []), ("scan_data_issues", []), ("a scan that fails", ["ValueError"]),
])
def test_a_thread_that_ran_an_operation_holds_no_connection(threaded_run, operation, errors):
    assert threaded_run["operations"][operation] == [0, errors]
