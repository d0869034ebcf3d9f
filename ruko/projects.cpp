// ruko.projects: `Project` (name, id, snapshot manager, legacy KPI map) and the lookup
// functions `get_all_projects` and `open`. A project never writes to the database itself: it
// fires events whose handlers store its row and write the row's id back.
#include "ruko/projects.h"

#include "ruko/db/handlers.h"
#include "ruko/db/models/base.h"
#include "ruko/db/models/session.h"
#include "ruko/saas/fetch.h"

namespace ruko::projects {
namespace sp = ruko::support;
namespace {

constexpr const char *kModule = "ruko.projects";

// The KPI map's keys in insertion order; true: the initial value is a new empty list.
const std::pair<const char *, bool> kKpis[] = {
    {"nr_issues_found", false},
    {"nr_issues_tested", false},
    {"nr_pipelines_run", false},
    {"types_pipeline_run", true},
    {"data_pipeline_kpis", true},
    {"debias_pipeline_kpis", true},
    {"percentage_fn_privileged", false},
    {"percentage_fn_unprivileged", false},
    {"diff_priv_unpriv_due_mislabel", false},
    {"additional_good_customers_potential_gain", false},
    {"decrease_in_diff_priv_unpriv_due_mislabel", false},
    {"decrease_in_nr_customers_mislabeled_due_bias", false},
    {"percentage_capture_additional_good_customers", false},
};
// Keys copied from a data result into the KPI map. A result map must hold all four, because
// `copy_keys` reads each one by subscript.
const char *const kDataValues[] = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                                   "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain"};
const char *const kDebiasValues[] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                     "decrease_in_nr_customers_mislabeled_due_bias",
                                     "percentage_capture_additional_good_customers"};

// Goes through the Python module rather than a stored class, so `Project` and `ProjectRecord` are
// read at each use and a replacement set on the module takes effect.
py::module_ module() { return sp::import(kModule); }

// The default `second` is a null handle, not None. Passing None explicitly therefore still reaches
// the handler as a second argument, while leaving it out calls the handler with the project alone.
void fire(const char *event, py::object first, py::object second = py::object()) {
    py::object member = sp::cached_attr("ruko.db.events", "Events").attr(event);
    py::object handle = sp::cached_attr("ruko.db.events", "handle_event");
    if (second) handle(member, first, second);
    else handle(member, first);
}

using sp::truthy;

// An `id` of None means the project is not stored yet. The creation event comes last because its
// handlers receive this object and need its name, criteria and KPI map in place.
void init(py::object self, py::object name, py::object id, py::object kpis, py::object criteria) {
    self.attr("_name") = name;
    self.attr("id") = id;
    self.attr("snapshots") = sp::cached_attr("ruko.snapshots", "SnapshotManager")(self);
    self.attr("run_validated") = false;
    // A non-empty map is adopted as it is, not copied, so the loop below fills in the caller's own
    // object. None and an empty map both give a new one.
    py::object map = truthy(kpis) ? kpis : py::object(py::dict());
    // Only absent keys are added. A map {"nr_issues_found": 3} keeps its 3 and gains the other
    // twelve keys, so later code can subscript any KPI without checking for it.
    for (const auto &[key, is_list] : kKpis)
        if (!sp::contains(map, py::str(key)))
            map[key] = is_list ? py::object(py::list()) : py::object(py::int_(0));
    self.attr("kpis") = map;
    self.attr("_selection_criteria") = criteria;
    if (id.is_none()) fire("PROJECT_CREATED", self);
}

// Stores `value` in `field` and announces the change when it differs from the stored value.
void set_field(py::object self, const char *field, py::object value) {
    // Setting an equal value changes nothing and fires no event. Otherwise the field is written
    // before the event, so that handlers reading the project see the new value.
    py::object stored = self.attr(field);
    if (!sp::compare(value, stored, Py_NE)) return;
    self.attr(field) = value;
    fire("PROJECT_UPDATED", self);
}

// A key absent from `source` raises KeyError, and the keys before it have then already been
// copied.
void copy_keys(py::object kpis, py::object source, const char *const *keys, size_t n) {
    for (size_t i = 0; i < n; ++i) kpis[keys[i]] = source[keys[i]];
}

// Changes the project's map in place, then announces it once at the end. An argument that tests
// false (None, 0, an empty map) leaves its part of the map as it was.
void update_kpis(py::object self, const sp::Args &a) {
    py::object kpis = self.attr("kpis");
    if (truthy(a["types_pipeline_run"])) kpis["types_pipeline_run"].attr("extend")(a["types_pipeline_run"]);
    // Going through a set drops repeats: ["a", "b"] extended by ["b"] ends with two entries. The
    // order is not kept, and the entries must be hashable.
    kpis["types_pipeline_run"] = py::list(py::set(kpis["types_pipeline_run"]));
    for (const char *counter : {"nr_pipelines_run", "nr_issues_found", "nr_issues_tested"})
        if (truthy(a[counter])) kpis[counter] = sp::add(kpis[counter], a[counter]);
    py::object data = a["data_pipeline_kpis"], debias = a["debias_pipeline_kpis"];
    if (truthy(data)) kpis["data_pipeline_kpis"].attr("append")(data);
    if (truthy(debias)) kpis["debias_pipeline_kpis"].attr("append")(debias);
    // Needs `pipeline_object`: when a debias result is adopted, the argument's default of None has
    // no `assign_final` and raises AttributeError.
    auto adopt_debias = [&] {
        a["pipeline_object"].attr("assign_final")();
        copy_keys(kpis, debias, kDebiasValues, std::size(kDebiasValues));
    };
    if (truthy(debias) && !truthy(self.attr("get_final_pipeline")())) adopt_debias();
    if (truthy(debias) && truthy(self.attr("get_final_pipeline")())) {
        // A result at least as good as the stored one replaces it. With 3 stored, a new decrease
        // of 3 or 5 is adopted, while 2 stays only in the history list.
        py::object stored = kpis["decrease_in_diff_priv_unpriv_due_mislabel"];
        if (sp::compare(stored, debias["decrease_in_diff_priv_unpriv_due_mislabel"], Py_LE))
            adopt_debias();
    }
    // While `get_initial_pipeline` tests false, as the method defined below does, each data result
    // overwrites the four values without a comparison.
    if (truthy(data) && !truthy(self.attr("get_initial_pipeline")())) copy_keys(kpis, data, kDataValues, std::size(kDataValues));
    if (truthy(data) && truthy(self.attr("get_initial_pipeline")())) {
        py::object stored = kpis["diff_priv_unpriv_due_mislabel"];
        if (sp::compare(stored, data["diff_priv_unpriv_due_mislabel"], Py_LE))
            copy_keys(kpis, data, kDataValues, std::size(kDataValues));
    }
    fire("PROJECT_KPIS_UPDATED", self, kpis);
}

// None and an empty history both give a table without rows or columns, so the caller can
// concatenate two of these without checking either.
py::object kpis_table(py::object history) {
    py::module_ pd = sp::pandas();
    if (!history.is_none() && truthy(history)) return pd.attr("DataFrame").attr("from_dict")(history);
    return pd.attr("DataFrame")();
}

// Projects are equal when their names are, so the set keeps one per name. Local rows go in first
// and win over a dashboard entry of the same name, whose id is then not used. The returned list
// has no defined order.
py::object get_all_projects() {
    py::object project = module().attr("Project");
    py::set found;
    db::models::session::releasing([&]() -> py::object {
        py::object session = sp::cached_attr("ruko.db.models.session", "get_session")();
        // Rows become projects while the session is still open. `from_record` passes the row's id,
        // so listing a stored project does not announce a new one.
        for (py::handle row : session.attr("query")(module().attr("ProjectRecord")).attr("all")())
            found.add(project.attr("from_record")(row));
        return py::none();
    });
    const char *url = "/api/sync/project";
    py::list remote = saas::fetch::checked_list(sp::cached_attr("ruko.saas.fetch", "fetch_item")(url, "projects", py::list()),
                                                url, "projects");
    for (py::handle entry : remote) {
        // A dashboard entry without an id would become a new local project at every listing.
        if (py::object(entry["id"]).is_none()) continue;
        py::object candidate = project.attr("from_json")(entry);
        if (!found.contains(candidate)) found.add(candidate);
    }
    return py::list(found);
}

// The stored project named `name`, else a new one. Looked up again under the project table's
// insert lock, which the new project's row commit releases: processes that open one new name
// at once make one project.
py::object find_or_create(py::object name) {
    py::object found;
    db::handlers::storing("project", [&](py::object s) {
        py::object record = module().attr("ProjectRecord");
        // The owner first: storing a new default user commits, which would end the lock early.
        sp::cached_attr("ruko.db.models", "User").attr("get_current_user")(s);
        db::models::base::lock_for_insert(s, record);
        py::dict by_name;
        by_name["name"] = name;
        py::object row = db::models::base::first_by_key(s.attr("query")(record).attr("filter_by")(**by_name), record);
        // `Project(name)` has no id, so its constructor fires the creation event right here, while
        // the lock is held. Moving this out of the callback would let two processes both create
        // the name.
        found = row.is_none() ? module().attr("Project")(name) : module().attr("Project").attr("from_record")(row);
        s.attr("commit")();  // the lock ends here when no new row ended it already
    });
    return found;
}

}  // namespace

void publish(py::module_ m) {
    m.attr("__doc__") = "Projects: named containers of snapshots, kept locally and on the dashboard.";
    // Has to be set on the module: the lookups above read the record class from there, not from
    // the database package.
    m.attr("ProjectRecord") = sp::cached_attr("ruko.db.models", "Project");
    sp::ClassBuilder c(kModule, "Project");
    c.method("__init__", {{"name"}, {"_id", py::none()}, {"_kpis", py::none()}, {"selection_criteria", py::none()}},
             [](const sp::Args &a) {
                 init(a["self"], a["name"], a["_id"], a["_kpis"], a["selection_criteria"]);
                 return py::none();
             });
    c.settable("name", [](py::object self) { return py::object(self.attr("_name")); },
               [](py::object self, py::object value) { set_field(self, "_name", value); });
    c.settable("selection_criteria", [](py::object self) { return py::object(self.attr("_selection_criteria")); },
               [](py::object self, py::object value) { set_field(self, "_selection_criteria", value); });
    c.method("__repr__", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        return py::object(py::str("<RUKO:Project [{}] \"{}\">").format(self.attr("id"), self.attr("_name")));
    });
    c.method("_repr_html_", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        // Name and id may come from a shared database or the dashboard: escaped, they show as text
        // and never run as markup.
        py::object escape = sp::cached_attr("html", "escape");
        // `str` comes first because `html.escape` works on text, and the id may be a number or
        // None.
        py::object name = escape(py::str(self.attr("_name"))), id = escape(py::str(self.attr("id")));
        return py::object(py::str("\n<h3>{}</h3>\n<p>Project ID: {}</p>\n").format(name, id));
    });
    // Built through `cls`, so a subclass gives its own instances. No KPI map is passed, so the
    // project starts with zeros and empty lists.
    c.class_method("from_record", {{"record"}}, [](const sp::Args &a) {
        py::object record = a["record"];
        return a["cls"](py::arg("name") = record.attr("name"), py::arg("_id") = record.attr("id"),
                        py::arg("selection_criteria") = record.attr("selection_criteria"));
    });
    c.class_method("from_json", {{"record"}}, [](const sp::Args &a) {
        py::object record = a["record"];
        return a["cls"](py::arg("name") = record["name"], py::arg("_id") = record["id"]);
    });
    // Only names count: two projects named "credit" with ids 1 and 7 are equal. An object of
    // another type gives False.
    c.method("__eq__", {{"o"}}, [](const sp::Args &a) -> py::object {
        if (!py::isinstance(a["o"], module().attr("Project"))) return py::bool_(false);
        return sp::equals(a["self"].attr("_name"), a["o"].attr("_name"));
    });
    // Hashes the same field that `__eq__` compares, which sets require. Renaming a project changes
    // its hash, so one held in a set or used as a dict key should not be renamed.
    c.method("__hash__", {}, [](const sp::Args &a) { return py::object(py::int_(py::hash(a["self"].attr("_name")))); });
    c.method("_get_project_record", {{"session"}}, [](const sp::Args &a) {
        return a["session"].attr("query")(module().attr("ProjectRecord")).attr("get")(a["self"].attr("id"));
    });
    c.method("get_initial_pipeline", {}, [](const sp::Args &) { return py::none(); });
    c.method("get_final_pipeline", {}, [](const sp::Args &) { return py::none(); });
    c.method("update_kpis",
             {{"types_pipeline_run", py::none()}, {"nr_pipelines_run", py::none()}, {"nr_issues_found", py::none()},
              {"nr_issues_tested", py::none()}, {"data_pipeline_kpis", py::none()},
              {"debias_pipeline_kpis", py::none()}, {"pipeline_object", py::none()}},
             [](const sp::Args &a) {
                 update_kpis(a["self"], a);
                 return py::none();
             }, "Fold the results of a pipeline run into the project's KPI map.");
    // Every value in the map must be something `json.dumps` accepts; any other type raises
    // TypeError.
    c.method("get_kpis", {}, [](const sp::Args &a) {
        return sp::cached_attr("json", "dumps")(a["self"].attr("kpis"), py::arg("indent") = 2);
    });
    c.method("get_kpis_dataframe", {}, [](const sp::Args &a) {
        py::object kpis = a["self"].attr("kpis");
        py::object data = kpis.attr("get")("data_pipeline_kpis"), debias = kpis.attr("get")("debias_pipeline_kpis");
        py::object table = sp::pandas().attr("concat")(py::make_tuple(kpis_table(data), kpis_table(debias)));
        // Concatenation keeps each table's own row numbers. Two data rows and one debias row come
        // out as 0, 1, 0 and are renumbered 0, 1, 2, data rows first.
        table.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
        return table;
    });
    c.method("submit_data_summary", {{"data"}}, [](const sp::Args &a) {
        sp::cached_attr("ruko.charting", "generate_summary_histograms")(a["data"]);
        return py::none();
    }, "Record summary histograms of a dataset in the local database.");
    c.make_class(m, py::make_tuple(), "A project: a named container of snapshots.");

    sp::def(m, {"get_all_projects", kModule, "", "Every project known locally or to the dashboard, one per name.",
                sp::signature({})},
            [](const sp::Args &) { return get_all_projects(); });
    sp::def(m, {"open", kModule, "", "The project with this name, created when missing (unless told not to).",
                sp::signature({{"name"}, {"create_if_missing", py::bool_(true)}})},
            [](const sp::Args &a) -> py::object {
                py::object name = a["name"];
                // Searches local and dashboard projects together, so a name known only to the
                // dashboard is opened with its existing id instead of being created again.
                for (py::handle project : get_all_projects())
                    if (truthy(sp::equals(project.attr("name"), name))) return py::reinterpret_borrow<py::object>(project);
                if (!truthy(a["create_if_missing"]))
                    sp::raise(PyExc_FileNotFoundError, "No existing project '" + py::str(name).cast<std::string>() + "'");
                return find_or_create(name);
            });
    sp::set_all(m, {"open", "get_all_projects"});
}

}  // namespace ruko::projects
