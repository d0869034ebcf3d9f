"""Test-run isolation: a temporary database and no usage reporting.

The environment is set before the package is first imported, so the import never touches the
user's data directory or the network.
"""
import os
import sys
import tempfile
import types

_TMP = tempfile.mkdtemp(prefix="ruko-tests-")
os.environ.setdefault("RUKO_DSN", "sqlite:///" + os.path.join(_TMP, "ruko.db"))
# A loaded module of this name switches usage reporting off for the whole process.
sys.modules.setdefault("ruko_web_api", types.ModuleType("ruko_web_api"))
# Great Expectations' own usage statistics stay off for the contexts that tests build themselves.
os.environ.setdefault("GE_USAGE_STATS", "FALSE")


# ---------------------------------------------------------------- databases
# Record tests run against a fresh SQLite file and, where Debian's PostgreSQL server binaries are
# installed, against a fresh database of a PostgreSQL server that the tests start themselves.
import contextlib  # noqa: E402
import glob  # noqa: E402
import itertools  # noqa: E402
import secrets  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402

import pytest  # noqa: E402

PG_SKIP_REASON = "PostgreSQL server binaries (Debian's postgresql package: initdb, pg_ctl) are not installed"


def _postgres_bindir():
    for bindir in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if all(os.access(os.path.join(bindir, tool), os.X_OK) for tool in ("initdb", "pg_ctl")):
            return bindir
    return None


def _free_port():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def postgres_server():
    """A PostgreSQL server on 127.0.0.1 at a free port with password authentication, in a
    temporary directory that is removed afterwards: (host, port, user, password)."""
    bindir = _postgres_bindir()
    if bindir is None:
        pytest.skip(PG_SKIP_REASON)
    pytest.importorskip("psycopg", reason="the PostgreSQL driver psycopg is not installed (extra 'test')")
    root = tempfile.mkdtemp(prefix="ruko-pg-")
    os.chmod(root, 0o755)
    data, pwfile, log = (os.path.join(root, name) for name in ("data", "pwfile", "server.log"))
    user, password = "ruko", secrets.token_hex(12)
    with open(pwfile, "w") as f:
        f.write(password + "\n")
    prefix = []
    if os.geteuid() == 0:  # the server refuses to run as root
        shutil.chown(root, "postgres", "postgres")
        shutil.chown(pwfile, "postgres", "postgres")
        prefix = ["runuser", "-u", "postgres", "--"]
    port = _free_port()

    def run(*args):
        subprocess.run(prefix + list(args), check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)

    run(os.path.join(bindir, "initdb"), "-D", data, "-U", user, "--pwfile", pwfile, "-A", "scram-sha-256",
        "-E", "UTF8")
    run(os.path.join(bindir, "pg_ctl"), "-D", data, "-l", log, "-w", "-t", "60", "-o",
        f"-c listen_addresses=127.0.0.1 -p {port} -k {root}", "start")
    try:
        yield ("127.0.0.1", port, user, password)
    finally:
        run(os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop")
        shutil.rmtree(root, ignore_errors=True)


_database_numbers = itertools.count()


def new_postgres_database(server):
    """The address of a new empty database on `server`."""
    import sqlalchemy

    host, port, user, password = server
    admin = sqlalchemy.create_engine(f"postgresql+psycopg://{user}:{password}@{host}:{port}/postgres",
                                     isolation_level="AUTOCOMMIT")
    name = f"ruko_test_{os.getpid()}_{next(_database_numbers)}"
    with admin.connect() as connection:
        connection.exec_driver_sql(f"CREATE DATABASE {name}")
    admin.dispose()
    return f"postgresql+psycopg://{user}:{password}@{host}:{port}/{name}"


@pytest.fixture(params=["sqlite", "postgresql"])
def database_url(request, tmp_path):
    """The address of a new empty database of each backend."""
    if request.param == "sqlite":
        return "sqlite:///" + str(tmp_path / "records.db")
    return new_postgres_database(request.getfixturevalue("postgres_server"))


@pytest.fixture
def db(database_url):
    """A session on a new database migrated as the package migrates its own."""
    import sqlalchemy
    from sqlalchemy import orm

    from ruko.db.migrate import migrate
    from ruko.db.serializer import json_serializer

    engine = sqlalchemy.create_engine(database_url, json_serializer=json_serializer)
    registry = orm.scoped_session(orm.sessionmaker(bind=engine))
    migrate(engine, registry)
    session = registry()
    yield session
    session.close()
    registry.remove()
    engine.dispose()


# ---------------------------------------------------------------- dashboard
# The dashboard service is our own stand-in (tools/dashboard_standin.py) on 127.0.0.1, reached
# through the real requests client.
@pytest.fixture(scope="session")
def _dashboard_server():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "tools"))
    from dashboard_standin import Standin

    standin = Standin().start()
    yield standin
    standin.stop()


@pytest.fixture
def dashboard(_dashboard_server):
    """The stand-in with its default answers and no recorded requests; logged out afterwards."""
    _dashboard_server.reset()
    yield _dashboard_server
    import ruko.saas

    ruko.saas.logout()
    _dashboard_server.reset()


@pytest.fixture
def restore_registries():
    """The registered drift measures and binnings as they were before the test."""
    from ruko import calculation_handlers as ch
    from ruko import drift_measures as dm
    drift, concept = list(dm.DRIFT_MEASURES), list(dm.CONCEPT_DRIFT_MEASURES)
    binners = dict(ch.HISTOGRAM_CALCULATION_HANDLERS)
    yield
    dm.DRIFT_MEASURES[:] = drift
    dm.CONCEPT_DRIFT_MEASURES[:] = concept
    ch.HISTOGRAM_CALCULATION_HANDLERS.clear()
    ch.HISTOGRAM_CALCULATION_HANDLERS.update(binners)


@pytest.fixture
def started():
    """The number of SCAN_STARTED events so far, in a one-item list."""
    from ruko.db.events import Events, register_handler

    count = [0]

    def handler(snapshot, holder, scan_type):
        count[0] += 1

    register_handler(Events.SCAN_STARTED, handler)  # held weakly: this frame keeps it alive
    yield count
