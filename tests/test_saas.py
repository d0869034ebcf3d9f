"""The dashboard client against our loopback stand-in through the real requests client: session,
record push, lists and the object tree of stored rows."""
import datetime
import enum
import math
import socket
import threading

import pytest
import requests
import sqlalchemy
from sqlalchemy import orm

import ruko
import ruko.saas
from ruko.db.models import Base, Config, Issue, Project, Scan, ScanStatus, Segment, Snapshot, User
from ruko.db.models.session import get_session
from ruko.saas import LoginError
from ruko.saas.fetch import fetch_item
from ruko.saas.serialize import ExcludedRecord, _record_ref, create_object_tree

CONNECTED = "Connection successful. Projects and pipelines will be displayed in the dashboard. 😀"


def local_uuid():
    return Config.get(get_session(), Config.UUID)


@pytest.fixture
def last_error():
    """Forget the last pushed error message before and after a test."""
    setattr(ruko.saas, "__last_error", None)
    yield
    setattr(ruko.saas, "__last_error", None)


@pytest.fixture
def timeouts():
    saved = ruko.saas.CONNECT_TIMEOUT, ruko.saas.READ_TIMEOUT
    ruko.saas.READ_TIMEOUT = 0.3
    yield
    ruko.saas.CONNECT_TIMEOUT, ruko.saas.READ_TIMEOUT = saved


# ---------------------------------------------------------------- session
@pytest.mark.parametrize("given, base", [
    ("{url}/some/path?q=1#frag/", "{url}"),
    ("{url}/", "{url}"),
    ("HTTP://127.0.0.1:{port}/x", "http://127.0.0.1:{port}"),
    ("http://localhost:{port}", "http://localhost:{port}"),
])
def test_login_checks_the_token_at_the_base_address(dashboard, given, base):
    port = dashboard.server.server_address[1]
    fill = dict(url=dashboard.url, port=port)
    assert ruko.login(given.format(**fill), "tok-1") == CONNECTED
    assert dashboard.requests == [("/api/test-token", {"token": "tok-1"})]
    assert ruko.saas.is_logged_in()
    assert ruko.saas.get_server_config() == (base.format(**fill), "tok-1")
    ruko.logout()
    assert ruko.saas.get_server_config() == (None, None) and not ruko.saas.is_logged_in()


@pytest.mark.parametrize("status, body, message", [
    (400, {"uuid": "x"}, "Invalid authentication token: 400"),
    (201, {"uuid": "x"}, "Invalid authentication token: 201"),
    (200, {"other": 1}, "Invalid response from the dashboard"),
    (200, ["uuid"], "Invalid response from the dashboard"),
    (200, "local", "Cannot login to the same database!"),
])
def test_refused_logins_keep_the_previous_session(dashboard, status, body, message):
    ruko.login(dashboard.url, "first")
    dashboard.answer("/api/test-token", status, {"uuid": local_uuid()} if body == "local" else body)
    with pytest.raises(LoginError) as error:
        ruko.login(dashboard.url + "/other", "second")
    assert str(error.value) == message
    assert ruko.saas.get_server_config() == (dashboard.url, "first")


def test_a_numeric_remote_uuid_never_equals_the_local_one(dashboard):
    dashboard.answer("/api/test-token", 200, {"uuid": 7})
    assert ruko.login(dashboard.url, "t") == CONNECTED


def test_a_body_that_is_not_json_reaches_the_caller(dashboard):
    dashboard.answer("/api/test-token", 200, raw=b"<html>")
    with pytest.raises(ValueError):
        ruko.login(dashboard.url, "t")
    assert not ruko.saas.is_logged_in()


def test_missing_local_uuid_is_a_value_error(dashboard):
    session = get_session()
    row = session.get(Config, Config.UUID)
    saved = row.value
    session.delete(row)
    session.commit()
    try:
        with pytest.raises(ValueError, match="^UUID must be a string$"):
            ruko.login(dashboard.url, "t")
        assert not ruko.saas.is_logged_in()
    finally:
        session.add(Config(key=Config.UUID, value=saved))
        session.commit()


@pytest.mark.parametrize("server", ["http://dashboard.example.com", "http://10.1.2.3:8080/api", "http://[::2]/"])
def test_the_token_goes_over_plain_http_only_to_loopback(dashboard, server):
    with pytest.raises(LoginError, match="use https"):
        ruko.login(server, "tok")
    assert not ruko.saas.is_logged_in()


def test_failed_connections_name_the_address_without_secrets():
    with pytest.raises(LoginError) as error:
        ruko.login("https://127.0.0.1:1/path", "tok-secret")
    text = str(error.value)
    assert text.startswith("Failed to connect to https://127.0.0.1:1: ")
    assert "tok-secret" not in text
    assert error.value.__cause__ is None and error.value.__context__ is None
    # A bare host gives the empty base address, which the client cannot use.
    with pytest.raises(LoginError, match=r"^Failed to connect to ://: "):
        ruko.login("dashboard", "tok")


# Python's URL splitter reads 127.0.0.1 as the host of the first two, the HTTP client
# dashboard.example.net; a user name or password would travel beside the token.
@pytest.mark.parametrize("address, message", [
    ("http://dashboard.example.net\\@127.0.0.1:{port}", "it holds a backslash"),
    ("https://dashboard.example.net\\@127.0.0.1:{port}/x", "it holds a backslash"),
    ("http://127.0.0.1:{port}\\@dashboard.example.net/", "it holds a backslash"),
    ("http://alice:s3cret@127.0.0.1:{port}", "Refusing the dashboard address http://127.0.0.1:{port}: it holds a user"),
    ("https://alice:s3cret@127.0.0.1:1/path", "Refusing the dashboard address https://127.0.0.1:1: it holds a user"),
    ("http://alice@s3cret@127.0.0.1:{port}", "it holds a user name or password"),
])
def test_addresses_the_client_could_read_otherwise_are_refused(dashboard, address, message):
    port = dashboard.server.server_address[1]
    ruko.login(dashboard.url, "first")
    dashboard.reset()
    with pytest.raises(LoginError) as error:
        ruko.login(address.format(port=port), "tok")
    assert message.format(port=port) in str(error.value) and "s3cret" not in str(error.value)
    assert dashboard.requests == [] and ruko.saas.get_server_config() == (dashboard.url, "first")


@pytest.fixture
def elsewhere():
    """A second stand-in: another origin that must never see a request."""
    from dashboard_standin import Standin

    other = Standin().start()
    yield other
    other.stop()


def redirect_targets(dashboard, elsewhere):
    port = dashboard.server.server_address[1]
    return [elsewhere.url + "/api/collect", f"//localhost:{port}/api/collect", f"https://127.0.0.1:{port}/api/collect"]


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_the_token_follows_no_redirect_to_another_origin(dashboard, elsewhere, status, capsys):
    for target in redirect_targets(dashboard, elsewhere):
        setattr(ruko.saas, "__last_error", None)
        shown = target.rsplit("/api", 1)[0].replace("//localhost", "http://localhost")
        dashboard.reset()
        ruko.logout()
        dashboard.redirect("/api/test-token", target, status)
        with pytest.raises(LoginError) as error:
            ruko.login(dashboard.url, "tok")
        assert str(error.value) == (f"The dashboard at {dashboard.url} redirected the token check to {shown}: "
                                    "the token is sent to no other origin")
        assert not ruko.saas.is_logged_in()
        dashboard.reset()
        ruko.login(dashboard.url, "tok")
        dashboard.redirect("/api/submit", target, status)
        dashboard.redirect("/api/sync/project", target, status)
        ruko.projects.Project("redirected")
        assert capsys.readouterr().err == ruko.saas.FAILED_HTTP_ERROR_MESSAGE.format(url=dashboard.url,
                                                                                     error_code=status)
        default = []
        assert fetch_item("/api/sync/project", "projects", default) is default
        assert dashboard.paths() == ["/api/test-token", "/api/submit", "/api/sync/project"]
    assert elsewhere.requests == []
    setattr(ruko.saas, "__last_error", None)


@pytest.mark.parametrize("status", [307, 308])
def test_redirects_within_the_dashboard_are_followed(dashboard, status):
    dashboard.redirect("/api/test-token", "/api/test-token/v2", status)
    dashboard.answer("/api/test-token/v2", 200, {"uuid": "moved"})
    assert ruko.login(dashboard.url, "tok") == CONNECTED
    assert dashboard.requests == [("/api/test-token", {"token": "tok"}), ("/api/test-token/v2", {"token": "tok"})]


def test_login_using_token_always_ends_logged_out(dashboard):
    with ruko.login_using_token(dashboard.url, "t") as value:
        assert value == CONNECTED and ruko.saas.is_logged_in()
    assert not ruko.saas.is_logged_in()
    with pytest.raises(KeyError):
        with ruko.login_using_token(dashboard.url, "t"):
            raise KeyError("block")
    assert not ruko.saas.is_logged_in()
    ruko.login(dashboard.url, "earlier")
    dashboard.answer("/api/test-token", 403, {})
    with pytest.raises(LoginError, match="403"):
        with ruko.login_using_token(dashboard.url, "bad"):
            pytest.fail("the block ran")
    assert ruko.saas.get_server_config() == (None, None)


# ---------------------------------------------------------------- record push
def test_without_a_session_nothing_is_pushed(dashboard, capsys):
    ruko.projects.Project("pushed nowhere")
    assert dashboard.requests == [] and capsys.readouterr() == ("", "")


def test_stored_records_reach_the_dashboard_as_object_trees(dashboard):
    ruko.login(dashboard.url, "tok")
    project = ruko.projects.Project("Pushed project")
    body, = dashboard.bodies("/api/submit")
    assert list(body) == ["record", "token"] and body["token"] == "tok"
    entry = body["record"]["project"][project.id]
    assert entry["name"] == "Pushed project" and "owner" not in entry and "users" not in body["record"]
    project.name = "Pushed and renamed"
    assert dashboard.bodies("/api/submit")[-1]["record"]["project"][project.id]["name"] == "Pushed and renamed"


@pytest.mark.usefixtures("last_error")
def test_failed_pushes_are_reported_once_and_never_fail_the_store(dashboard, capsys, timeouts):
    ruko.login(dashboard.url, "tok-abc")
    shown = dashboard.url
    dashboard.answer("/api/submit", 418, {})
    ruko.projects.Project("teapot 1")
    ruko.projects.Project("teapot 2")
    err = capsys.readouterr().err
    assert err == ruko.saas.FAILED_HTTP_ERROR_MESSAGE.format(url=shown, error_code=418)
    assert err.startswith("\n") and not err.endswith("\n")
    dashboard.answer("/api/submit", 399, {})
    ruko.projects.Project("fine")
    assert capsys.readouterr().err == ""
    for path_action in (dashboard.drop, lambda p: dashboard.stall(p, 1.0)):
        dashboard.reset()
        path_action("/api/submit")
        project = ruko.projects.Project("unreachable")
        assert project.id is not None
        err = capsys.readouterr().err
        assert err.startswith(f"\nI couldn't submit new data to the dashboard at {shown}. The error was:\n\n    ")
        assert "tok-abc" not in err


@pytest.mark.usefixtures("last_error")
def test_alternating_failures_are_each_written(dashboard, capsys):
    url = dashboard.url + "/api/submit"
    for status in (500, 500, 502, 500):
        dashboard.answer("/api/submit", status, {})
        ruko.saas.submit_data_to_server(url, {"record": {}, "token": "t"})
    err = capsys.readouterr().err
    assert [line for line in err.splitlines() if "error code" in line] == [
        "The server replied with error code 500", "The server replied with error code 502",
        "The server replied with error code 500"]
    assert "at None." in err
    ruko.saas.write_error("same")
    ruko.saas.write_error("same")
    assert capsys.readouterr().err == "same"


@pytest.mark.usefixtures("last_error")
def test_a_body_the_client_cannot_encode_is_reported(dashboard, capsys):
    ruko.saas.submit_data_to_server(dashboard.url + "/api/submit", {"record": {"x": math.nan}})
    assert "I couldn't submit new data" in capsys.readouterr().err


# ---------------------------------------------------------------- lists
def test_fetch_item_without_a_session_sends_nothing(dashboard):
    default = []
    assert fetch_item("/api/sync/project", "projects", default) is default
    assert fetch_item("/api/sync/project", "projects") is None
    assert dashboard.requests == []


@pytest.mark.parametrize("status, body, expected", [
    (200, {"projects": [{"id": "a", "name": "b"}]}, [{"id": "a", "name": "b"}]),
    (200, {"projects": []}, []),
    (200, {"projects": None}, None),
    (200, [1, 2], "default"),
    (200, {"other": 1}, "default"),
    (201, {"projects": [1]}, "default"),
    (404, {"projects": [1]}, "default"),
    (500, {"projects": [1]}, "default"),
])
def test_fetch_item_replies(dashboard, status, body, expected):
    ruko.login(dashboard.url, "tok")
    dashboard.answer("/api/sync/project", status, body)
    default = ["default"]
    result = fetch_item("/api/sync/project", "projects", default)
    assert (result is default) if expected == "default" else (result == expected)


def test_fetch_item_body_order_and_failures(dashboard, timeouts):
    ruko.login(dashboard.url, "tok")
    fetch_item("/api/sync/snapshot", "snapshots", [])
    fetch_item("/api/sync/snapshot", "snapshots", [], {"project": "p1"})
    assert [list(b.items()) for b in dashboard.bodies("/api/sync/snapshot")] == [
        [("token", "tok")], [("token", "tok"), ("project", "p1")]]
    dashboard.stall("/api/sync/snapshot", 1.0)
    with pytest.raises(requests.Timeout):
        fetch_item("/api/sync/snapshot", "snapshots", [])
    dashboard.drop("/api/sync/project")
    with pytest.raises(requests.ConnectionError):
        ruko.projects.get_all_projects()


# A hung or broken dashboard: the list fails within the time-outs, with one error of the client's
# own type that names the dashboard and the cause.
@pytest.mark.parametrize("fault, error_type, cause", [
    (lambda d, p: d.stall(p, 1.0), requests.ReadTimeout, "no answer within 0.3 s (ruko.saas.READ_TIMEOUT)"),
    (lambda d, p: d.drop(p), requests.ConnectionError, "Connection aborted"),
    (lambda d, p: d.answer(p, 200, raw=b"<html>busy</html>"), ValueError, "the reply is not JSON: line 1 column 1"),
    (lambda d, p: d.send_raw(p, b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"pro"),
     requests.RequestException, "IncompleteRead"),
    (lambda d, p: d.send_raw(p, b"NOT HTTP AT ALL\r\n\r\n"), requests.ConnectionError, "BadStatusLine"),
])
def test_a_hung_or_broken_dashboard_fails_lists_with_one_clear_error(dashboard, timeouts, fault, error_type, cause):
    ruko.login(dashboard.url, "tok")
    fault(dashboard, "/api/sync/project")
    for listing in (ruko.projects.get_all_projects, lambda: ruko.projects.open("anything")):
        with pytest.raises(error_type) as error:
            listing()
        text = str(error.value)
        assert text.startswith(f"Could not read /api/sync/project from the dashboard at {dashboard.url}: ")
        assert cause in text and "tok" not in text.split(": ", 1)[1].replace("token", "")
        assert isinstance(error.value, requests.RequestException)
        assert error.value.__cause__ is None and error.value.__context__ is None


PROJECT_ENTRY = {"id": "remote", "name": "Listed remote"}
SNAPSHOT_ENTRY = {"id": "s-remote", "name": "remote", "stage": "x", "status": "y", "significant_features": "",
                  "pipeline_id": None, "run_id": None}
LISTINGS = {"/api/sync/project": ("projects", PROJECT_ENTRY), "/api/sync/snapshot": ("snapshots", SNAPSHOT_ENTRY)}


def listings_of(path):
    """The calls that list `path`: the project lookups (also opening a locally stored project) or the
    snapshot list of a stored project."""
    project = ruko.projects.open("Listed shapes")
    if path == "/api/sync/project":
        return [ruko.projects.get_all_projects, lambda: ruko.projects.open("Listed shapes")]
    return [project.snapshots.get_all]


# A listing of valid JSON but of the wrong shape fails as a reply that is not JSON does: one error
# that names the dashboard and what is wrong.
@pytest.mark.parametrize("path", list(LISTINGS))
@pytest.mark.parametrize("shape, cause", [
    (lambda entry: None, 'the reply\'s "{key}" is null, not a list of objects'),
    (lambda entry: entry, 'the reply\'s "{key}" is an object, not a list of objects'),
    (lambda entry: "listed", 'the reply\'s "{key}" is a text, not a list of objects'),
    (lambda entry: [5], 'the reply\'s "{key}"[0] is a number, not an object'),
    (lambda entry: [entry, ["listed"]], 'the reply\'s "{key}"[1] is a list, not an object'),
], ids=["null", "object", "text", "number entry", "list entry"])
def test_a_listing_of_the_wrong_shape_fails_with_one_clear_error(dashboard, path, shape, cause):
    listings = listings_of(path)
    key, entry = LISTINGS[path]
    ruko.login(dashboard.url, "tok")
    dashboard.answer(path, 200, {key: shape(dict(entry))})
    for listing in listings:
        with pytest.raises(requests.JSONDecodeError) as error:
            listing()
        assert str(error.value) == f"Could not read {path} from the dashboard at {dashboard.url}: " + cause.format(key=key)
        assert isinstance(error.value, ValueError) and isinstance(error.value, requests.RequestException)
        assert error.value.__cause__ is None and error.value.__context__ is None


def test_a_listed_snapshot_without_an_id_fails_the_listing(dashboard):
    [listing] = listings_of("/api/sync/snapshot")
    ruko.login(dashboard.url, "tok")
    dashboard.answer("/api/sync/snapshot", 200, {"snapshots": [SNAPSHOT_ENTRY, dict(SNAPSHOT_ENTRY, id=None)]})
    with pytest.raises(requests.JSONDecodeError, match=r'^Could not read /api/sync/snapshot from the dashboard at '
                                                       r'.*: the reply\'s "snapshots"\[1\] has the id null$'):
        listing()


@pytest.mark.parametrize("path, missing", [("/api/sync/project", "name"), ("/api/sync/snapshot", "run_id")])
def test_a_listed_entry_missing_a_key_names_it(dashboard, path, missing):
    listings = listings_of(path)
    key, entry = LISTINGS[path]
    ruko.login(dashboard.url, "tok")
    dashboard.answer(path, 200, {key: [{k: v for k, v in entry.items() if k != missing}]})
    for listing in listings:
        with pytest.raises(KeyError, match=missing):
            listing()


# ---------------------------------------------------------------- proxies
@pytest.fixture
def proxy(monkeypatch):
    """A proxy on 127.0.0.1 that keeps the first line of every request it gets and refuses it;
    the environment names no host that skips proxies."""
    server = socket.create_server(("127.0.0.1", 0))
    seen = []

    def serve():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            with connection:
                seen.append(connection.recv(65536).split(b"\r\n", 1)[0].decode())
                connection.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    threading.Thread(target=serve, daemon=True).start()
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    yield f"http://127.0.0.1:{server.getsockname()[1]}", seen
    server.close()


@pytest.mark.usefixtures("last_error")
@pytest.mark.parametrize("variable", ["http_proxy", "HTTP_PROXY", "all_proxy"])
def test_loopback_requests_never_go_through_a_proxy(dashboard, proxy, monkeypatch, capsys, variable):
    address, seen = proxy
    monkeypatch.setenv(variable, address)
    ruko.login(dashboard.url, "tok-no-proxy")
    ruko.projects.Project("pushed past the proxy")
    fetch_item("/api/sync/project", "projects", [])
    monkeypatch.setattr(ruko.telemetry, "SERVER_ENDPOINT", dashboard.url + "/api/telemetry")
    ruko.telemetry._request({"event_name": "probe"})
    assert seen == []
    assert {"/api/test-token", "/api/submit", "/api/sync/project", "/api/telemetry"} <= set(dashboard.paths())
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("variable, server, tunnel", [
    ("https_proxy", "https://dashboard.invalid", "CONNECT dashboard.invalid:443"),
    ("all_proxy", "https://dashboard.invalid:8443/app", "CONNECT dashboard.invalid:8443"),
])
def test_other_addresses_go_through_the_environments_proxy(proxy, monkeypatch, variable, server, tunnel):
    address, seen = proxy
    monkeypatch.setenv(variable, address)
    with pytest.raises(LoginError, match="^Failed to connect to https://dashboard.invalid"):
        ruko.login(server, "tok-via-proxy")
    assert [line.rsplit(" ", 1)[0] for line in seen] == [tunnel]  # less the HTTP version


# ---------------------------------------------------------------- a dashboard that trickles
# Each byte comes well within the read time-out; the whole request is cut at CONNECT_TIMEOUT +
# READ_TIMEOUT (here 0.2 + 0.3 s) with requests' Timeout, wherever the reply was cut: the client
# takes a reply cut after its status code (no headers, no length, an empty body) for a whole one.
# The reply's first `at_once` bytes come at once (as a slice: negative counts from the end).
@pytest.mark.usefixtures("last_error")
@pytest.mark.parametrize("at_once, in_time", [
    (0, False), (len("HTTP/1.1 200"), False), (-10, False), (-2, True),
], ids=["cut in the status line", "cut after the status code", "cut in the body", "complete in time"])
def test_a_trickling_dashboard_is_cut_at_the_overall_deadline(dashboard, timeouts, capsys, at_once, in_time):
    ruko.saas.CONNECT_TIMEOUT = 0.2  # restored by `timeouts`
    cut = f"The dashboard at {dashboard.url} sent no complete answer within 0.5 s " \
          "(ruko.saas.CONNECT_TIMEOUT + ruko.saas.READ_TIMEOUT)"
    dashboard.trickle("/api/test-token", 0.1, at_once)
    if in_time:
        assert ruko.login(dashboard.url, "tok-slow") == CONNECTED
    else:
        with pytest.raises(LoginError) as error:
            ruko.login(dashboard.url, "tok-slow")
        assert str(error.value) == f"Failed to connect to {dashboard.url}: {cut}"
        assert not ruko.saas.is_logged_in()

    dashboard.reset()
    ruko.login(dashboard.url, "tok-slow")
    dashboard.trickle("/api/submit", 0.1, at_once)
    dashboard.trickle("/api/sync/project", 0.1, at_once)
    ruko.projects.Project("slow push 1")
    ruko.projects.Project("slow push 2")
    pushed = "" if in_time else ruko.saas.FAILED_TO_SUBMIT_MESSAGE.format(url=dashboard.url, error=cut)
    assert capsys.readouterr().err == pushed
    if in_time:
        assert fetch_item("/api/sync/project", "projects", None) == []
    else:
        with pytest.raises(requests.Timeout) as error:
            fetch_item("/api/sync/project", "projects", [])
        assert str(error.value) == f"Could not read /api/sync/project from the dashboard at {dashboard.url}: {cut}"


# ---------------------------------------------------------------- object tree
@pytest.fixture
def stored():
    """A project owned by the default user with two snapshots; the first has a scan with two
    segments and an issue."""
    session = get_session()
    owner = User.get_current_user(session)
    project = Project(name="tree project", owner=owner)
    first = Snapshot(name="first", project=project)
    second = Snapshot(name="second", project=project)
    start = datetime.datetime(2024, 5, 1, 10, 0, 0)
    scan = Scan(name="scan", snapshot=first, status=ScanStatus.COMPLETED, start_time=start,
                end_time=start.replace(microsecond=5))
    root = Segment(name="all", business_rule="", volume=10, scan=scan)
    child = Segment(name="a", business_rule="`a` > 1", volume=4, parent=root, scan=scan)
    Issue(scan=scan, segment=child, issue="drift", metric_value=0.5)
    session.add_all([project, second, scan])
    session.commit()
    return project, first, second, scan


def test_object_tree_of_stored_rows(stored):
    project, first, second, scan = stored
    tree = create_object_tree(project)
    assert list(tree)[:2] == ["project", "users"]
    assert "snapshots" not in tree["project"][project.id]
    assert tree["project"][project.id]["owner"] == {"__tablename__": "users", "id": project.owner.id}

    tree = create_object_tree(first, exclude={User})
    assert list(tree["snapshot"]) == [first.id] and second.id not in str(tree)
    entry = tree["project"][project.id]
    assert "owner" not in entry and entry["owner_id"] == project.owner_id and "users" not in tree

    tree = create_object_tree(scan, exclude={User})
    assert tree["scan"][scan.id]["status"] == "COMPLETED"
    assert tree["scan"][scan.id]["start_time"] == "2024-05-01T10:00:00"
    assert tree["scan"][scan.id]["end_time"] == "2024-05-01T10:00:00.000005"
    assert set(tree["segment"]) == {s.id for s in scan.segments} and len(tree["issue"]) == 1
    issue = next(iter(tree["issue"].values()))
    assert issue["segment"] in [_record_ref(s) for s in scan.segments]
    assert create_object_tree(scan, _tree=tree) is tree


def test_object_tree_excludes_subclasses_of_excluded_classes(stored):
    project, first, *_ = stored
    # Every record class derives from Base: only the top record is written.
    tree = create_object_tree(first, exclude={Base})
    assert list(tree) == ["snapshot"] and "project" not in tree["snapshot"][first.id]
    with pytest.raises(ExcludedRecord):
        create_object_tree(first, exclude={Snapshot}, _tree={})


class Colour(enum.Enum):
    RED = "red"


@pytest.fixture(scope="module")
def little_model():
    """A model of our own, to see every column conversion and relation shape in isolation."""
    base = orm.declarative_base()

    class Node(base):
        __tablename__ = "node"
        id = sqlalchemy.Column(sqlalchemy.Integer, primary_key=True)
        when = sqlalchemy.Column(sqlalchemy.DateTime)
        colour = sqlalchemy.Column(sqlalchemy.Enum(Colour))
        blob = sqlalchemy.Column(sqlalchemy.LargeBinary)
        value = sqlalchemy.Column(sqlalchemy.Float)
        doc = sqlalchemy.Column(sqlalchemy.JSON)
        parent_id = sqlalchemy.Column(sqlalchemy.Integer, sqlalchemy.ForeignKey("node.id"))
        parent = orm.relationship("Node", remote_side=[id], back_populates="children")
        children = orm.relationship("Node", back_populates="parent", order_by="Node.id")

    engine = sqlalchemy.create_engine("sqlite://")
    base.metadata.create_all(engine)
    return Node, orm.Session(engine)


@pytest.mark.parametrize("value, written", [
    (1.5, 1.5), (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"), (None, None)])
def test_column_values(little_model, value, written):
    Node, session = little_model
    node = Node(when=datetime.datetime(2024, 1, 2, 3, 4, 5), colour=Colour.RED, blob=b"\x00", value=value,
                doc={"x": math.nan})
    session.add(node)
    session.flush()
    entry = create_object_tree(node)["node"][node.id]
    assert list(entry) == ["id", "when", "colour", "value", "doc", "parent_id", "children"]
    assert entry["when"] == "2024-01-02T03:04:05" and entry["colour"] == "RED"
    assert entry["value"] == written or (value is None and entry["value"] is None)
    assert math.isnan(entry["doc"]["x"]) and isinstance(node.id, int) and entry["children"] == []


def test_cycles_and_shared_rows_are_written_once(little_model):
    Node, session = little_model
    top = Node()
    kids = [Node(parent=top), Node(parent=top)]
    session.add(top)
    session.flush()
    tree = create_object_tree(kids[1])
    assert list(tree["node"]) == [kids[1].id, top.id, kids[0].id]
    assert tree["node"][top.id]["children"] == [_record_ref(k) for k in kids]
    assert tree["node"][kids[0].id]["parent"] == _record_ref(top)
    # An excluded class in a collection drops the whole relation, not only its rows.
    tree = create_object_tree(top, exclude={type(kids[0])})
    assert "children" not in tree["node"][top.id]
