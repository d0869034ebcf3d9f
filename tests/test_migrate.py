"""Schema migrations: new databases, older databases, the older schema number and the scripts."""
import logging
import sys
import uuid

import pytest
import sqlalchemy
from sqlalchemy import orm

from ruko.db import migrate as m
from ruko.db.models import Base, Config, Migration, SchemaVersion
from ruko.utils import _get_sample_data_path

FOLDER = _get_sample_data_path("db/migrations")
PLAIN = sorted((p.name for p in FOLDER.glob("*.sql") if not p.name.endswith(".webapi.sql")),
               key=lambda n: int("".join(filter(str.isdigit, n))))
# A project table as databases kept it before the latest script.
OLD_PROJECT = ("CREATE TABLE project (id VARCHAR PRIMARY KEY, name VARCHAR, deleted BOOLEAN, owner_id INTEGER, "
               "created TIMESTAMP, modified TIMESTAMP)")


@pytest.fixture(autouse=True)
def plain_library(monkeypatch):
    """Migrations as the library runs them, without the web service's module."""
    monkeypatch.delitem(sys.modules, "ruko_web_api", raising=False)


@pytest.fixture
def engine(database_url):
    from ruko.db.serializer import json_serializer

    engine = sqlalchemy.create_engine(database_url, json_serializer=json_serializer)
    yield engine
    engine.dispose()


def run_migrate(engine):
    registry = orm.scoped_session(orm.sessionmaker(bind=engine))
    m.migrate(engine, registry)
    registry.remove()
    return orm.Session(engine)


def names(session):
    return {row.name for row in session.query(Migration)}


def columns(engine, table):
    return {c["name"] for c in sqlalchemy.inspect(engine).get_columns(table)}


def test_a_new_database_gets_every_table_an_id_and_a_row_per_plain_script(engine, caplog):
    caplog.set_level(logging.INFO, logger="ruko.db.migrate")
    session = run_migrate(engine)
    assert set(sqlalchemy.inspect(engine).get_table_names()) == set(Base.metadata.tables)
    installation = uuid.UUID(Config.get(session, Config.UUID))
    assert installation.version == 1 and installation.node & (1 << 40)  # random node, multicast bit set
    assert names(session) == set(PLAIN) and "version3.sql" in PLAIN
    assert m.get_applied_migrations(session, m.get_available_migrations(FOLDER), False) == set(PLAIN)
    assert "Applying" not in caplog.text
    session.close()

    again = run_migrate(engine)  # runs nothing, keeps the id, adds no row
    assert Config.get(again, Config.UUID) == str(installation) and names(again) == set(PLAIN)
    again.close()


def test_an_older_database_runs_its_pending_script(engine):
    with engine.begin() as c:
        c.exec_driver_sql(OLD_PROJECT)
        c.exec_driver_sql("CREATE TABLE migration (name VARCHAR PRIMARY KEY, date TIMESTAMP)")
        c.exec_driver_sql("INSERT INTO migration (name) VALUES ('version1.sql'), ('version2.sql')")
    session = run_migrate(engine)
    assert "selection_criteria" in columns(engine, "project")
    assert names(session) == set(PLAIN)
    session.close()


@pytest.mark.parametrize("version", [2, 0])
def test_the_older_schema_number_counts_scripts_up_to_it_as_applied(engine, version):
    with engine.begin() as c:
        c.exec_driver_sql(OLD_PROJECT)
        newer = ", pipeline_id VARCHAR, run_id VARCHAR, meta JSON" if version >= 2 else ""
        c.exec_driver_sql(f"CREATE TABLE snapshot (id VARCHAR PRIMARY KEY, name VARCHAR, project_id VARCHAR{newer})")
        c.exec_driver_sql(f"CREATE TABLE scan (id VARCHAR PRIMARY KEY, name VARCHAR{', meta JSON' if version >= 2 else ''})")
        c.exec_driver_sql("CREATE TABLE schema_version (version INTEGER PRIMARY KEY)")
        c.exec_driver_sql(f"INSERT INTO schema_version (version) VALUES ({version})")
    session = run_migrate(engine)
    # Scripts above the number run even when none is counted applied (never a new installation).
    assert names(session) == {n for n in PLAIN if int(n[7:-4]) > version}
    assert {"pipeline_id", "meta"} <= columns(engine, "snapshot") and "selection_criteria" in columns(engine, "project")
    session.close()


def test_web_service_scripts_run_only_with_its_module(engine, monkeypatch, caplog):
    session = run_migrate(engine)
    session.query(Migration).filter(Migration.name == "version3.sql").delete()
    session.commit()
    with engine.begin() as c:
        c.exec_driver_sql("ALTER TABLE project DROP COLUMN selection_criteria")
    monkeypatch.setitem(sys.modules, "ruko_web_api", type(sys)("ruko_web_api"))
    caplog.set_level(logging.INFO, logger="ruko.db.migrate")
    session = run_migrate(engine)
    assert "version2.webapi.sql" in names(session) and "version3.sql" in names(session)
    assert [r.getMessage() for r in caplog.records] == ["Applying version2.webapi.sql", "Applying version3.sql"]
    assert "ix_snapshot_project_id" in {i["name"] for i in sqlalchemy.inspect(engine).get_indexes("snapshot")}
    session.close()


def test_a_null_installation_id_is_replaced_and_a_present_one_kept(engine):
    session = run_migrate(engine)
    Config.set(session, Config.UUID, None)
    session.close()
    session = run_migrate(engine)
    first = Config.get(session, Config.UUID)
    assert uuid.UUID(first).version == 1
    session.close()
    assert Config.get(run_migrate(engine), Config.UUID) == first


def test_available_scripts_are_ordered_by_number_then_variant(tmp_path):
    for name in ["version15.sql", "version8.sql", "version2.webapi.sql", "version2.sql", "notes.txt", "readme.sql"]:
        (tmp_path / name).write_text("SELECT 1;")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "version1.sql").write_text("SELECT 1;")
    found = m.get_available_migrations(tmp_path)
    assert [(x.name, x.version, x.webapi) for x in found] == [
        ("version2.sql", 2, False), ("version2.webapi.sql", 2, True), ("version8.sql", 8, False),
        ("version15.sql", 15, False),
    ]
    assert m.Migration("a", 1, False) == m.Migration("a", 1, False) and len({found[0], found[0]}) == 1
    assert m.get_available_migrations(tmp_path / "missing") == []


@pytest.mark.parametrize("name", ["../../etc/passwd", "version99.sql", "/tmp/version1.sql", "version1.sql/.."])
def test_only_the_package_scripts_can_be_executed(name):
    with pytest.raises(ValueError):
        m.execute_sql_file(None, name)


def test_scripts_are_valid_sql_on_an_old_schema(engine):
    with engine.begin() as c:
        c.exec_driver_sql(OLD_PROJECT)
        c.exec_driver_sql("CREATE TABLE snapshot (id VARCHAR PRIMARY KEY, project_id VARCHAR)")
        c.exec_driver_sql("CREATE TABLE scan (id VARCHAR PRIMARY KEY)")
    with orm.Session(engine) as session:
        for script in m.get_available_migrations(FOLDER):
            m.execute_sql_file(session, script.name)
        session.commit()
    assert {"pipeline_id", "run_id", "meta"} <= columns(engine, "snapshot")
