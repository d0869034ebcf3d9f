// The registration functions of the package's modules, called in the order of the package
// start-up. Each module's file pair defines `publish(py::module_)` in its own namespace;
// add a declaration and a call here when a module is added.
#pragma once
#include "ruko/support/support.h"

namespace ruko {
namespace db::events { void publish(py::module_ m); }
namespace snapshot_stage { void publish(py::module_ m); }
namespace db::serializer { void publish(py::module_ m); }
namespace db::models::base { void publish(py::module_ m); }
namespace db::models::charting { void publish(py::module_ m); }
namespace db::models::config { void publish(py::module_ m); }
namespace db::models::contributor { void publish(py::module_ m); }
namespace db::models::data { void publish(py::module_ m); }
namespace db::models::model { void publish(py::module_ m); }
namespace db::models::migration { void publish(py::module_ m); }
namespace db::models::project { void publish(py::module_ m); }
namespace db::models::scan { void publish(py::module_ m); }
namespace db::models::schemaversion { void publish(py::module_ m); }
namespace db::models::snapshot { void publish(py::module_ m); }
namespace db::models::user { void publish(py::module_ m); }
namespace db::models::session { void publish(py::module_ m); }
namespace db::migrate { void publish(py::module_ m); }
namespace db::models { void publish(py::module_ m); }
namespace telemetry { void publish(py::module_ m); }
namespace biasparams { void publish(py::module_ m); }
namespace config { void publish(py::module_ m); }
namespace store { void publish(py::module_ m); }
namespace utils { void publish(py::module_ m); }
namespace transforms { void publish(py::module_ m); }
namespace datasets::backend { void publish(py::module_ m); }
namespace dataprofile::dataprofile { void publish(py::module_ m); }
namespace dataprofile { void publish(py::module_ m); }
namespace datasets::abstract_dataset { void publish(py::module_ m); }
namespace datasets::simple_dataset { void publish(py::module_ m); }
namespace datasets::bias_dataset { void publish(py::module_ m); }
namespace datasets::utils { void publish(py::module_ m); }
namespace datasets::pandas::conditions { void publish(py::module_ m); }
namespace datasets::pandas::base_pandas_dataset { void publish(py::module_ m); }
namespace datasets::pandas::simple_pandas_dataset { void publish(py::module_ m); }
namespace datasets::pandas::bias_pandas_dataset { void publish(py::module_ m); }
namespace datasets::pandas { void publish(py::module_ m); }
namespace datasets::builders::simple_dataset_builder { void publish(py::module_ m); }
namespace datasets::builders::bias_dataset_builder { void publish(py::module_ m); }
namespace datasets::builders { void publish(py::module_ m); }
namespace datasets { void publish(py::module_ m); }
namespace calculation_handlers { void publish(py::module_ m); }
namespace custom_metrics { void publish(py::module_ m); }
namespace measures { void publish(py::module_ m); }
namespace metrics { void publish(py::module_ m); }
namespace drift_measures { void publish(py::module_ m); }
namespace decisiontree { void publish(py::module_ m); }
namespace eda_decisiontree { void publish(py::module_ m); }
namespace model { void publish(py::module_ m); }
namespace ruko_dataissues::data_issues { void publish(py::module_ m); }
namespace ruko_dataissues::utils { void publish(py::module_ m); }
namespace ruko_dataissues::core { void publish(py::module_ m); }
namespace ruko_dataissues { void publish(py::module_ m); }
namespace algorithms::segment_types { void publish(py::module_ m); }
namespace algorithms::abstract_decision_tree { void publish(py::module_ m); }
namespace algorithms::abstract_dataset_decision_tree { void publish(py::module_ m); }
namespace algorithms::bias_decision_trees { void publish(py::module_ m); }
namespace algorithms::concept_drift_decision_tree { void publish(py::module_ m); }
namespace algorithms::drift_decision_tree { void publish(py::module_ m); }
namespace algorithms::drift_dataset_decision_tree { void publish(py::module_ m); }
namespace algorithms::metric_dataset_decision_tree { void publish(py::module_ m); }
namespace algorithms::metric_decision_tree { void publish(py::module_ m); }
namespace algorithms { void publish(py::module_ m); }
namespace pipeline_output { void publish(py::module_ m); }
namespace pipeline { void publish(py::module_ m); }
namespace pipelines::steps { void publish(py::module_ m); }
namespace pipelines::pipeline_steps::leakage_steps { void publish(py::module_ m); }
namespace pipelines::pipeline_steps { void publish(py::module_ m); }
namespace expectations { void publish(py::module_ m); }
namespace pipelines::ge_pipeline { void publish(py::module_ m); }
namespace pipelines::data_pipeline { void publish(py::module_ m); }
namespace pipelines::infer_protected_pipeline { void publish(py::module_ m); }
namespace pipelines::data_issues_pipeline { void publish(py::module_ m); }
namespace pipelines::identify_drift_pipeline { void publish(py::module_ m); }
namespace pipelines::identify_concept_drift_pipeline { void publish(py::module_ m); }
namespace pipelines::eda_pipeline { void publish(py::module_ m); }
namespace pipelines::repair_pipeline { void publish(py::module_ m); }
namespace pipelines::debias_pipeline { void publish(py::module_ m); }
namespace pipelines::evaluate_debias_pipeline { void publish(py::module_ m); }
namespace pipelines::identify_pipeline { void publish(py::module_ m); }
namespace pipelines::identify_pipeline_auto { void publish(py::module_ m); }
namespace pipelines { void publish(py::module_ m); }
namespace scans { void publish(py::module_ m); }
namespace snapshots { void publish(py::module_ m); }
namespace saas::serialize { void publish(py::module_ m); }
namespace saas::fetch { void publish(py::module_ m); }
namespace saas { void publish(py::module_ m); }
namespace projects { void publish(py::module_ m); }
namespace charting { void publish(py::module_ m); }
namespace db::handlers { void publish(py::module_ m); }

// Publishes every module's names into its module object, dependencies first.
inline void publish_modules(py::module_ root) {
    // Nothing ties the dotted string to the C++ namespace in front of it, so a wrong string would
    // publish names into another module; keep the two alike when adding a call. init_ruko has
    // already passed the names in its own list to the same helper. Others, such as db.models.base,
    // are not in that list and are first asked for here. Only the order of these calls counts, not
    // that of the declarations above.
    auto mod = [&](const char *dotted) { return support::submodule(root, dotted); };
    // An exception from any call below ends the sequence: init_ruko then neither binds the public
    // names nor runs the start-up, and the import fails with an ImportError that names the cause.
    db::events::publish(mod("db.events"));
    // The record models: every record module declares its classes on Base, then the package
    // publishes them with the session functions.
    snapshot_stage::publish(mod("snapshot_stage"));
    db::serializer::publish(mod("db.serializer"));
    // Has to precede the record modules, which need Base when they declare their classes. A new
    // record module belongs between this call and the one for db.models.session.
    db::models::base::publish(mod("db.models.base"));
    // The record modules charting, config and model share their last name with top-level modules
    // published further down. They are separate modules, so write the full namespace and the full
    // dotted name for each.
    db::models::charting::publish(mod("db.models.charting"));
    db::models::config::publish(mod("db.models.config"));
    db::models::contributor::publish(mod("db.models.contributor"));
    db::models::data::publish(mod("db.models.data"));
    db::models::model::publish(mod("db.models.model"));
    db::models::migration::publish(mod("db.models.migration"));
    db::models::project::publish(mod("db.models.project"));
    db::models::scan::publish(mod("db.models.scan"));
    db::models::schemaversion::publish(mod("db.models.schemaversion"));
    db::models::snapshot::publish(mod("db.models.snapshot"));
    db::models::user::publish(mod("db.models.user"));
    // Beyond its published names, this module's C++ side supplies the masked database address for
    // the error text of a failed start-up, which reads "unknown" if asking for that address
    // raises.
    db::models::session::publish(mod("db.models.session"));
    db::migrate::publish(mod("db.migrate"));
    // The package comes after its own modules, and the same holds for the other packages below:
    // the children first, then the parent that bears their common name.
    db::models::publish(mod("db.models"));
    // start_up looks for `send_telemetry` on this module; without it, it skips the usage hint, the
    // start-up event and the exit event. The three public telemetry functions are taken from here
    // too.
    telemetry::publish(mod("telemetry"));
    biasparams::publish(mod("biasparams"));
    // Supplies the public names load_config, get_config, ruko_config, ruko_pipeline_details and
    // get_pipeline_details, which bind_public_names looks up on this module.
    config::publish(mod("config"));
    store::publish(mod("store"));
    // `load_sample` is taken from here for the top level of the package.
    utils::publish(mod("utils"));
    transforms::publish(mod("transforms"));
    datasets::backend::publish(mod("datasets.backend"));
    // The repeated name is meant: this is the module `dataprofile` inside the package
    // `dataprofile`, and the next call publishes the package itself.
    dataprofile::dataprofile::publish(mod("dataprofile.dataprofile"));
    dataprofile::publish(mod("dataprofile"));
    datasets::abstract_dataset::publish(mod("datasets.abstract_dataset"));
    datasets::simple_dataset::publish(mod("datasets.simple_dataset"));
    datasets::bias_dataset::publish(mod("datasets.bias_dataset"));
    datasets::utils::publish(mod("datasets.utils"));
    // This is the package's own `datasets.pandas`, not the pandas library. The conditions module
    // is not in init_ruko's list of modules, so this is the first request for it.
    datasets::pandas::conditions::publish(mod("datasets.pandas.conditions"));
    datasets::pandas::base_pandas_dataset::publish(mod("datasets.pandas.base_pandas_dataset"));
    datasets::pandas::simple_pandas_dataset::publish(mod("datasets.pandas.simple_pandas_dataset"));
    datasets::pandas::bias_pandas_dataset::publish(mod("datasets.pandas.bias_pandas_dataset"));
    datasets::pandas::publish(mod("datasets.pandas"));
    datasets::builders::simple_dataset_builder::publish(mod("datasets.builders.simple_dataset_builder"));
    datasets::builders::bias_dataset_builder::publish(mod("datasets.builders.bias_dataset_builder"));
    // The public SimpleDatasetBuilder and BiasDatasetBuilder are looked up on `datasets`, not on
    // this package, so publishing them here alone would leave them out of the top level.
    datasets::builders::publish(mod("datasets.builders"));
    // After every dataset module (and, once they exist, the builders): it re-exports their names.
    datasets::publish(mod("datasets"));
    // register_histogram_handler, get_histogram_calculator and proxy_calculation_for_type become
    // public from this module.
    calculation_handlers::publish(mod("calculation_handlers"));
    // The decorator-like public names for metrics, such as custom_metric, prediction_values,
    // positive_outcome and privileged_class, are looked up on this module rather than on
    // `metrics`.
    custom_metrics::publish(mod("custom_metrics"));
    measures::publish(mod("measures"));
    // The C++ helper `metrics::metric` looks names up in the Python module ruko.metrics, so code
    // that runs during publishing can use it only after this call.
    metrics::publish(mod("metrics"));
    // Both drift_measure and concept_drift_measure come from here, while correlation_measure comes
    // from `measures`.
    drift_measures::publish(mod("drift_measures"));
    decisiontree::publish(mod("decisiontree"));
    eda_decisiontree::publish(mod("eda_decisiontree"));
    // The model code finds its own classes by name in ruko.model, so a helper such as
    // holds_fitted_only works only from here on. The public `Model` is taken from this module as
    // well.
    model::publish(mod("model"));
    // Before the pipeline module: Pipeline.add_dataissue declares DataIssue as its type.
    ruko_dataissues::data_issues::publish(mod("ruko_dataissues.data_issues"));
    ruko_dataissues::utils::publish(mod("ruko_dataissues.utils"));
    ruko_dataissues::core::publish(mod("ruko_dataissues.core"));
    // get_data_issues and DataIssue are looked up on this package and not on its modules, so they
    // have to be bound here to become public.
    ruko_dataissues::publish(mod("ruko_dataissues"));
    algorithms::segment_types::publish(mod("algorithms.segment_types"));
    algorithms::abstract_decision_tree::publish(mod("algorithms.abstract_decision_tree"));
    algorithms::abstract_dataset_decision_tree::publish(mod("algorithms.abstract_dataset_decision_tree"));
    algorithms::bias_decision_trees::publish(mod("algorithms.bias_decision_trees"));
    algorithms::concept_drift_decision_tree::publish(mod("algorithms.concept_drift_decision_tree"));
    algorithms::drift_decision_tree::publish(mod("algorithms.drift_decision_tree"));
    algorithms::drift_dataset_decision_tree::publish(mod("algorithms.drift_dataset_decision_tree"));
    algorithms::metric_dataset_decision_tree::publish(mod("algorithms.metric_dataset_decision_tree"));
    algorithms::metric_decision_tree::publish(mod("algorithms.metric_decision_tree"));
    // Last of the trees: the package re-exports the tree classes its modules define.
    algorithms::publish(mod("algorithms"));
    pipeline_output::publish(mod("pipeline_output"));
    // `pipeline` and `pipelines` are two different modules: this one is a single top-level module,
    // the other a package whose parts follow.
    pipeline::publish(mod("pipeline"));
    pipelines::steps::publish(mod("pipelines.steps"));
    pipelines::pipeline_steps::leakage_steps::publish(mod("pipelines.pipeline_steps.leakage_steps"));
    pipelines::pipeline_steps::publish(mod("pipelines.pipeline_steps"));
    // A top-level module may stand among the modules of a package, as here: the sequence follows
    // what depends on what, not the module tree.
    expectations::publish(mod("expectations"));
    pipelines::ge_pipeline::publish(mod("pipelines.ge_pipeline"));
    pipelines::data_pipeline::publish(mod("pipelines.data_pipeline"));
    pipelines::infer_protected_pipeline::publish(mod("pipelines.infer_protected_pipeline"));
    pipelines::data_issues_pipeline::publish(mod("pipelines.data_issues_pipeline"));
    pipelines::identify_drift_pipeline::publish(mod("pipelines.identify_drift_pipeline"));
    pipelines::identify_concept_drift_pipeline::publish(mod("pipelines.identify_concept_drift_pipeline"));
    pipelines::eda_pipeline::publish(mod("pipelines.eda_pipeline"));
    pipelines::repair_pipeline::publish(mod("pipelines.repair_pipeline"));
    pipelines::debias_pipeline::publish(mod("pipelines.debias_pipeline"));
    pipelines::evaluate_debias_pipeline::publish(mod("pipelines.evaluate_debias_pipeline"));
    pipelines::identify_pipeline::publish(mod("pipelines.identify_pipeline"));
    pipelines::identify_pipeline_auto::publish(mod("pipelines.identify_pipeline_auto"));
    // Last: the package re-exports the pipelines and steps that the modules above define.
    pipelines::publish(mod("pipelines"));
    scans::publish(mod("scans"));
    snapshots::publish(mod("snapshots"));
    charting::publish(mod("charting"));
    // Published apart from the other db modules, near the end. start_up looks up
    // `register_db_handlers` on it and calls it before any telemetry is sent; if the name is
    // absent, that step is skipped.
    db::handlers::publish(mod("db.handlers"));
    saas::serialize::publish(mod("saas.serialize"));
    saas::fetch::publish(mod("saas.fetch"));
    // login, logout and login_using_token are looked up on the package `saas` itself, so they must
    // be bound there and not only on its modules.
    saas::publish(mod("saas"));
    // The public name `projects` is this module itself, not something in it. After this call
    // init_ruko binds the public names, and one that no call has published is left out of
    // `__all__` without an error. A call dropped from this list can therefore show up as a missing
    // name rather than as a failed import.
    projects::publish(mod("projects"));
}
}  // namespace ruko
