"""Record models: the schema, every record kind read back from SQLite and PostgreSQL, and the
record operations."""
import datetime
import math
import subprocess
import sys
import threading

import numpy as np
import pytest
import sqlalchemy

import ruko
from ruko.db import models
from ruko.db.models import (
    ChartSubmission, Config, Contributor, Data, DataConfig, DataFeatureProfile, Issue, IssueAggregate, Metric,
    Migration, Model, Project, Scan, ScanConfig, ScanStatus, ScanType, SchemaVersion, Segment, Snapshot, User,
)
from ruko.db.models.scan import SCAN_TYPE_MAP, ScanType_
from ruko.snapshot_stage import SnapshotStage, SnapshotStatus

TABLES = {
    "chartsubmission", "datafeatureprofile", "config", "contributor", "data", "dataconfig", "model", "migration",
    "project", "scan", "scanconfig", "scantype", "issue", "issueaggregate", "segment", "metric", "schema_version",
    "snapshot", "users",
}


def test_package_publishes_the_records_and_the_schema_of_19_tables():
    assert models.__all__ == [
        "Base", "ChartSubmission", "DataFeatureProfile", "Config", "Contributor", "Data", "DataConfig", "Issue",
        "IssueAggregate", "Metric", "Migration", "Model", "Project", "Scan", "ScanStatus", "ScanConfig", "ScanType",
        "SchemaVersion", "Segment", "Snapshot", "User", "get_engine", "get_session", "get_session_factory",
    ]
    from ruko.db.models.session import close_session, get_dsn  # noqa: F401

    assert set(models.Base.metadata.tables) == TABLES
    for cls in (Scan, Snapshot, User, Config):
        assert models.Base.metadata.tables[cls.__tablename__] is cls.__table__
    assert ruko.SnapshotStage is SnapshotStage and ruko.SnapshotStatus is SnapshotStatus


def test_template_declares_its_table_only_when_imported_by_name(tmp_path):
    code = (
        "import ruko, sqlalchemy; from ruko.db.models import Base; "
        "assert 'template' not in Base.metadata.tables; "
        "from ruko.db.models.__template__ import Template; "
        "assert Base.metadata.tables['template'] is Template.__table__; "
        "e = sqlalchemy.create_engine('sqlite://'); Base.metadata.create_all(e); "
        "print(sorted(sqlalchemy.inspect(e).get_table_names()).count('template'))"
    )
    env = {"RUKO_DSN": "sqlite:///" + str(tmp_path / "t.db"), "PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "1"


def test_enumerations():
    assert [m.value for m in ScanStatus] == ["started", "completed", "failed"]
    assert ScanType_.DRIFT_METRICS.value == "DRIFT METRICS"
    assert SCAN_TYPE_MAP == {t.value: SCAN_TYPE_MAP[t.value] for t in ScanType_}
    assert SCAN_TYPE_MAP["DRIFT METRICS"] == "Drift" and "DRIFT_METRICS" not in SCAN_TYPE_MAP
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL
    assert SnapshotStage.PRE_PRODUCTION != 0 and SnapshotStage(1) is SnapshotStage.PRODUCTION


def test_unknown_constructor_keyword_is_a_type_error():
    with pytest.raises(TypeError):
        Scan(nonsense=1)
    assert Data(summary=3).summary == 3 and Data.summary is None


def raw(db, sql):
    return db.execute(sqlalchemy.text(sql)).all()


def test_every_record_kind_round_trips(db):
    user = User.get_current_user(db)
    project = Project(name="p", owner=user, selection_criteria="x > 1")
    base_data, other_data = Data(name="base", hash="h1"), Data(name="other", hash="h1")
    base_data.config = DataConfig(config_details={"dataset": {"label": "y"}, "ratio": math.nan})
    model = Model(architecture="RandomForest", label="rf")
    snapshot = Snapshot(name="s", project=project, data=base_data, comparison_data=other_data, model=model,
                        stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL, significant_features="a,b")
    start = datetime.datetime(2024, 1, 1, 10, 0, 0)
    scan = Scan(name="Scan 1", snapshot=snapshot, type=ScanType(name=ScanType_.DRIFT_METRICS.value),
                status=ScanStatus.COMPLETED, start_time=start, end_time=start + datetime.timedelta(seconds=2.5),
                config=ScanConfig(config={"drift": {"threshold": (0.1, math.inf)}}))
    parent = Segment(name="all", business_rule="", volume=10, volume_percent_total=1.0, scan=scan)
    child = Segment(name="a", business_rule="`a` > 1", volume=5, volume_percent_total=0.5, parent=parent, scan=scan)
    Issue(scan=scan, segment=child, issue="drift", metric_value=0.25, value="3")
    IssueAggregate(scan=scan, issue_name="drift", issues_found_count=3, params=["a", np.int64(2)])
    Metric(scan=scan, name="acc", value=0.9)
    db.add_all([project, scan, Contributor(user=user, project=project),
                DataFeatureProfile(hash="h1", feature="a", type=2, maximum_value=1.5),
                ChartSubmission(hash="h1", summary={"a": (["x", "y"], [np.int64(1), 2]), "b": math.nan}),
                Migration(name="version99.sql"), SchemaVersion(version=3)])
    db.commit()
    ids = {"scan": scan.id, "snapshot": snapshot.id, "data": base_data.id, "child": child.id, "parent": parent.id}
    db.expunge_all()

    scan = db.get(Scan, ids["scan"])
    assert len(ids["scan"]) == 22 and scan.status is ScanStatus.COMPLETED and scan.duration == 2.5
    assert scan.type.name == "DRIFT METRICS" and scan.created is not None and scan.modified is None
    assert scan.config.config == {"drift": {"threshold": [0.1, "inf"]}}
    assert raw(db, "SELECT status FROM scan") == [("COMPLETED",)]
    assert raw(db, "SELECT stage, status FROM snapshot") == [("PRODUCTION", "FINAL")]
    snapshot = scan.snapshot
    assert snapshot.stage is SnapshotStage.PRODUCTION and snapshot.scans == [scan]
    assert snapshot.model.label == "rf" and snapshot.project.owner.username == "demo"
    assert snapshot.data.name == "base" and snapshot.comparison_data.name == "other"
    children = {s.id: s for s in scan.segments}
    assert children[ids["child"]].parent_id == ids["parent"]
    assert [s.id for s in children[ids["parent"]].children] == [ids["child"]]
    assert scan.issues[0].segment.id == ids["child"] and scan.metrics[0].value == 0.9
    assert scan.issuesaggregate[0].issues_found_count == 3.0 and scan.issuesaggregate[0].params == ["a", 2]
    data = snapshot.data
    assert data.config.data_id == str(ids["data"]) and data.config.data is data
    assert data.config.config_details == {"dataset": {"label": "y"}, "ratio": "nan"}
    assert [p.feature for p in data.feature_profiles] == ["a"] == [p.feature for p in snapshot.comparison_data.feature_profiles]
    profile = data.feature_profiles[0]
    assert (profile.num_missing_values, profile.percentage_missing_values) == (0, 0.0)
    chart = db.query(ChartSubmission).one()
    assert chart.summary == {"a": [["x", "y"], [1, 2]], "b": "nan"} and isinstance(chart.id, int)
    project = snapshot.project
    assert project.deleted is False and project.modified is None and project.selection_criteria == "x > 1"
    assert [c.read_only for c in project.contributors] == [False] and project.contributors[0].user.users
    assert project.owner.is_active is True and project.owner.projects == [project]
    assert db.get(Migration, "version99.sql").date is not None
    assert repr(db.query(SchemaVersion).one()) == "<RUKO:Schema version 3>"

    project.name = "renamed"
    db.commit()
    assert project.modified is not None and project.created < project.modified + datetime.timedelta(seconds=1)


def test_data_config_and_feature_profile_keys_are_not_enforced(db):
    db.add_all([DataConfig(data_id="12345", config_details=None), DataFeatureProfile(hash="nowhere", feature="a")])
    db.commit()
    db.expunge_all()
    assert db.query(DataConfig).one().data is None
    assert db.query(DataFeatureProfile).one().data is None


def test_snapshots_and_scans_come_back_oldest_first(db):
    project = Project(name="p")
    for year in (2023, 2020, 2022):
        Snapshot(name=str(year), project=project, created=datetime.datetime(year, 1, 1))
    db.add(project)
    db.commit()
    db.expunge_all()
    assert [s.name for s in db.query(Project).one().snapshots] == ["2020", "2022", "2023"]


@pytest.mark.parametrize(
    "given, stored",
    [
        ({"password": "p", "Api_Key": "k", "db_dsn": "x", "n": 1}, {"password": "***", "Api_Key": "***", "db_dsn": "***", "n": 1}),
        ({"a": ["postgresql://u:hunter2@h:5432/db", ("x", {"TOKEN": 5})]},
         {"a": ["postgresql://u:***@h:5432/db", ["x", {"TOKEN": "***"}]]}),
        ({"secret": None, "url": "https://example.org/a:b"}, {"secret": None, "url": "https://example.org/a:b"}),
    ],
)
@pytest.mark.parametrize("make", [lambda v: ScanConfig(config=v), lambda v: DataConfig(config_details=v)])
def test_stored_configurations_never_hold_secrets(db, make, given, stored):
    row = make(given)
    db.add(row)
    db.commit()
    key = row.id
    db.expunge_all()
    again = db.get(type(row), key)
    assert (again.config if isinstance(row, ScanConfig) else again.config_details) == stored
    assert "hunter2" not in str(raw(db, f"SELECT * FROM {row.__tablename__}"))


def test_user_password_is_stored_as_a_salted_hash(db):
    user = User(username="u", password="hunter2", full_name="U Ser", roles="a,b")
    db.add(user)
    db.commit()
    stored = raw(db, "SELECT password FROM users WHERE username = 'u'")[0][0]
    assert "hunter2" not in stored and stored.startswith("scrypt:")
    assert user.check_password("hunter2") and not user.check_password("hunter3")
    assert User(password="hunter2").password != stored  # salted
    assert "hunter2" not in repr(user) and "password" not in user.__json__()
    assert repr(user) == f'<User [{user.id}] u "U Ser">' and user.rolenames == ["a", "b"]
    with pytest.raises(TypeError):
        User(password=b"bytes")


@pytest.mark.parametrize("roles, names", [(None, []), ("", [""]), ("a, b", ["a", " b"])])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_text_forms_and_json_field_lists():
    assert str(Config(key="telemetry-enabled", value=True)) == "<RUKO:Config telemetry-enabled=True>"
    assert repr(Segment(id="s", scan_id="c", business_rule="r", volume_percent_total=1e-05)) == "<Segment s: c r 1e-05>"
    assert repr(Segment(id="s")).endswith(" None None None>")
    assert repr(User(username="x")) == '<User [None] x "None">'
    assert Contributor().__json__() == ("id", "user_id", "project_id", "read_only")
    assert len(Snapshot().__json__()) == 13 and Snapshot().__json__()[-1] == "meta"
    assert Project().__json__()[5] == "owner"
    assert Scan(start_time=datetime.datetime(2024, 1, 1)).duration == 0


def test_config_operations(db):
    assert Config.get(db, "missing") is None and db.query(Config).filter_by(key="missing").count() == 0
    assert Config.get_current_project_id(db) is None
    Config.set(db, Config.TELEMETRY_ENABLED, True)
    Config.set(db, "k", "one")
    Config.set(db, "k", "two")
    db.expunge_all()
    assert Config.get(db, Config.TELEMETRY_ENABLED) is True and Config.get(db, "k") == "two"
    assert db.query(Config).filter_by(key="k").count() == 1


@pytest.mark.parametrize("operation", [lambda db: Config.set(db, "k", "v"), User.get_current_user])
def test_a_failed_write_is_rolled_back_and_the_session_stays_usable(db, operation):
    db.add(Migration(name="dup.sql"))
    db.commit()
    db.add(Migration(name="dup.sql"))
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        operation(db)
    operation(db)  # the session is usable again
    assert db.query(Migration).filter_by(name="dup.sql").count() == 1


def test_default_user_is_found_or_created_once(db):
    first = User.get_current_user(db)
    assert User.get_current_user(db) is first and first.password is None and first.rolenames == []
    assert db.query(User).count() == 1


def test_threads_create_one_default_user(database_url):
    from sqlalchemy import orm

    from ruko.db.migrate import migrate
    from ruko.db.serializer import json_serializer

    engine = sqlalchemy.create_engine(database_url, json_serializer=json_serializer,
                                      **({"connect_args": {"check_same_thread": False}} if "sqlite" in database_url else {}))
    registry = orm.scoped_session(orm.sessionmaker(bind=engine))
    migrate(engine, registry)
    barrier, errors = threading.Barrier(6), []

    def work():
        barrier.wait()
        try:
            User.get_current_user(registry)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
        finally:
            registry.remove()

    threads = [threading.Thread(target=work) for _ in range(6)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert not errors
    assert registry.query(User).filter_by(username="demo").count() == 1
    registry.remove()
    engine.dispose()


def test_project_to_db_makes_an_unstored_record_owned_by_the_default_user(db):
    class UserProject:
        name = "proj"
        _selection_criteria = "a == 1"

    record = Project.to_db(db, UserProject())
    assert record.id is None and record.owner.username == "demo" and record.selection_criteria == "a == 1"
    db.add(record)
    db.commit()
    assert len(record.id) == 22 and record.deleted is False
