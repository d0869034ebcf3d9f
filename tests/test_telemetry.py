"""Usage reporting against a loopback HTTP server of our own, each process with its own database."""
import json
import os
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

import ruko
from ruko import telemetry

COMMON = ["event_name", "time", "uuid", "sid", "interactive"]
REPORTS = "/api/telemetry"  # where the processes below send their reports, on the dashboard stand-in


def run(code, tmp_path, url, timeout=60):
    """Runs `code` after `import ruko` in a new process whose database is tmp_path/ruko.db."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_DATA_HOME": str(tmp_path / "data"), "RUKO_DSN": "sqlite:///" + str(tmp_path / "ruko.db"),
           "RUKO_TELEMETRY_URL": url}
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", "import ruko\n" + code], capture_output=True, text=True, env=env,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done, time.monotonic() - started


def installation_id(tmp_path):
    with sqlite3.connect(tmp_path / "ruko.db") as c:
        return json.loads(c.execute("SELECT value FROM config WHERE key = 'uuid'").fetchone()[0])


def reports(dashboard):
    return dashboard.bodies(REPORTS)


def names(dashboard):
    return [body["event_name"] for body in reports(dashboard)]


def test_import_creates_and_migrates_the_database_and_sends_nothing_while_disabled(tmp_path, dashboard):
    done, _ = run("from ruko.db.events import handle_event, Events\nhandle_event(Events._TEST)\n"
                  "ruko.send_telemetry('x')\nprint(ruko.is_telemetry_enabled())", tmp_path, dashboard.url + REPORTS)
    assert done.stdout == "False\n" and done.stderr == ""
    with sqlite3.connect(tmp_path / "ruko.db") as c:
        assert c.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table'").fetchone()[0] == 19
        assert [r[0] for r in c.execute("SELECT name FROM migration ORDER BY name")] == [
            "version1.sql", "version2.sql", "version3.sql"]
    assert len(installation_id(tmp_path)) == 36
    time.sleep(0.2)
    assert dashboard.paths() == []


def test_reports_of_an_opted_in_installation(tmp_path, dashboard):
    started = time.time()
    run("ruko.enable_telemetry()\n"
        "from ruko.db.events import handle_event, Events\n"
        "from ruko.db.models import Data\n"
        "handle_event(Events._TEST, object())\n"
        "handle_event(Events.DB_RECORD_CREATED, Data())\n", tmp_path, dashboard.url + REPORTS)
    run("pass", tmp_path, dashboard.url + REPORTS)  # a later process reads the stored choice
    assert set(dashboard.paths()) == {REPORTS}
    bodies = {body["event_name"]: body for body in reports(dashboard)}
    assert sorted(names(dashboard)) == sorted(["telemetry-enabled", "test-event", "db-record-created",
                                              "library-exit", "library-startup", "library-exit"])
    enabled = bodies["telemetry-enabled"]
    assert list(enabled) == COMMON + ["ruko_version", "python_version", "platform"]
    assert enabled["ruko_version"] == ruko.__version__ and enabled["platform"] == sys.platform
    assert enabled["python_version"] == "{}.{}.{}".format(*sys.version_info[:3])
    assert bodies["test-event"]["value"] is None and bodies["db-record-created"]["value"] == "data"
    assert list(bodies["library-exit"]) == COMMON + ["value"] and isinstance(bodies["library-exit"]["value"], int)
    assert list(bodies["library-startup"]) == COMMON
    for body in bodies.values():
        assert body["uuid"] == installation_id(tmp_path) and body["interactive"] is False
        assert started - 5 < body["time"] < time.time() + 5  # true epoch seconds
    assert bodies["library-startup"]["sid"] != bodies["telemetry-enabled"]["sid"]


def test_opting_out_and_in_again_reports_events_again(tmp_path, dashboard):
    run("from ruko.db.events import handle_event, Events\n"
        "ruko.enable_telemetry(); ruko.disable_telemetry(); handle_event(Events._TEST)\n"
        "ruko.send_telemetry('dropped'); ruko.enable_telemetry(); handle_event(Events._TEST2)\n"
        "ruko.disable_telemetry()\n", tmp_path, dashboard.url + REPORTS)
    assert sorted(names(dashboard)) == ["telemetry-enabled", "telemetry-enabled", "test-event-2"]


@pytest.mark.parametrize("slow", [False, True])
def test_a_dead_or_slow_dashboard_neither_prints_nor_holds_up_the_caller(tmp_path, dashboard, slow):
    if slow:
        dashboard.stall(REPORTS, 5.0)
        url = dashboard.url + REPORTS
    else:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{s.getsockname()[1]}/api/telemetry"  # nothing listens once closed
    code = ("import time\nruko.enable_telemetry()\nt = time.monotonic()\n"
            "for _ in range(20): ruko.send_telemetry('x')\n"
            "print(round(time.monotonic() - t, 3))\n")
    done, elapsed = run(code, tmp_path, url)
    assert float(done.stdout) < 1.0 and done.stderr == ""
    assert elapsed < 45  # the exit report waits for its 3 s time-out at most, the queued ones run in parallel


def test_the_web_service_module_keeps_reporting_off():
    # The test session loads a module named ruko_web_api before the package (conftest).
    assert telemetry.is_telemetry_enabled() is False and telemetry.UUID is None
    assert telemetry.api_event_telemetry not in ruko.db.events.GLOBAL_HANDLERS
    assert telemetry.__all__ == ["enable_telemetry", "disable_telemetry", "send_telemetry"]
