// The extension module that is the package `ruko`: creates the module tree, publishes every
// module's names in dependency order and runs the package start-up.
#include "ruko/support/support.h"
#include "ruko/modules.h"
#include "ruko/db/models/session.h"

namespace {

namespace sp = ruko::support;

// Every module of the package, created up front so `import ruko.x.y` finds it in sys.modules.
const char *const kModules[] = {
    "config", "store", "telemetry", "utils", "biasparams", "model", "transforms",
    "calculation_handlers", "custom_metrics", "measures", "metrics", "drift_measures",
    "pipeline", "pipeline_output", "snapshots", "scans", "snapshot_stage", "charting", "projects",
    "decisiontree", "expectations", "eda_decisiontree",
    "datasets.abstract_dataset", "datasets.simple_dataset", "datasets.bias_dataset", "datasets.backend",
    "datasets.utils", "datasets.pandas.base_pandas_dataset", "datasets.pandas.simple_pandas_dataset",
    "datasets.pandas.bias_pandas_dataset", "datasets.builders.simple_dataset_builder",
    "datasets.builders.bias_dataset_builder",
    "dataprofile.dataprofile",
    "algorithms.abstract_dataset_decision_tree", "algorithms.segment_types", "algorithms.abstract_decision_tree",
    "algorithms.drift_dataset_decision_tree", "algorithms.drift_decision_tree",
    "algorithms.concept_drift_decision_tree", "algorithms.metric_dataset_decision_tree",
    "algorithms.metric_decision_tree", "algorithms.bias_decision_trees",
    "db.events", "db.handlers", "db.migrate", "db.serializer", "db.models.session",
    "pipelines.data_pipeline", "pipelines.infer_protected_pipeline", "pipelines.identify_drift_pipeline",
    "pipelines.identify_concept_drift_pipeline", "pipelines.identify_rca_drift_pipeline",
    "pipelines.identify_rca_concept_drift_pipeline", "pipelines.identify_metric_issues_pipeline",
    "pipelines.identify_metric_issues_rca_pipeline", "pipelines.steps", "pipelines.identify_pipeline",
    "pipelines.identify_pipeline_auto", "pipelines.repair_pipeline", "pipelines.debias_pipeline",
    "pipelines.evaluate_debias_pipeline", "pipelines.data_issues_pipeline", "pipelines.ge_pipeline",
    "pipelines.eda_pipeline", "pipelines.pipeline_steps.leakage_steps", "pipelines.pipeline_steps.utils",
    "ruko_dataissues.core", "ruko_dataissues.data_issues", "ruko_dataissues.utils",
    "saas.fetch", "saas.serialize",
};

// The public names of the package, in the order of `__all__`, with the module that defines each.
const std::pair<const char *, const char *> kPublicNames[] = {
    {"login", "saas"}, {"logout", "saas"}, {"login_using_token", "saas"}, {"projects", ""},
    {"SimpleDatasetBuilder", "datasets"}, {"BiasDatasetBuilder", "datasets"},
    {"load_config", "config"}, {"get_config", "config"}, {"ruko_config", "config"}, {"Model", "model"},
    {"load_sample", "utils"}, {"SnapshotStage", "snapshot_stage"}, {"SnapshotStatus", "snapshot_stage"},
    {"custom_metric", "custom_metrics"}, {"prediction_values", "custom_metrics"},
    {"actual_values", "custom_metrics"}, {"positive_outcome", "custom_metrics"},
    {"negative_outcome", "custom_metrics"}, {"data_values", "custom_metrics"},
    {"correlation_measure", "measures"}, {"drift_measure", "drift_measures"},
    {"concept_drift_measure", "drift_measures"}, {"privileged_class", "custom_metrics"},
    {"unprivileged_class", "custom_metrics"}, {"get_data_issues", "ruko_dataissues"},
    {"DataIssue", "ruko_dataissues"}, {"is_telemetry_enabled", "telemetry"},
    {"enable_telemetry", "telemetry"}, {"disable_telemetry", "telemetry"},
    {"register_histogram_handler", "calculation_handlers"}, {"get_histogram_calculator", "calculation_handlers"},
    {"ruko_pipeline_details", "config"}, {"get_pipeline_details", "config"},
    {"proxy_calculation_for_type", "calculation_handlers"},
};

py::object lookup(py::module_ root, const std::string &dotted) {
    py::object current = root;
    size_t start = 0;
    while (true) {
        size_t dot = dotted.find('.', start);
        std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!py::hasattr(current, part.c_str())) return py::none();
        current = current.attr(part.c_str());
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

// Step 2: binds the public names that the modules built so far define (a name whose module is
// not part of this build yet is left out) and returns them in the order of `__all__`.
std::vector<std::string> bind_public_names(py::module_ root) {
    std::vector<std::string> all;
    for (const auto &[name, module] : kPublicNames) {
        py::object value = std::string(module).empty()
                               ? lookup(root, name)
                               : lookup(root, std::string(module) + "." + name);
        if (value.is_none()) continue;
        root.attr(name) = value;
        all.push_back(name);
    }
    return all;
}

void start_up(py::module_ root) {
    root.attr("atexit") = py::module_::import("atexit");
    root.attr("sys") = py::module_::import("sys");
    py::module_ sys = root.attr("sys");

    py::object telemetry = root.attr("telemetry");
    bool has_telemetry = py::hasattr(telemetry, "send_telemetry");
    py::object handlers = lookup(root, "db.handlers.register_db_handlers");
    if (!handlers.is_none()) {
        root.attr("register_db_handlers") = handlers;
        handlers();
    }
    bool interactive = py::hasattr(sys, "ps1");
    root.attr("IS_INTERACTIVE") = interactive;
    if (has_telemetry) {
        root.attr("send_telemetry") = telemetry.attr("send_telemetry");
        if (interactive && !py::bool_(telemetry.attr("is_telemetry_enabled")())) {
            py::print("Help improve our product: Call `ruko.enable_telemetry()` to provide\n"
                      "anonymous library usage statistics.\n        ");
        }
        telemetry.attr("send_telemetry")("library-startup");
        py::object send = telemetry.attr("send_telemetry");
        root.attr("atexit").attr("register")(send, "library-exit");
    }
}

// "initialization failed (database <address, password masked>): <type>: <text>" for a start-up
// that raised: the cause and the database it used, not just that the import failed.
std::string startup_failure(const py::error_already_set &e) {
    py::object type = e.type();
    std::string module = py::str(type.attr("__module__")).cast<std::string>();
    std::string name = py::str(type.attr("__qualname__")).cast<std::string>();
    if (module != "builtins") name = module + "." + name;
    std::string address = "unknown";
    try {
        address = ruko::db::models::session::masked_dsn();
    } catch (py::error_already_set &) {
        // The failure came before the database address was fixed.
    }
    return "initialization failed (database " + address + "): " + name + ": " + py::str(e.value()).cast<std::string>();
}

void init_ruko(py::module_ &root) {
    sp::forget_imports();
    sp::translate_cast_errors();
    for (const char *dotted : kModules) sp::submodule(root, dotted);
    ruko::publish_modules(root);
    std::vector<std::string> all = bind_public_names(root);
    start_up(root);
    // Set last: an import that failed above leaves neither, and the next import runs it all again.
    root.attr("__version__") = "1.6.2a2";
    sp::set_all(root, all);
}

}  // namespace

// The init function of PYBIND11_MODULE(ruko, root), with an exec slot of our own in place of the
// macro's, whose ImportError reads only "initialization failed": ours names the cause (still
// chained as __cause__) and the database.
PYBIND11_MODULE_PYINIT(ruko)
static int pybind11_exec_ruko(PyObject *created) {
    try {
        py::detail::ensure_internals();
        auto root = py::reinterpret_borrow<py::module_>(created);
        if (!py::detail::get_cached_module(root.attr("__spec__").attr("name"))) {
            init_ruko(root);
            py::detail::cache_completed_module(root);
        }
        return 0;
    } catch (py::error_already_set &e) {
        py::raise_from(e, PyExc_ImportError, startup_failure(e).c_str());
    } catch (const std::exception &e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}
