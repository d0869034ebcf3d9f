// ruko.snapshots: the snapshot every scan runs on, the result triple and the project's snapshot
// manager. The scan operations are in detail/snapshot_scans.
#include "ruko/snapshots.h"

#include "ruko/db/models/session.h"
#include "ruko/detail/snapshot_scan_checks.h"
#include "ruko/detail/snapshot_scans.h"
#include "ruko/saas/fetch.h"
#include "ruko/support/model_input.h"

namespace ruko::snapshots {
namespace sp = ruko::support;
using snapshot_scans::construct;
using snapshot_scans::fire;
using snapshot_scans::list_of;
using snapshot_scans::optional;
using snapshot_scans::snapshot_class;
using snapshot_scans::text_type;

namespace {

const char *const kModule = "ruko.snapshots";
using Params = std::vector<sp::Param>;
using sp::truthy;

// ---------------------------------------------------------------- the snapshot record

// The stored feature text as a list: none or "" give [], anything else is split at ",".
py::list split_features(py::object text) {
    if (text.is_none() || py::len(text) == 0) return py::list();
    return text.attr("split")(",");
}

// A member of `enum_cls` for a text that names one; any other value unchanged.
py::object member_or_value(py::object enum_cls, py::object value) {
    if (py::isinstance<py::str>(value) && enum_cls.attr("__members__").attr("__contains__")(value).cast<bool>())
        return enum_cls.attr("__getitem__")(value);
    return value;
}

py::object rebuild(py::object cls, py::object project, py::object id, py::object name, py::object stage,
                   py::object status, py::object features, py::object pipeline_id, py::object run_id) {
    return cls(py::arg("id") = id, py::arg("name") = name, py::arg("dataset") = py::none(),
               py::arg("model") = py::none(), py::arg("project") = project, py::arg("comparison_dataset") = py::none(),
               py::arg("stage") = stage, py::arg("status") = status,
               py::arg("significant_features") = split_features(features), py::arg("pipeline_id") = pipeline_id,
               py::arg("run_id") = run_id);
}

py::object from_record(const sp::Args &a) {
    py::object r = a["record"];
    return rebuild(a["cls"], a["project"], r.attr("id"), r.attr("name"), r.attr("stage"), r.attr("status"),
                   r.attr("significant_features"), r.attr("pipeline_id"), r.attr("run_id"));
}

py::object from_json(const sp::Args &a) {
    py::object j = a["record_json"];
    auto key = [&](const char *k) { return py::object(j[py::str(k)]); };
    py::object id = key("id"), name = key("name"), stage = key("stage"), status = key("status");
    py::object features = key("significant_features"), pipeline_id = key("pipeline_id"), run_id = key("run_id");
    // Stage and status arrive as member names; they become the members so they compare like
    // those of stored snapshots.
    stage = member_or_value(sp::cached_attr("ruko.snapshot_stage", "SnapshotStage"), stage);
    status = member_or_value(sp::cached_attr("ruko.snapshot_stage", "SnapshotStatus"), status);
    return rebuild(a["cls"], a["project"], id, name, stage, status, features, pipeline_id, run_id);
}

py::object calculate_significant_features(const sp::Args &a) {
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    if (!snapshot_scans::on_pandas(dataset)) return py::none();
    py::object model = self.attr("model");
    if (model.is_none()) return py::none();
    // Precomputed predictions answer only the rows they store, so the permuted rows of a
    // permutation importance can never be scored.
    if (py::isinstance(model, sp::cached_attr("ruko.model", "PrecalculatedModel"))) {
        sp::logger(kModule).attr("debug")("Significant features are not computed for precalculated predictions.");
        return py::none();
    }
    if (model.attr("model_fitted").is_none())
        model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    sp::check_model_fitted(model);
    py::object features = dataset.attr("features_validation");
    py::object target = dataset.attr("target_validation");
    py::object names = dataset.attr("feature_names");
    // The importances are ranked in the columns the model is handed.
    py::object model_names = sp::fitted_feature_names(model);
    if (!model_names.is_none()) {
        features = sp::model_rows(model, features);
        names = model_names;
    }
    py::object result = sp::cached_attr("sklearn.inspection", "permutation_importance")(
        model, features, target, py::arg("n_repeats") = 30, py::arg("random_state") = 0);
    py::object order = sp::cached_attr("numpy", "argsort")(result.attr("importances_mean"));
    py::object significant = self.attr("significant_features");
    py::list positions(order);
    // A second run adds only names not ranked yet, so the list never repeats a feature.
    for (size_t i = positions.size(); i-- > 0;) {
        auto position = sp::cast<Py_ssize_t>(positions[i], "feature position");
        py::object name = names[py::int_(position)];
        if (!significant.attr("__contains__")(name).cast<bool>()) significant.attr("append")(name);
    }
    if (py::len(significant) > 20) self.attr("significant_features") = py::list(significant[py::slice(0, 20, 1)]);
    return py::none();
}

py::object get_all_scans(const sp::Args &a) {
    py::object self = a["self"];
    py::object id = self.attr("id");
    if (!truthy(id)) return py::list();
    return db::models::session::releasing([&]() -> py::object {
        py::object session = sp::cached_attr("ruko.db.models.session", "get_session")();
        py::object rows = session.attr("query")(sp::cached_attr("ruko.db.models.scan", "Scan"))
                              .attr("filter_by")(py::arg("snapshot_id") = id)
                              .attr("all")();
        py::object scan = sp::cached_attr("ruko.scans", "Scan");
        py::list scans;
        for (py::handle row : rows) scans.append(scan.attr("from_record")(row));
        return scans;
    });
}

// A table where a dataset belongs, or a bare estimator where a model wrapper belongs, would fail
// deep inside the handlers that store a new snapshot; the snapshot says what it needs instead.
void check_members(py::object self) {
    py::object dataset_class = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    for (const char *field : {"dataset", "comparison_dataset"}) {
        py::object value = self.attr(field);
        if (!value.is_none() && !py::isinstance(value, dataset_class))
            sp::raise_type_error(std::string(field) + " must be a ruko dataset, not " + sp::type_name(value) +
                                 ": build one from the table with ruko.SimpleDatasetBuilder.dataset(table, "
                                 "label=...) or ruko.BiasDatasetBuilder.dataset(table, label=..., bias_params=...)");
    }
    py::object model = self.attr("model");
    if (!model.is_none() && !py::isinstance(model, sp::cached_attr("ruko.model", "BaseModel")))
        sp::raise_type_error("model must be a ruko model wrapper or None, not " + sp::type_name(model) +
                             ": wrap the estimator with ruko.Model(estimator), or ruko.Model(model_fitted=estimator) "
                             "when it is already fitted");
}

void publish_snapshot(py::module_ m) {
    sp::ClassBuilder c(kModule, "Snapshot");
    py::object decorate = sp::cached_attr("ruko.config", "use_config_for_missing_args");

    c.method("__post_init__", {}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        if (!self.attr("id").is_none()) return py::none();
        check_members(self);
        if (truthy(self.attr("generate_data_profiles")))
            for (const char *field : {"dataset", "comparison_dataset"}) {
                py::object dataset = self.attr(field);
                snapshot_scans::refuse_text_continuous_features(py::none(), {dataset}, dataset,
                                                                "The data profile of generate_data_profiles=True");
            }
        if (truthy(self.attr("enable_significance_calculation"))) self.attr("calculate_significant_features")();
        fire("SNAPSHOT_CREATED", {self});
        return py::none();
    }, "Update and store *new* snapshots to the database");
    c.method("__eq__", {{"other"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], other = a["other"];
        if (!py::isinstance(other, snapshot_class()) || self.attr("id").is_none()) return py::bool_(false);
        return sp::equals(self.attr("id"), other.attr("id"));
    }, "Snapshots are the same if they have a non-none matching ID");
    c.method("__hash__", {}, [](const sp::Args &a) { return py::int_(py::hash(a["self"].attr("id"))); });
    for (const auto &[name, body, params, doc] :
         {std::tuple{"from_record", sp::Body(from_record), Params{{"cls"}, {"record"}, {"project"}},
                     "Create a snapshot from a db record"},
          std::tuple{"from_json", sp::Body(from_json), Params{{"cls"}, {"record_json"}, {"project"}},
                     "Create a snapshot from json"}}) {
        sp::FunctionSpec spec = c.spec(name, doc);
        spec.signature = sp::signature(params);
        c.ns[name] = sp::builtin("classmethod")(sp::make_function(spec, body));
    }
    c.method("calculate_significant_features", {}, calculate_significant_features);

    snapshot_scans::define_scans(c, decorate);
    c.method("get_all_scans", {}, get_all_scans, "List scans we've done on this snapshot");

    py::object stage = sp::cached_attr("ruko.snapshot_stage", "SnapshotStage");
    py::object status = sp::cached_attr("ruko.snapshot_stage", "SnapshotStatus");
    py::object dataset_type = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    py::object boolean = sp::builtin("bool");
    sp::RecordSpec spec;
    spec.name = "Snapshot";
    spec.eq = true;  // the class's own __eq__ and __hash__ stay: dataclass keeps methods it finds
    spec.fields = {
        {"id", optional(text_type())},
        {"name", text_type()},
        {"dataset", dataset_type},
        {"model", sp::cached_attr("ruko.model", "BaseModel")},
        {"project", py::none()},
        {"comparison_dataset", dataset_type},
        {"bias_params", optional(sp::cached_attr("ruko.biasparams", "BiasParams")), py::none()},
        {"stage", stage, stage.attr("PRE_PRODUCTION")},
        {"status", status, status.attr("INITIAL")},
        {"store", sp::cached_attr("ruko.store", "Store"), sp::no_default(), false, sp::cached_attr("ruko.store", "Store")},
        {"significant_features", list_of(text_type()), sp::no_default(), true},
        {"generate_data_profiles", boolean, py::bool_(false)},
        {"enable_significance_calculation", boolean, py::bool_(false)},
        {"pipeline_id", optional(text_type()), py::none()},
        {"run_id", optional(text_type()), py::none()},
    };
    spec.namespace_ = c.ns;
    sp::make_record(m, spec);
}

// ---------------------------------------------------------------- the snapshot manager

py::object project_of(py::object manager) { return manager.attr("_project"); }

py::object snapshot_rows(py::object /*manager*/) {
    py::object session = sp::cached_attr("ruko.db.models.session", "get_session")();
    return session.attr("query")(sp::cached_attr("ruko.db.models.snapshot", "Snapshot"));
}

// The dashboard's snapshot list of a stored project; without a dashboard client, none.
py::object dashboard_snapshots(py::object project_id) {
    py::object fetch = py::none();
    try {
        fetch = sp::import("ruko.saas.fetch").attr("fetch_item");
    } catch (const py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::list();
    }
    py::dict args;
    args["project"] = project_id;
    const char *url = "/api/sync/snapshot";
    return saas::fetch::checked_list(fetch(url, "snapshots", py::list(), args), url, "snapshots", "id");
}

void publish_manager(py::module_ m) {
    sp::ClassBuilder c(kModule, "SnapshotManager");
    c.method("__init__", {{"_project"}}, [](const sp::Args &a) {
        a["self"].attr("_project") = a["_project"];
        return py::none();
    });

    auto only = sp::Kind::keyword_only;
    py::object dataset_type = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    py::object boolean = sp::builtin("bool");
    Params create{{"name", sp::no_default(), only, text_type()},
                  {"dataset", sp::no_default(), only, dataset_type},
                  {"model", sp::no_default(), only, sp::cached_attr("ruko.model", "BaseModel")},
                  {"comparison_dataset", py::none(), only, optional(dataset_type)},
                  {"generate_data_profiles", py::bool_(false), only, boolean},
                  {"enable_significance_calculation", py::bool_(false), only, boolean},
                  {"pipeline_id", py::none(), only, optional(text_type())},
                  {"pipeline_run_id", py::none(), only, optional(text_type())},
                  {"params", sp::no_default(), sp::Kind::var_keyword}};
    c.method("create", create, [](const sp::Args &a) {
        py::object details = sp::cached_attr("ruko.config", "get_pipeline_details")();
        py::object pipeline_id = a["pipeline_id"], run_id = a["pipeline_run_id"];
        if (pipeline_id.is_none() && !details.is_none()) pipeline_id = details.attr("name");
        if (run_id.is_none() && !details.is_none()) run_id = details.attr("run_id");
        py::dict kw;
        kw["id"] = py::none();
        kw["name"] = a["name"];
        kw["dataset"] = a["dataset"];
        kw["comparison_dataset"] = a["comparison_dataset"];
        kw["model"] = a["model"];
        kw["project"] = project_of(a["self"]);
        kw["generate_data_profiles"] = a["generate_data_profiles"];
        kw["enable_significance_calculation"] = a["enable_significance_calculation"];
        kw["pipeline_id"] = pipeline_id;
        kw["run_id"] = run_id;
        return construct(snapshot_class(), kw, a["params"]);
    }, "Create a snapshot instance");

    // The lookups find only snapshots of the manager's own project.
    c.method("get_by_id", {{"snapshot_id"}}, [](const sp::Args &a) -> py::object {
        py::object project = project_of(a["self"]);
        return db::models::session::releasing([&]() -> py::object {
            py::object row = snapshot_rows(a["self"]).attr("get")(a["snapshot_id"]);
            if (row.is_none() || !row.attr("project_id").equal(project.attr("id"))) return py::none();
            return snapshot_class().attr("from_record")(row, project);
        });
    }, "Get a snapshot by ID");
    c.method("get_by_name", {{"name", sp::no_default(), sp::Kind::positional_or_keyword, text_type()}},
             [](const sp::Args &a) -> py::object {
        py::object project = project_of(a["self"]);
        return db::models::session::releasing([&]() -> py::object {
            py::object row = snapshot_rows(a["self"])
                                 .attr("filter_by")(py::arg("name") = a["name"], py::arg("project_id") = project.attr("id"))
                                 .attr("first")();
            if (row.is_none()) return py::none();
            return snapshot_class().attr("from_record")(row, project);
        });
    }, "Get a snapshot by name");
    c.method("get_all", {}, [](const sp::Args &a) {
        py::object project = project_of(a["self"]);
        py::object from_record = snapshot_class().attr("from_record");
        py::object snapshots = sp::builtin("set")();
        db::models::session::releasing([&]() -> py::object {
            py::object rows =
                snapshot_rows(a["self"]).attr("filter_by")(py::arg("project_id") = project.attr("id")).attr("all")();
            for (py::handle row : rows) snapshots.attr("add")(from_record(row, project));
            return py::none();
        });
        if (truthy(project.attr("id"))) {
            py::object from_json = snapshot_class().attr("from_json");
            for (py::handle entry : dashboard_snapshots(project.attr("id"))) {
                py::object snapshot = from_json(entry, project);
                if (!snapshots.attr("__contains__")(snapshot).cast<bool>()) snapshots.attr("add")(snapshot);
            }
        }
        return py::list(snapshots);
    }, "List all snapshots");
    c.make_class(m, py::tuple());
}

}  // namespace

void publish(py::module_ m) {
    m.attr("__doc__") = "\nDefine the Ruko Snapshot class\n";
    // The result types name pandas' table: made on first use, so the import loads no pandas.
    auto frame = [] { return sp::cached_attr("pandas", "DataFrame"); };
    sp::lazy_names(m, {{"SegmentsType", frame}, {"IssuesType", frame}, {"AggregateIssuesType", frame},
                       {"ScanResult", [frame] { return sp::typing("Tuple")[py::make_tuple(frame(), frame(), frame())]; }}});
    sp::def(m,
            sp::with_signature(
                {"output_to_dataframe", kModule, "", ""},
                {{"output", sp::no_default(), sp::Kind::positional_or_keyword,
                  sp::typing("Tuple")[py::make_tuple(sp::typing("Any"), sp::typing("Any"), sp::typing("Any"))]}},
                sp::deferred_attr(kModule, "ScanResult")),
            [](const sp::Args &a) { return snapshot_scans::output_to_dataframe(a["output"]); });
    publish_snapshot(m);
    publish_manager(m);
}

}  // namespace ruko::snapshots
