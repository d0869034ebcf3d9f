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
