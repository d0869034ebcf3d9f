"""Database location, engine and sessions, each case in a process of its own."""
import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading

import pytest
import sqlalchemy

from ruko.db.models import get_engine, get_session, get_session_factory
from ruko.db.models.session import _generate_shortuuid, get_dsn


WEB_API = "import sys, types; sys.modules['ruko_web_api'] = types.ModuleType('ruko_web_api')\n"


def run_python(code, tmp_path, web_api=False, **env):
    """Runs `code` in a new interpreter with its own data directory; its last line of stdout as
    JSON. With `web_api`, the package is imported as the web service does (no usage reporting,
    so the import itself does not open the database)."""
    code = (WEB_API if web_api else "") + code
    environ = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
               "XDG_DATA_HOME": str(tmp_path / "data"), **env}
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environ, timeout=180,
                         stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1]), run


def test_the_same_engine_and_registry_every_time_and_a_session_per_thread():
    assert get_engine() is get_engine() and get_session() is get_session_factory() is get_session()
    registry = get_session()
    here = [registry(), registry()]
    there = []
    thread = threading.Thread(target=lambda: there.append(registry()))
    thread.start()
    thread.join()
    assert here[0] is here[1] and there[0] is not here[0]
    assert get_dsn() == os.environ["RUKO_DSN"]
    assert _generate_shortuuid() != _generate_shortuuid() and len(_generate_shortuuid()) == 22


TABLES = 19
READ_BACK = (
    "import json, os, sqlite3, ruko.db.models.session as s; "
    "made = os.path.isdir(s.USER_DATA_DIR); s.get_session(); "
    "c = sqlite3.connect(s.SQLITE_DB_PATH); "
    "print(json.dumps([made, s.get_dsn(), s.SQLITE_DB_PATH, "
    "c.execute(\"SELECT count(*) FROM sqlite_master WHERE type='table'\").fetchone()[0], "
    "[r[0] for r in c.execute('SELECT name FROM migration ORDER BY name')], "
    "c.execute(\"SELECT value FROM config WHERE key='uuid'\").fetchone()[0]]))"
)


@pytest.mark.parametrize("dsn", [None, ""])
def test_without_an_address_the_default_file_is_made_and_migrated(tmp_path, dsn):
    env = {} if dsn is None else {"RUKO_DSN": dsn}
    (made, address, path, tables, scripts, installation), _ = run_python(READ_BACK, tmp_path, **env)
    assert made and path == str(tmp_path / "data" / "ruko" / "rukocore.db") and address == "sqlite:///" + path
    assert tables == TABLES and scripts == ["version1.sql", "version2.sql", "version3.sql"]
    assert json.loads(installation)[14] == "1"  # version-1 UUID text, stored as JSON


@pytest.mark.parametrize("dsn", ["sqlite:///:memory:", "sqlite+pysqlite:///{tmp}/x.db"])
def test_sqlite_addresses_get_the_shortuuid_function_and_no_data_directory(tmp_path, dsn):
    code = (
        "import json, os, sqlalchemy, ruko.db.models.session as s; "
        "made = os.path.exists(s.USER_DATA_DIR); "
        "v = s.get_session().execute(sqlalchemy.text('SELECT shortuuid()')).scalar(); "
        "print(json.dumps([made, s.get_dsn(), len(v)]))"
    )
    dsn = dsn.format(tmp=tmp_path)
    (made, address, length), _ = run_python(code, tmp_path, RUKO_DSN=dsn)
    assert not made and address == dsn and length == 22


def test_threads_that_first_use_the_database_together_migrate_once(tmp_path):
    code = (
        "import json, threading, time, ruko.db.migrate as m, ruko.db.models.session as s\n"
        "calls = []\n"
        "original = m.migrate\n"
        "def counting(*a):\n"
        "    calls.append(1); time.sleep(0.3); original(*a)\n"
        "m.migrate = counting\n"
        "b = threading.Barrier(8)\n"
        "def use():\n"
        "    b.wait(); s.get_session()\n"
        "ts = [threading.Thread(target=use) for _ in range(8)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "print(json.dumps(len(calls)))\n"
    )
    calls, _ = run_python(code, tmp_path, web_api=True, RUKO_DSN="sqlite:///" + str(tmp_path / "t.db"))
    assert calls == 1


def test_an_unreadable_address_never_shows_its_password(tmp_path):
    code = (
        "import json, ruko.db.models.session as s\n"
        "try:\n    s.get_engine()\nexcept Exception as e:\n    print(json.dumps([type(e).__name__, str(e)]))\n"
    )
    (kind, text), run = run_python(code, tmp_path, web_api=True, RUKO_DSN="postgresql://u:hunter2secret@h:notaport/db")
    assert kind == "ArgumentError" and "hunter2secret" not in text + run.stderr + run.stdout


def test_a_postgresql_address_never_shows_its_password(tmp_path, postgres_server):
    from conftest import new_postgres_database

    url = new_postgres_database(postgres_server)
    password = postgres_server[3]
    code = (
        "import json, logging, os, sys\n"
        "logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)\n"
        "logging.getLogger('sqlalchemy.engine').setLevel(logging.INFO)\n"
        "import ruko\n"
        "from ruko.db.models import ScanConfig, get_engine, get_session\n"
        "s = get_session(); s.add(ScanConfig(config={'dsn': os.environ['RUKO_DSN'], 'url': os.environ['RUKO_DSN']}))\n"
        "s.commit(); print(get_engine(), get_engine().url)\n"
        "print(json.dumps(ruko.db.models.session.get_dsn() == os.environ['RUKO_DSN']))\n"
    )
    ok, run = run_python(code, tmp_path, RUKO_DSN=url)
    assert ok and password not in run.stdout + run.stderr and "***" in run.stdout
    import sqlalchemy

    engine = sqlalchemy.create_engine(url)
    with engine.connect() as c:
        names = sqlalchemy.inspect(engine).get_table_names()
        assert len(names) == 19
        for table in names:
            assert password not in str(c.exec_driver_sql(f"SELECT * FROM {table}").all())
        assert c.exec_driver_sql("SELECT count(*) FROM migration").scalar() == 3
    engine.dispose()


# ---------------------------------------------------------------- start-up failures

FAILED_IMPORT = (
    "import json, time\n"
    "started = time.monotonic()\n"
    "try:\n    import ruko\n"
    "except ImportError as e:\n"
    "    print(json.dumps([str(e), type(e.__cause__).__name__, time.monotonic() - started]))\n"
)


@pytest.fixture
def silent_server():
    """A port on 127.0.0.1 whose server accepts connections and never answers."""
    server = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    yield server.getsockname()[1]
    server.close()
    for connection in held:
        connection.close()


@pytest.mark.parametrize("options, shortest, longest", [("", 9, 40), ("?connect_timeout=3", 2.5, 9)],
                         ids=["default wait", "the address's wait"])
def test_a_silent_postgresql_server_ends_the_import_within_the_connect_wait(tmp_path, silent_server, options,
                                                                            shortest, longest):
    url = f"postgresql+psycopg://ruko:hunter2secret@127.0.0.1:{silent_server}/records{options}"
    (message, cause, took), run = run_python(FAILED_IMPORT, tmp_path, RUKO_DSN=url)
    assert shortest <= took < longest
    assert cause == "OperationalError" and "sqlalchemy.exc.OperationalError" in message
    assert f"(database postgresql+psycopg://ruko:***@127.0.0.1:{silent_server}/records" in message
    assert "hunter2secret" not in message + run.stderr


def test_start_up_errors_name_their_cause_and_the_database(tmp_path, postgres_server):
    host, port, user, password = postgres_server
    refused = f"postgresql+psycopg://{user}:not-{password}@{host}:{port}/postgres"
    (message, cause, _), run = run_python(FAILED_IMPORT, tmp_path, RUKO_DSN=refused)
    assert message.startswith(f"initialization failed (database postgresql+psycopg://{user}:***@{host}:{port}/postgres): "
                              "sqlalchemy.exc.OperationalError: ")
    assert "password authentication failed" in message and cause == "OperationalError"
    assert password not in message + run.stderr

    missing = "sqlite:///" + str(tmp_path / "no such folder" / "x.db")
    (message, cause, _), _ = run_python(FAILED_IMPORT, tmp_path, RUKO_DSN=missing)
    assert message == (f"initialization failed (database {missing}): sqlalchemy.exc.OperationalError: "
                       "(sqlite3.OperationalError) unable to open database file\n"
                       "(Background on this error at: https://sqlalche.me/e/21/e3q8)")
    assert cause == "OperationalError"


def test_a_database_of_a_newer_version_is_warned_about_once(tmp_path, db, database_url):
    from ruko.db.models import Migration

    db.add_all([Migration(name="version9.sql"), Migration(name="version10.webapi.sql")])
    db.commit()
    code = (
        "import json, ruko\n"
        "from ruko.db.models import get_session\n"
        "get_session(); get_session()\n"
        "print(json.dumps(True))\n"
    )
    _, run = run_python(code, tmp_path, RUKO_DSN=database_url)
    shown = sqlalchemy.engine.make_url(database_url).render_as_string(hide_password=True)
    logged = run.stdout + run.stderr
    assert [line for line in logged.splitlines() if "does not know" in line] == [
        f"WARNING:ruko.db.migrate:The database {shown} has migrations that this version of ruko does not know "
        "(version10.webapi.sql, version9.sql): it was made or upgraded by a newer version."]
    password = sqlalchemy.engine.make_url(database_url).password
    assert password is None or password not in logged


# The socket of a PostgreSQL connection: keepalive on, its idle time, interval and count, and the
# user time-out (ms), as the kernel holds them.
SOCKET_OPTIONS = (
    "import json, os, socket\n"
    "import ruko.db.models.session as s\n"
    "connection = s.get_engine().raw_connection()\n"
    "sock = socket.socket(fileno=os.dup(connection.driver_connection.fileno()))\n"
    "options = [(socket.SOL_SOCKET, socket.SO_KEEPALIVE)] + [(socket.IPPROTO_TCP, o) for o in "
    "(socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT, socket.TCP_USER_TIMEOUT)]\n"
    "print(json.dumps([sock.getsockopt(*o) for o in options]))\n"
)


# A server that goes silent mid-query is noticed by the kernel within about 30 s: idle 10 s, then
# 4 probes 5 s apart; data left unacknowledged for 30 s ends the connection. What the address
# sets itself is kept.
@pytest.mark.parametrize("options, expected", [
    ("", [1, 10, 5, 4, 30000]),
    ("?keepalives_idle=7&tcp_user_timeout=12000", [1, 7, 5, 4, 12000]),
], ids=["defaults", "the address's settings"])
def test_postgresql_connections_notice_a_vanished_server(tmp_path, postgres_server, options, expected):
    host, port, user, password = postgres_server
    url = f"postgresql+psycopg://{user}:{password}@{host}:{port}/postgres{options}"
    settings, _ = run_python(SOCKET_OPTIONS, tmp_path, web_api=True, RUKO_DSN=url)
    assert settings == expected
