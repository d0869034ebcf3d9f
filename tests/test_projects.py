"""Projects: events store and update their rows (read back with sqlite3), the KPI map, and the
lookup merging local rows with the dashboard stand-in's list."""
import json
import os
import sqlite3

import pandas as pd
import pytest

import ruko
from ruko.db.events import Events, add_global_handler, remove_global_handler
from ruko.projects import Project, get_all_projects

KPI_KEYS = [
    "nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis",
    "debias_pipeline_kpis", "percentage_fn_privileged", "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain",
    "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
]


def stored_rows(sql, *args):
    path = os.environ["RUKO_DSN"].removeprefix("sqlite:///")
    with sqlite3.connect(path) as connection:
        return connection.execute(sql, args).fetchall()


@pytest.fixture
def fired():
    events = []

    def record(event, *args):
        events.append(event)

    add_global_handler(record)
    yield events
    remove_global_handler(record)


def test_a_new_project_is_stored_and_renames_update_its_row(fired):
    project = Project("Credit Risk Model")
    assert project.id and stored_rows("SELECT name FROM project WHERE id = ?", project.id) == [("Credit Risk Model",)]
    assert Events.PROJECT_CREATED in fired
    fired.clear()
    project.name = "Credit Risk Model"
    project.selection_criteria = None
    assert fired == []
    project.name = "Updated name"
    project.selection_criteria = "`age` > 3"
    assert stored_rows("SELECT name, selection_criteria FROM project WHERE id = ?", project.id) == [
        ("Updated name", "`age` > 3")]
    assert fired.count(Events.PROJECT_UPDATED) == 2


def test_identity_and_texts(fired):
    a, b = Project("same", _id="1"), Project("same", _id="2")
    assert a == b and hash(a) == hash(b) and a != "same" and fired == []
    loaded = Project.from_json({"id": "remote", "name": "Shown", "extra": 1})
    assert repr(loaded) == '<RUKO:Project [remote] "Shown">'
    assert loaded._repr_html_() == "\n<h3>Shown</h3>\n<p>Project ID: remote</p>\n"
    assert loaded.get_initial_pipeline() is None and loaded.get_final_pipeline() is None
    with pytest.raises(KeyError):
        Project.from_json({"name": "no id"})
    assert fired == []
    created = Project.from_json({"id": None, "name": "null id"})
    assert created.id is not None and Events.PROJECT_CREATED in fired


@pytest.mark.parametrize("name", ["<script>alert(1)</script>", 'a & b "quoted" \'single\'', "<b>bold</b>"])
def test_html_of_a_project_shows_its_name_as_text(name):
    import html

    loaded = Project.from_json({"id": "remote", "name": name})
    shown = loaded._repr_html_()
    assert shown == f"\n<h3>{html.escape(name)}</h3>\n<p>Project ID: remote</p>\n"
    assert "<script>" not in shown and "<b>" not in shown and html.unescape(shown).count(name) == 1


@pytest.mark.parametrize("name, project_id", [
    ("Shown", "<img src=x onerror=alert(1)>"),
    ("<script>alert(1)</script>", '"><script>alert(2)</script>'),
    ("a & b", "id & 'quoted' \"twice\""),
])
def test_html_of_a_project_shows_every_field_as_text(name, project_id):
    import html

    shown = Project.from_json({"id": project_id, "name": name})._repr_html_()
    assert shown == f"\n<h3>{html.escape(name)}</h3>\n<p>Project ID: {html.escape(project_id)}</p>\n"
    assert "<img" not in shown and "<script>" not in shown and html.unescape(shown).count(project_id) == 1


def test_kpi_map_defaults():
    given = {}
    assert Project("k", _id="k", _kpis=given).kpis is not given
    given = {"nr_issues_found": 5}
    project = Project("k", _id="k", _kpis=given)
    assert project.kpis is given and list(given) == KPI_KEYS
    assert given["nr_issues_found"] == 5
    fresh = Project("k", _id="k")
    assert json.loads(fresh.get_kpis()) == dict.fromkeys(KPI_KEYS, 0) | {
        "types_pipeline_run": [], "data_pipeline_kpis": [], "debias_pipeline_kpis": []}
    assert fresh.get_kpis().startswith('{\n  "nr_issues_found": 0,')
    assert fresh.get_kpis_dataframe().empty


class Pipeline:
    def __init__(self):
        self.assigned = 0

    def assign_final(self):
        self.assigned += 1


def test_update_kpis(fired):
    project = Project("kpis")
    fired.clear()
    data = lambda v: {"percentage_fn_privileged": v, "percentage_fn_unprivileged": v,  # noqa: E731
                      "diff_priv_unpriv_due_mislabel": v, "additional_good_customers_potential_gain": v}
    debias = {"decrease_in_diff_priv_unpriv_due_mislabel": 2, "decrease_in_nr_customers_mislabeled_due_bias": 3,
              "percentage_capture_additional_good_customers": 4}
    pipeline = Pipeline()
    project.update_kpis(types_pipeline_run=["a", "b"], nr_issues_found=3, nr_pipelines_run=0, data_pipeline_kpis=data(5))
    project.update_kpis(types_pipeline_run=["a", "c"], nr_issues_found=3, data_pipeline_kpis=data(1),
                        debias_pipeline_kpis=debias, pipeline_object=pipeline)
    kpis = project.kpis
    assert sorted(kpis["types_pipeline_run"]) == ["a", "b", "c"] and kpis["nr_issues_found"] == 6
    assert kpis["nr_pipelines_run"] == 0 and kpis["percentage_fn_privileged"] == 1
    assert kpis["decrease_in_nr_customers_mislabeled_due_bias"] == 3 and pipeline.assigned == 1
    assert fired.count(Events.PROJECT_KPIS_UPDATED) == 2
    table = project.get_kpis_dataframe()
    expected = pd.concat([pd.DataFrame([data(5), data(1)]), pd.DataFrame([debias])]).reset_index(drop=True)
    pd.testing.assert_frame_equal(table, expected)
    with pytest.raises(KeyError):
        project.update_kpis(data_pipeline_kpis={"percentage_fn_privileged": 1})
    with pytest.raises(AttributeError):
        project.update_kpis(debias_pipeline_kpis=debias)


def test_lookup_merges_local_rows_with_the_dashboard(dashboard):
    local = ruko.projects.open("Lookup local")
    assert ruko.projects.open("Lookup local").id == local.id
    with pytest.raises(FileNotFoundError, match="^No existing project 'Lookup missing'$"):
        ruko.projects.open("Lookup missing", create_if_missing=False)
    before = stored_rows("SELECT count(*) FROM project")
    ruko.login(dashboard.url, "tok")
    dashboard.answer("/api/sync/project", 200, {"projects": [
        {"id": "remote-1", "name": "Lookup local"}, {"id": "remote-2", "name": "Lookup remote"},
        {"id": "remote-3", "name": "Lookup remote"}, {"id": None, "name": "Lookup null id"}]})
    found = {p.name: p for p in get_all_projects()}
    assert found["Lookup local"].id == local.id and found["Lookup remote"].id == "remote-2"
    assert "Lookup null id" not in found and all(isinstance(p, Project) for p in found.values())
    assert stored_rows("SELECT count(*) FROM project") == before and dashboard.bodies("/api/submit") == []
    assert dashboard.bodies("/api/sync/project") == [{"token": "tok"}]
    dashboard.answer("/api/sync/project", 200, {"projects": [{"name": "no id"}]})
    with pytest.raises(KeyError):
        ruko.projects.open("Lookup local")
