/*
 * Publishes an abstract step, two concrete steps and two pipelines that search a dataset for
 * segments where a metric lies beyond a threshold. A pipeline's `__init__` builds one step, puts
 * dataset, bias parameters and model into the store and hands both to the base pipeline's
 * `__init__`. When the step runs, `execute` makes one tree per selected metric and searched side
 * and passes it to `RootCauseRun::record`. Settings travel as attributes of the Python step
 * object, so `init_step` must have run before `execute`. The pandas backend gets tables prepared
 * once per run; other backends hand the dataset itself to the tree.
 */
#include "ruko/pipelines/identify_metric_issues_rca_pipeline.h"

#include "ruko/algorithms/tree_common.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/detail/root_cause_params.h"
#include "ruko/pipelines/identify_drift_pipeline.h"
#include "ruko/pipelines/identify_metric_issues_pipeline.h"
#include "ruko/pipelines/pipeline_steps/utils.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/name_lists.h"

namespace ruko::pipelines::identify_metric_issues_rca_pipeline {
namespace sp = ruko::support;
namespace rc = ruko::pipelines::pipeline_steps::utils;
using steps::truthy;

namespace {

// Serves twice: as the module name given to the class builders, and as the import path through
// which a pipeline finds its step class. The two uses must stay in agreement.
const char *const kModule = "ruko.pipelines.identify_metric_issues_rca_pipeline";
py::object tree_class(const char *name) { return sp::import("ruko.algorithms").attr(name); }
// Reads the object's actual type, so a subclass appears under its own name in error messages.
std::string class_name(py::handle self) { return py::str(py::type::of(self).attr("__name__")); }

// ---------------------------------------------------------------- the step

// Sorted by character code, as the table tree receives them.
py::list sorted_names(py::object names) { return sp::builtin("sorted")(names); }

// The tree inputs that do not change between the trees of one run.
struct TableInputs {
    // `predictions` is None when the trees should not receive any. `protected_values` starts as a
    // null handle, not None, and `execute` has to fill it before it goes into a tree's keywords.
    py::object x, y, predictions, protected_values;
    py::list continuous, categorical;
};

// Reads only the validation rows; the training rows serve just to fit the model in `execute`.
TableInputs table_inputs(py::object step, py::object dataset) {
    TableInputs t;
    py::object names = dataset.attr("feature_names");
    t.continuous = sorted_names(dataset.attr("continuous_features"));
    // Keeps a declared categorical feature only if it is also a feature name: with names [a, b]
    // and declared [b, c], only b remains. The continuous list gets no such filter.
    py::list categorical;
    py::object declared = dataset.attr("categorical_features");
    for (py::handle n : names)
        if (steps::contains(declared, n)) categorical.append(n);
    t.categorical = sorted_names(categorical);
    // Indexing with a list selects several columns and keeps them in `feature_names` order; only
    // the two name lists are sorted, not the table.
    t.x = dataset.attr("features_validation")[py::list(names)];
    py::dict target;
    target[dataset.attr("target_name")] = dataset.attr("target_validation");
    t.y = sp::cached_attr("pandas", "DataFrame")(target);
    t.predictions = py::none();
    // Stored predictions count only when the step has no model. As a plain array they line up with
    // the rows by position, not by index label.
    if (step.attr("model").is_none() && truthy(dataset.attr("has_predictions")))
        t.predictions = sp::cached_attr("numpy", "asarray")(dataset.attr("prediction_validation"));
    return t;
}

// The table trees of one run read the same table: they share its converted columns, which go
// when the run ends, however it ends.
struct SharedColumns {
    py::dict cache;
    // Clearing empties the dict itself, so the columns are released even if something else still
    // refers to the same dict.
    ~SharedColumns() { cache.clear(); }
};

void execute(py::object step, py::object log, py::object pipeline) {
    pipeline.attr("add_tag")("MetricsSegmentsStep - find metrics below or below a threshold");
    py::object dataset = step.attr("dataset");
    bool pandas = dataset.attr("data_backend").equal(sp::cached_attr("ruko.datasets.backend", "DataBackend").attr("PANDAS"));
    // Each entry is false for the lower side and true for the upper one; the loop below reads it
    // as `above`.
    std::vector<bool> sides = rc::searched_sides(truthy(step.attr("ignore_lower")), truthy(step.attr("ignore_upper")));
    rc::RootCauseRun run(pipeline);
    // Fitted first also when the dataset has predictions: the trees use a model whenever one is given.
    py::object model = step.attr("model");
    // A `model_fitted` of None marks an unfitted model. Fitting happens once, before the loops,
    // and changes the caller's model object.
    if (!model.is_none() && model.attr("model_fitted").is_none()) {
        log.attr("info")("Fitting model");
        model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    }
    py::object filter = step.attr("metric_filter");
    // Filled when the first pandas tree is made and reused for later metrics and sides, so a run
    // whose filter matches no metric never prepares the tables.
    std::optional<TableInputs> inputs;
    SharedColumns shared;
    for (py::handle entry : py::iter(step.attr("metrics_list"))) {
        py::object metric = py::reinterpret_borrow<py::object>(entry);
        py::object name = metric.attr("__name__");
        // None lets every metric through, while an empty list selects none. The comparison uses
        // the metric's `__name__`.
        if (!filter.is_none() && !steps::contains(filter, name)) continue;
        log.attr("info")(py::str("Metric = ") + py::str(name));
        py::object interval = rc::interval_for(step.attr("threshold_lookup"), name, step.attr("threshold_interval"));
        for (bool above : sides) {
            // The interval is ordered (lower, upper). With (0.8, 1.2), the lower side takes index
            // 0 and searches below 0.8, the upper side takes index 1 and searches above 1.2.
            py::object threshold = interval[py::int_(above ? 1 : 0)];
            auto bias = identify_metric_issues_pipeline::bias_values(step.attr("bias_params"));
            log.attr("info")(py::str("Searching for segments ") + py::str(above ? "above" : "below") +
                             py::str(" the threshold ") + py::str(threshold));
            py::dict kw;
            py::object tree;
            if (pandas) {
                if (!inputs) {
                    inputs = table_inputs(step, dataset);
                    py::object bias_dataset = sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset");
                    // Only a `BiasDataset` is asked for protected values; with other datasets the
                    // trees receive None.
                    inputs->protected_values =
                        py::isinstance(dataset, bias_dataset) ? py::object(dataset.attr("protected_validation")) : py::none();
                }
                kw["x"] = inputs->x;
                kw["y"] = inputs->y;
                kw["categorical"] = inputs->categorical;
                kw["continuous"] = inputs->continuous;
                kw["threshold"] = threshold;
                kw["maximize"] = py::bool_(above);
                kw["min_samples"] = step.attr("group_threshold");
                kw["model"] = step.attr("model");
                kw["metric"] = metric;
                kw["protected"] = inputs->protected_values;
                kw["positive_outcome_label"] = bias.positive;
                kw["negative_outcome_label"] = bias.negative;
                kw["privileged"] = bias.privileged;
                kw["unprivileged"] = bias.unprivileged;
                kw["find_most_granular"] = step.attr("find_most_granular");
                kw["split_on_features"] = step.attr("split_on_features");
                kw["use_metric_diff"] = step.attr("use_metric_diff");
                kw["max_depth"] = step.attr("max_tree_depth");
                // Passed only when set, so that otherwise the tree's own default applies instead
                // of an explicit None.
                if (!step.attr("encoders").is_none()) kw["encoders"] = step.attr("encoders");
                if (!inputs->predictions.is_none()) kw["predictions"] = inputs->predictions;
                tree = tree_class("RukoMetricDecisionTreePandas")(**kw);
                algorithms::common::share_scan_cache(tree, shared.cache);
            } else {
                // This tree takes the dataset and the `bias_params` object whole, where the table
                // tree gets separate columns and the four bias fields.
                kw["x"] = dataset;
                kw["model"] = step.attr("model");
                kw["metric"] = metric;
                kw["maximize"] = py::bool_(above);
                kw["threshold"] = threshold;
                kw["min_samples"] = step.attr("group_threshold");
                kw["max_depth"] = step.attr("max_tree_depth");
                kw["use_metric_diff"] = step.attr("use_metric_diff");
                kw["find_most_granular"] = step.attr("find_most_granular");
                kw["bias_params"] = step.attr("bias_params");
                kw["split_on_features"] = step.attr("split_on_features");
                if (!step.attr("encoders").is_none()) kw["encoders"] = step.attr("encoders");
                tree = tree_class("RukoMetricDecisionTreeDataset")(**kw);
            }
            algorithms::common::hand_boolean_features(tree, dataset);
            // Both sides of a metric share the stem, such as `accuracy_RCA_` for a metric named
            // `accuracy`; the post-fix carries the side.
            py::str issue_name(py::str(name) + py::str("_RCA_") + py::str(rc::side_post_fix(above)));
            // A tree never calls a NaN score critical, yet a metric that is NaN on all rows (a
            // difference over an unprivileged value of 0: the most biased model) is an issue of
            // the plain scan; on the upper side the root reports it here too.
            run.record(tree, above, issue_name, interval, metric, true, py::none(), true, step.attr("group_threshold"));
        }
    }
}

// The constructor parameters of the step family; the base also takes metrics_list and
// use_metric_diff, which the two concrete steps fix.
std::vector<sp::Param> step_params(bool base) {
    using sp::Kind;
    // The order here is the order of the Python signature, so a parameter inserted in the middle
    // shifts the arguments of positional callers.
    std::vector<sp::Param> p{{"model"}, {"dataset"}, {"bias_params", py::none()}};
    for (sp::Param &tree : root_cause_params::step_tree_params()) p.push_back(std::move(tree));
    p.push_back({"metric_filter", py::none()});
    if (base) {
        // None is a placeholder: `execute` iterates over this value, so whoever uses the base
        // constructor has to supply an iterable of metrics.
        p.push_back({"metrics_list", py::none()});
        p.push_back({"use_metric_diff", py::bool_(false)});
    }
    p.push_back({"find_most_granular", py::bool_(false)});
    p.push_back({"split_on_features", py::none()});
    p.push_back({"kwargs", sp::no_default(), Kind::var_keyword});
    return p;
}

// Constructor body shared by the base and concrete steps. `metrics_list` and `use_metric_diff`
// arrive as separate arguments because the concrete signatures have no such parameters to read
// from `a`.
void init_step(py::object self, const sp::Args &a, py::object metrics_list, py::object use_metric_diff) {
    py::object dataset = a["dataset"];
    if (dataset.is_none())
        sp::raise_value_error("A " + class_name(self) + " object needs a Dataset object to read data from.");
    // Ignoring both sides would leave `execute` nothing to search.
    if (truthy(a["ignore_upper"]) && truthy(a["ignore_lower"])) sp::raise_value_error("Both thresholds cannot be ignored.");
    self.attr("dataset") = dataset;
    // `execute` relies on this order when it indexes the interval by side.
    self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
    // A step made without a minimum segment size takes its pipeline's default rather than failing
    // in its first tree.
    self.attr("group_threshold") = a["min_segment_size"].is_none()
                                       ? rc::two_percent_of(dataset.attr("number_of_validation_samples"))
                                       : a["min_segment_size"];
    self.attr("model") = a["model"];
    self.attr("bias_params") = a["bias_params"];
    // `execute` also reads `ignore_lower`, `ignore_upper`, `threshold_lookup`, `encoders` and
    // `max_tree_depth`, none of which is assigned directly in this function; they depend on this
    // call.
    root_cause_params::store_tree_settings(self, a);
    self.attr("metric_filter") = a["metric_filter"];
    self.attr("metrics_list") = metrics_list;
    self.attr("use_metric_diff") = use_metric_diff;
    self.attr("find_most_granular") = a["find_most_granular"];
    self.attr("split_on_features") = a["split_on_features"];
}

void publish_steps(py::module_ m) {
    sp::ClassBuilder base(kModule, "AbstractMetricsSegmentsStep");
    base.method("__init__", step_params(true), [](const sp::Args &a) {
        init_step(a["self"], a, a["metrics_list"], a["use_metric_diff"]);
        return py::none();
    });
    base.method("execute", {{"log"}, {"pipeline"}}, [](const sp::Args &a) {
        execute(a["self"], a["log"], a["pipeline"]);
        return py::none();
    }, "Grows one metric tree per selected metric and searched side and records its segments.");
    // The base must exist first, since the concrete classes take it as their parent and inherit
    // `execute` from it.
    py::object base_class = base.make_abc(m, py::make_tuple(pipeline::step_class()));
    const std::tuple<const char *, const char *, const char *, bool> concrete[] = {
        {"AccuracyMetricsSegmentsStep", "Step for finding segments with low accuracy metric values", "ACCURACY_METRICS", false},
        {"BiasMetricsSegmentsStep", "Step for finding segments with low bias metric values", "BIAS_METRICS", true}};
    for (const auto &[name, doc, registry, diff] : concrete) {
        sp::ClassBuilder c(kModule, name);
        // The init-captures copy the table entries into the lambda, which outlives the loop and
        // the array. Copying the `registry` pointer is enough because it refers to a string
        // literal.
        c.method("__init__", step_params(false), [registry = registry, diff = diff](const sp::Args &a) {
            init_step(a["self"], a, sp::cached_attr("ruko.metrics", registry), py::bool_(diff));
            return py::none();
        });
        c.make_abc(m, py::make_tuple(base_class), doc);
    }
}

// ---------------------------------------------------------------- the pipelines

void publish_pipeline(py::module_ m, bool bias) {
    const char *name = bias ? "IdentifyBiasMetricIssuesRCA" : "IdentifyAccuracyMetricIssuesRCA";
    sp::ClassBuilder c(kModule, name);
    c.ns["TYPE"] = bias ? "bias-metrics-issue" : "accuracy-metrics-issue";
    using sp::annotated;
    py::object text_list = sp::typing("List")[sp::builtin("str")];
    // The annotation classes are fetched while the pipeline is being published, so their modules
    // must be importable at that point.
    std::vector<sp::Param> params{
        annotated("pipeline", py::none(), pipeline::pipeline_class()),
        annotated("model", py::none(), sp::cached_attr("ruko.model", "Model")),
        annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
        annotated("dataset", py::none(), sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset")),
        annotated("bias_params", py::none(), sp::cached_attr("ruko.biasparams", "BiasParams"))};
    for (sp::Param &threshold : root_cause_params::pipeline_threshold_params()) params.push_back(std::move(threshold));
    params.push_back(annotated("encoders", py::none(), sp::builtin("dict")));
    params.push_back(annotated("metric_filter", py::none(), text_list));
    params.push_back(annotated("find_most_granular", py::bool_(false), sp::builtin("bool")));
    params.push_back(annotated("split_on_features", py::none(), sp::typing("Optional")[text_list]));
    params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    const char *step_name = bias ? "BiasMetricsSegmentsStep" : "AccuracyMetricsSegmentsStep";
    c.method("__init__", params, [step_name](const sp::Args &a) {
        // A Python string is itself iterable and could pass for a list of one-character names, so
        // it is refused before anything is set on `self`.
        sp::refuse_text_as_names(a["split_on_features"], "split_on_features");
        py::object self = a["self"];
        self.attr("model") = a["model"];
        self.attr("dataset") = a["dataset"];
        self.attr("bias_params") = a["bias_params"];
        py::object min_size = a["min_segment_size"];
        // Only None triggers the default; an explicit 0 is kept. The dataset is checked here just
        // because the default needs its row count. With an explicit size, a missing dataset is
        // caught by the step's constructor, whose message names the step class instead.
        if (min_size.is_none()) {
            if (a["dataset"].is_none())
                sp::raise_value_error("A " + class_name(self) + " object needs a Dataset object to read data from.");
            min_size = rc::two_percent_of(a["dataset"].attr("number_of_validation_samples"));
        }
        self.attr("min_segment_size") = min_size;
        // The step class is looked up when a pipeline is constructed. Note the renaming: the
        // pipeline's `ignore_upper_threshold` and `ignore_lower_threshold` become the step's
        // `ignore_upper` and `ignore_lower`.
        py::object step = sp::import(kModule).attr(step_name)(
            py::arg("model") = self.attr("model"), py::arg("dataset") = self.attr("dataset"),
            py::arg("bias_params") = self.attr("bias_params"), py::arg("min_segment_size") = min_size,
            py::arg("threshold_lower") = a["threshold_lower"], py::arg("threshold_upper") = a["threshold_upper"],
            py::arg("threshold_lookup") = a["threshold_lookup"], py::arg("ignore_upper") = a["ignore_upper_threshold"],
            py::arg("ignore_lower") = a["ignore_lower_threshold"], py::arg("encoders") = a["encoders"],
            py::arg("metric_filter") = a["metric_filter"], py::arg("find_most_granular") = a["find_most_granular"],
            py::arg("split_on_features") = a["split_on_features"]);
        py::object store = identify_drift_pipeline::pipeline_store(a);
        // These three assignments are unconditional, so an argument left at None is written to the
        // store as None too.
        store.attr("dataset") = self.attr("dataset");
        store.attr("bias_params") = self.attr("bias_params");
        store.attr("model") = self.attr("model");
        py::list steps_list;
        steps_list.append(step);
        // Called explicitly with `self`, as the base constructor is not run otherwise. Extra
        // keywords are forwarded, and one named `steps` or `parent_pipeline` collides with those
        // given here and raises a TypeError.
        pipeline::pipeline_class().attr("__init__")(self, py::arg("steps") = steps_list, py::arg("store") = store,
                                                    py::arg("parent_pipeline") = a["pipeline"],
                                                    **py::reinterpret_borrow<py::dict>(a["kwargs"]));
        return py::none();
    });
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()),
                 bias ? "Pipeline automatically finds segments in the data with bias metric values under a given threshold"
                      : "Pipeline automatically finds segments in the data with accuracy metric values under a given threshold");
}

}  // namespace

// `m` has to be the module that `kModule` names, or the pipelines will not find their steps when
// constructed.
void publish(py::module_ m) {
    publish_steps(m);
    publish_pipeline(m, false);
    publish_pipeline(m, true);
}

}  // namespace ruko::pipelines::identify_metric_issues_rca_pipeline
