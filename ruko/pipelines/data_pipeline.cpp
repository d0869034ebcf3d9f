#include "ruko/pipelines/data_pipeline.h"

#include "ruko/detail/snapshot_scan_checks.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::data_pipeline {
namespace sp = ruko::support;

const char *const kLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

namespace {

const char *const kModule = "ruko.pipelines.data_pipeline";

using sp::truthy;
using pipelines::steps::step;

const char *const kProtectedRemoved =
    "Ruko removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    py::object dataset = a["dataset"], bias_params = a["bias_params"], model = a["model"];
    if (!truthy(dataset)) sp::raise_value_error("A DataPipeline object needs a Dataset object to read data from");
    if (!truthy(bias_params))
        sp::raise_value_error("A DataPipeline object needs bias parameters passed in the bias_params variable");
    // The caller's objects themselves, so fitting changes the caller's wrapper in place.
    self.attr("model") = model.is_none() ? sp::cached_attr("ruko.model", "DefaultRandomForestClassifier")() : model;
    self.attr("metrics") = steps::metrics_or_default(a["metrics"]);
    py::object store = truthy(a["store"]) ? a["store"] : sp::cached_attr("ruko.store", "Store")();
    self.attr("refit") = a["refit"];
    self.attr("encoder") = a["encoder"];
    store.attr("bias_params") = bias_params;
    store.attr("encoder") = a["encoder"];
    store.attr("dataset") = dataset;
    store.attr("model") = model;  // as passed: None when the default classifier is used
    // Defaults only for keys the store cannot read yet, so pipelines chained to a parent store
    // fill the parent's lists and maps.
    store.attr("set_default")("repaired_datasets", py::list());
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"})
        store.attr("set_default")(key, py::dict());

    py::dict kwargs = sp::builtin("dict")(a["kwargs"]);
    kwargs["steps"] = a["steps"];
    kwargs["store"] = store;
    pipeline::pipeline_class().attr("__init__")(self, **kwargs);
    self.attr("add_tag")("data pipeline");

    py::object log = self.attr("log");
    if (!self.attr("model").attr("model_fitted").is_none()) log.attr("warning")(kLeakWarning);
    py::object features = dataset.attr("feature_names");
    if (!sp::contains(features, bias_params.attr("protected")))
        log.attr("warning")(kProtectedRemoved);
    return py::none();
}

// The four default steps, built from the dataset the store holds now; steps the caller gave win.
py::object init_steps(const sp::Args &a) {
    py::object self = a["self"];
    if (truthy(self.attr("steps"))) return py::none();
    py::object store = self.attr("store");
    py::object dataset = store.attr("dataset");
    py::list steps;
    steps.append(step("FitModelStep")(dataset.attr("features_training"), dataset.attr("target_training"),
                                            py::arg("refit") = self.attr("refit")));
    steps.append(step("CalculateMetricsStep")(
        py::arg("x") = dataset.attr("features_validation"), py::arg("pred") = py::none(),
        py::arg("label") = dataset.attr("target_validation"), py::arg("protected") = dataset.attr("protected_validation"),
        py::arg("bias_params") = store.attr("bias_params"), py::arg("metrics") = self.attr("metrics")));
    steps.append(step("DataPipelineKPIsStep")());
    steps.append(step("BinningStep")());
    self.attr("steps") = steps;
    return py::none();
}

// The default steps score the model on the validation rows and fit it on the training rows when
// it has no fit yet or `refit` asks for one: a split they need that holds no rows is refused
// before anything runs, rather than failing inside the estimator naming nothing.
void refuse_empty_splits(py::object self, py::object dataset) {
    auto rows = [&](const char *split) {
        py::object n = py::getattr(dataset, (std::string("number_of_") + split + "_samples").c_str(), py::none());
        return n.is_none() ? -1 : sp::cast<long long>(n, split);
    };
    py::object fitted = py::getattr(self.attr("model"), "model_fitted", py::none());
    bool fits = fitted.is_none() || truthy(self.attr("refit"));
    bool no_validation = rows("validation") == 0, no_training = fits && rows("training") == 0;
    if (!no_validation && !no_training) return;
    std::string text = "DataPipeline.run: the dataset has ";
    if (no_validation) text += "no validation rows, which the metrics need";
    if (no_validation && no_training) text += ", and ";
    if (no_training)
        text += std::string("no training rows, which fitting the model needs (") +
                (fitted.is_none() ? "it has no fit yet" : "refit=True") +
                "); a model that is already fitted (ruko.Model(model_fitted=...)), with refit=False, needs none";
    sp::raise_value_error(text + ".");
}

// The default classifier, fitted by the default steps, takes numbers only (no text, no
// datetimes, whatever their role); a model the caller gives is fitted as given (a pipeline with an
// encoder takes text), so only the default is checked. The default steps' quantile binning reads
// the continuous features as numbers, so a continuous datetime is refused with any model.
py::object run(const sp::Args &a) {
    py::object self = a["self"];
    py::object store = self.attr("store");
    py::object dataset = py::getattr(store, "dataset", py::none());
    const bool default_steps = !truthy(self.attr("steps"));
    if (default_steps && !dataset.is_none()) refuse_empty_splits(self, dataset);
    bool default_fit = py::getattr(store, "model", py::none()).is_none() && default_steps &&
                       py::isinstance(self.attr("model"), sp::cached_attr("ruko.model", "DefaultRandomForestClassifier")) &&
                       self.attr("model").attr("model_fitted").is_none();
    if (default_fit && !dataset.is_none()) {
        py::list text = snapshot_scans::text_feature_columns(dataset);
        if (py::len(text) > 0)
            sp::raise_value_error(
                "DataPipeline.run: the default classifier (a random forest, used when no model is given) needs numeric "
                "features, but the feature columns " + py::repr(text).cast<std::string>() +
                " hold text. Give a model that takes text, for example ruko.model.Model(model_architecture=...) around a "
                "scikit-learn pipeline that one-hot encodes them, or encode the columns first with "
                "ruko.transforms.EncodeLabels().encode(...).");
        snapshot_scans::refuse_datetime_features(
            py::none(), dataset, "used by DataPipeline's default classifier (a random forest, used when no model is given)",
            {.categorical_too = true, .leave_out = "leave it out of the dataset, or give a model that takes it"});
        snapshot_scans::refuse_infinite_features(
            dataset, "DataPipeline.run: the default classifier (a random forest, used when no model is given)", true);
    }
    // The default steps fit the model on the training rows when it has no fit yet, or when refit
    // asks for one and it holds an architecture to fit (a model given only fitted, or precalculated
    // predictions, fit nothing): a missing target value among them fails naming nothing.
    py::object model = self.attr("model");
    bool fits = py::getattr(model, "model_fitted", py::none()).is_none() ||
                (truthy(self.attr("refit")) && !py::getattr(model, "model_architecture", py::none()).is_none());
    if (default_steps && fits && !dataset.is_none() && snapshot_scans::on_pandas(dataset))
        snapshot_scans::refuse_missing_training_target(dataset, "DataPipeline.run", "fits the model",
                                                       "give a fitted model (ruko.Model(model_fitted=...)) with "
                                                       "refit=False");
    if (default_steps && !dataset.is_none())
        snapshot_scans::refuse_datetime_features(py::none(), dataset,
                                                 "used by DataPipeline's quantile binning of the continuous features",
                                                 {.leave_out = "leave it out of the dataset, or list it in cat_col"});
    pipeline::pipeline_class().attr("run")(self);
    return py::none();
}

// The model wrapper's field, or None without a model.
py::object model_field(py::object self, const char *field) {
    py::object model = self.attr("model");
    return truthy(model) ? py::object(model.attr(field)) : py::object(py::none());
}

}  // namespace

void publish(py::module_ m) {
    sp::ClassBuilder c(kModule, "DataPipeline");
    c.ns["TYPE"] = "data";
    using sp::Kind;
    py::object optional = sp::typing("Optional");
    c.method("__init__",
             {sp::annotated("dataset", py::none(), sp::cached_attr("ruko.datasets", "BiasDataset")),
              sp::annotated("encoder", py::none()),
              sp::annotated("bias_params", py::none(), sp::cached_attr("ruko.biasparams", "BiasParams")),
              sp::annotated("model", py::none(), optional[sp::cached_attr("ruko.model", "BaseModel")]),
              sp::annotated("metrics", py::none(), sp::typing("List")[sp::typing("Callable")]),
              sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
              sp::annotated("steps", py::none(), sp::typing("List")),
              sp::annotated("refit", py::bool_(false), sp::builtin("bool")),
              {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    c.method("init_steps", {}, init_steps,
             "Builds the default steps (fit, metrics, KPIs, binning) when the pipeline has none.");
    c.method("run", {}, run, "Refuses text and datetime features for the default classifier, then runs the steps.");
    c.method("get_model", {}, [](const sp::Args &a) { return a["self"].attr("model"); },
             "Get the model from the pipeline");
    c.method("get_model_architecture", {}, [](const sp::Args &a) { return model_field(a["self"], "model_architecture"); },
             "Return the model's architecture");
    c.method("get_model_fit", {}, [](const sp::Args &a) { return model_field(a["self"], "model_fitted"); },
             "Return the model's fit");
    c.method("get_dataset", {}, [](const sp::Args &a) { return a["self"].attr("store").attr("dataset"); });
    c.method("get_debias_params_all", {}, [](const sp::Args &a) { return a["self"].attr("store").attr("bias_params"); },
             "used to return all bias params artefacts in project");
    c.method("get_debias_params_by_key", {{"key"}}, [](const sp::Args &) { return py::none(); },
             "used to return bias params artefacts logged by Name");
    c.method("auto_debias", {}, [](const sp::Args &) { return py::none(); },
             "Default place to generate a default debias pipeline");
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), "The Data Pipeline");
}

}  // namespace ruko::pipelines::data_pipeline
