"""Several processes, or several threads of one process, on one new database of each backend:
the first use creates and migrates it once, and the rows keyed by their content (default user,
data, model, summary, scan kind) are stored once, so later look-ups keep working. The workers
are in tests/db_workers.py."""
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
}


def read_back(url, sql):
    engine = sqlalchemy.create_engine(url)
    try:
        with engine.connect() as connection:
            return connection.exec_driver_sql(sql).all()
    finally:
        engine.dispose()


@pytest.mark.parametrize("processes, threads, scans", [(6, 1, 8), (1, 4, 3)], ids=["6 processes", "4 threads"])
def test_concurrent_first_use_and_scans_store_each_keyed_row_once(database_url, monkeypatch, processes, threads,
                                                                  scans):
    monkeypatch.setenv("RUKO_DSN", database_url)  # read by the spawned workers as they import the package
    context = multiprocessing.get_context("spawn")
    start = context.Barrier(processes)
    with context.Pool(processes, initializer=db_workers.wait_for_start, initargs=(start,)) as pool:
        done = pool.starmap_async(db_workers.scan_rounds, [(scans, threads)] * processes).get(timeout=900)
    assert sum(done) == processes * threads * scans

    for table, key in KEYS.items():
        duplicated = read_back(database_url, f"SELECT {key}, count(*) FROM {table} GROUP BY {key} HAVING count(*) > 1")
        assert duplicated == [], table
    assert read_back(database_url, "SELECT count(*) FROM scan WHERE status = 'COMPLETED'") == [(processes * threads * scans,)]
    assert read_back(database_url, "SELECT count(*) FROM project") == [(processes * threads,)]
    assert read_back(database_url, "SELECT count(*) FROM snapshot") == [(processes * threads * scans,)]
    assert read_back(database_url, "SELECT count(*) FROM config WHERE key = 'uuid'") == [(1,)]
    assert [name for (name,) in read_back(database_url, "SELECT name FROM migration ORDER BY name")] == [
        "version1.sql", "version2.sql", "version3.sql"]
